// The handle wrappers and the exports that create, free and relate them.
#include <cstdlib>
#include <cstring>

#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"
#include "windows/mapper/sql/analyser.h"

namespace {

// Gives the application wrapper objects in place of platform handles and keeps the ownership tree
// between them. SQLAllocHandle lets the platform driver write its handle, moves that into the
// wrapper's real field and answers the wrapper's address instead. An environment's destructor
// deletes its connections, a connection's its statements and descriptors, and a child takes itself
// out of the parent's array under the parent's lock. The exports that free or disconnect ask the
// platform driver first and delete wrappers only once it has succeeded.
bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Removes the first occurrence of element from array.
void removeFrom(WyArray& array, const WyObject* element) {
  // An element that is not in the array leaves it unchanged. The scan ends at the removal, so
  // shifted slots are not walked.
  for (ulong i = 0; i < array.count; ++i)
    if (array.slots[i] == element) {
      array.removeAtIndex(i);
      return;
    }
}

}  // namespace

// Pointers, flags and counts are reset together, so a second call finds nothing left to free. The
// column records are released with free, so they must come from the C heap.
void dropResultAnalysis(HstmtTable* stmt) {
  delete stmt->analyser;
  stmt->analyser = nullptr;
  stmt->resultAnalysed = 0;
  stmt->analysisRun = 0;
  std::free(stmt->columnInfos);
  stmt->columnInfos = nullptr;
  stmt->columnInfoCount = 0;
}

void freeResultState(HstmtTable* stmt) {
  // The analysis goes first because it points into savedText, which is freed next.
  dropResultAnalysis(stmt);
  mapperFreeIfSet(stmt->savedText);
  stmt->savedText = nullptr;
  stmt->savedTextLength = 0;
  mapper::freeAliasList(stmt->aliases);
  stmt->aliases = nullptr;
  stmt->aliasCount = 0;
}

HenvTable::~HenvTable() {
  for (;;) {
    HdbcTable* last;
    {
      // The lock covers only the choice of the last connection. ~HdbcTable takes the same
      // non-recursive mutex to remove itself, so deleting under it would deadlock. The loop ends
      // because a listed connection has env set and so leaves the array.
      std::lock_guard<std::mutex> hold(lock);
      if (connections.count == 0) break;
      last = static_cast<HdbcTable*>(connections.slots[connections.count - 1]);
    }
    delete last;  // removes itself from the array
  }
  errors.clear();
}

// Deletes the statements, then the descriptors still listed. A statement's destructor also deletes
// its cached descriptors, which shrinks the second array, so the count is read afresh in each
// round instead of being walked by index.
void HdbcTable::deleteChildren() {
  for (;;) {
    HstmtTable* last;
    {
      std::lock_guard<std::recursive_mutex> hold(lock);
      if (statements.count == 0) break;
      last = static_cast<HstmtTable*>(statements.slots[statements.count - 1]);
    }
    delete last;
  }
  for (;;) {
    HdescTable* last;
    {
      std::lock_guard<std::recursive_mutex> hold(lock);
      if (descriptors.count == 0) break;
      last = static_cast<HdescTable*>(descriptors.slots[descriptors.count - 1]);
    }
    delete last;
  }
}

HdbcTable::~HdbcTable() {
  // Children call back into this object's lock and arrays from their destructors, so they go while
  // both still exist.
  deleteChildren();
  // A null env marks a connection that never joined an environment's array, as when SQLAllocHandle
  // undoes a failed creation.
  if (env) {
    std::lock_guard<std::mutex> hold(env->lock);
    removeFrom(env->connections, this);
  }
  errors.clear();
}

void HdbcTable::removeStatement(HstmtTable* stmt) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  removeFrom(statements, stmt);
}

void HdbcTable::removeDescriptor(HdescTable* desc) {
  // The array change and the sweep over the statements share one hold of the lock, so no statement
  // can join or leave in between.
  std::lock_guard<std::recursive_mutex> hold(lock);
  removeFrom(descriptors, desc);
  // No statement keeps a reference to a deleted descriptor wrapper.
  for (ulong i = 0; i < statements.count; ++i) static_cast<HstmtTable*>(statements.slots[i])->forgetDescriptor(desc);
}

void HstmtTable::forgetDescriptor(HdescTable* desc) {
  // A freed explicit descriptor gives the statement its implicit one back.
  if (currentApd == desc) {
    // Falls back to the cached implicit wrapper, unless that is the one being deleted. The flag
    // set to 1 lets the next SQLGetStmtAttrW record the descriptor it answers. For example, with
    // implicit wrapper C cached and explicit E current, freeing E makes C current again.
    currentApd = cachedApd != desc ? cachedApd : nullptr;
    implicitApd = 1;
  }
  if (currentArd == desc) {
    currentArd = cachedArd != desc ? cachedArd : nullptr;
    implicitArd = 1;
  }
  if (cachedApd == desc) cachedApd = nullptr;
  if (cachedArd == desc) cachedArd = nullptr;
  if (cachedIpd == desc) cachedIpd = nullptr;
  if (cachedIrd == desc) cachedIrd = nullptr;
}

void HstmtTable::freeParamBindings() {
  // Counts down with an unsigned index: a count of 3 visits 2, 1, 0, and a count of 0 visits
  // nothing. Slots are nulled but the count stays, since the position is the parameter number.
  for (ulong i = params.count; i-- > 0;) {
    auto* p = static_cast<ParamBinding*>(static_cast<void*>(params.slots[i]));
    if (p) {
      std::free(p->buffer);
      std::free(p);
      params.slots[i] = nullptr;
    }
  }
}

HstmtTable::~HstmtTable() {
  freeResultState(this);
  freeParamBindings();
  freeFetchState();
  params.count = 0;
  std::free(paramBuffer);
  paramBuffer = nullptr;
  // The pointers are copied out and cleared before the deletes, because each ~HdescTable reaches
  // back through removeDescriptor into forgetDescriptor of this statement, which is still in the
  // connection's array.
  HdescTable* cached[4] = {cachedApd, cachedArd, cachedIpd, cachedIrd};
  cachedApd = cachedArd = cachedIpd = cachedIrd = nullptr;
  currentApd = currentArd = nullptr;
  for (HdescTable* d : cached) delete d;
  if (dbc) dbc->removeStatement(this);
  errors.clear();
}

HdescTable::~HdescTable() {
  if (dbc) dbc->removeDescriptor(this);
  errors.clear();
}

extern "C" SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  // While an environment is being created there is no handle whose list could take an
  // out-of-memory report, so this one is installed for the allocation.
  SSErrorList temporary;
  switch (type) {
    case SQL_HANDLE_ENV: {
      HenvTable* env;
      {
        ListInstall install(&temporary);
        env = new HenvTable();
      }
      if (!env) return SQL_ERROR;
      SQLRETURN rc = REAL(SQLAllocHandle)(type, input, output);
      if (!succeeded(rc) || !output) {
        delete env;
        return rc;
      }
      // At this point *output holds the platform handle. It must be saved in the wrapper before
      // the wrapper's address overwrites it.
      env->real = *output;
      *output = env;
      return rc;
    }
    case SQL_HANDLE_DBC: {
      auto* env = static_cast<HenvTable*>(input);
      if (!env) return SQL_INVALID_HANDLE;
      ListInstall install(&env->errors);
      env->errors.clear();
      auto* dbc = new HdbcTable(env);
      if (!dbc) return SQL_ERROR;
      SQLRETURN rc = REAL(SQLAllocHandle)(type, env->real, output);
      if (!succeeded(rc) || !output) {
        // The connection is not in the array yet; a null env keeps its destructor from locking the
        // environment to look for itself.
        dbc->env = nullptr;
        delete dbc;
        return rc;
      }
      int failed;
      {
        std::lock_guard<std::mutex> hold(env->lock);
        failed = env->connections.addAtIndex(dbc, env->connections.count);
      }
      if (failed) {
        // The platform connection has no wrapper to reach it: freed here.
        REAL(SQLFreeHandle)(SQL_HANDLE_DBC, *output);
        *output = SQL_NULL_HANDLE;
        dbc->env = nullptr;
        delete dbc;
        copyRealDiagnostics(&env->errors, SQL_HANDLE_ENV, env->real, SQL_ERROR);
        WyErrorKeeper::addMemoryError();
        return SQL_ERROR;
      }
      if (rc == SQL_SUCCESS_WITH_INFO) copyRealDiagnostics(&env->errors, SQL_HANDLE_ENV, env->real, rc);
      dbc->real = *output;
      *output = dbc;
      return rc;
    }
    case SQL_HANDLE_STMT:
    case SQL_HANDLE_DESC: {
      auto* dbc = static_cast<HdbcTable*>(input);
      if (!dbc) return SQL_INVALID_HANDLE;
      ListInstall install(&dbc->errors);
      dbc->errors.clear();
      // Both kinds are held as WyObject so that they share one path. The virtual destructor still
      // runs the right clean-up on delete.
      WyObject* wrapper = type == SQL_HANDLE_STMT ? static_cast<WyObject*>(new HstmtTable(dbc))
                                                  : static_cast<WyObject*>(new HdescTable(dbc));
      if (!wrapper) return SQL_ERROR;
      // Undoes a wrapper that never entered the connection's array: with dbc null its destructor
      // does not try to remove it there.
      auto unlink = [&] {
        if (type == SQL_HANDLE_STMT)
          static_cast<HstmtTable*>(wrapper)->dbc = nullptr;
        else
          static_cast<HdescTable*>(wrapper)->dbc = nullptr;
        delete wrapper;
      };
      SQLRETURN rc = REAL(SQLAllocHandle)(type, dbc->real, output);
      if (!succeeded(rc) || !output) {
        unlink();
        return rc;
      }
      int failed;
      {
        std::lock_guard<std::recursive_mutex> hold(dbc->lock);
        WyArray& array = type == SQL_HANDLE_STMT ? dbc->statements : dbc->descriptors;
        failed = array.addAtIndex(wrapper, array.count);
      }
      if (failed) {
        // The platform handle has no wrapper to reach it: freed here.
        REAL(SQLFreeHandle)(type, *output);
        *output = SQL_NULL_HANDLE;
        unlink();
        copyRealDiagnostics(&dbc->errors, SQL_HANDLE_DBC, dbc->real, SQL_ERROR);
        WyErrorKeeper::addMemoryError();
        return SQL_ERROR;
      }
      if (rc == SQL_SUCCESS_WITH_INFO && type == SQL_HANDLE_DESC)
        copyRealDiagnostics(&dbc->errors, SQL_HANDLE_DBC, dbc->real, rc);
      if (type == SQL_HANDLE_STMT) {
        static_cast<HstmtTable*>(wrapper)->real = *output;
      } else {
        static_cast<HdescTable*>(wrapper)->real = *output;
      }
      *output = wrapper;
      return rc;
    }
    default:
      // Other handle types have no wrapper, so input and output go through untranslated.
      return REAL(SQLAllocHandle)(type, input, output);
  }
}

extern "C" SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  SSErrorList* list;
  SQLHANDLE real;
  if (!wrapperOf(type, handle, &list, &real)) {
    // wrapperOf fails both for a handle it cannot resolve and for a type without a wrapper. The
    // range check tells them apart: types 1 to 4 are an invalid handle, the rest are left to the
    // platform driver.
    if (type >= SQL_HANDLE_ENV && type <= SQL_HANDLE_DESC) return SQL_INVALID_HANDLE;
    return REAL(SQLFreeHandle)(type, handle);
  }
  list->clear();
  SQLRETURN rc = REAL(SQLFreeHandle)(type, real);
  // When the platform driver refuses, the wrapper must live on, since the application still holds
  // its address.
  if (!succeeded(rc)) return rc;
  switch (type) {
    case SQL_HANDLE_ENV: delete static_cast<HenvTable*>(handle); break;
    case SQL_HANDLE_DBC: delete static_cast<HdbcTable*>(handle); break;
    case SQL_HANDLE_STMT: delete static_cast<HstmtTable*>(handle); break;
    default: delete static_cast<HdescTable*>(handle); break;
  }
  return rc;
}

extern "C" SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
  auto* stmt = static_cast<HstmtTable*>(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  // The platform driver drops its parameter bindings before the mapper frees its own records and
  // buffers for them. SQL_DROP ends the wrapper as well, while SQL_CLOSE and SQL_UNBIND leave its
  // state alone.
  SQLRETURN rc = REAL(SQLFreeStmt)(stmt->real, option);
  if (!succeeded(rc)) return rc;
  if (option == SQL_DROP)
    delete stmt;
  else if (option == SQL_RESET_PARAMS)
    stmt->freeParamBindings();
  return rc;
}

namespace {

bool isDescriptorAttribute(SQLINTEGER attribute) {
  return attribute == SQL_ATTR_APP_ROW_DESC || attribute == SQL_ATTR_APP_PARAM_DESC ||
         attribute == SQL_ATTR_IMP_ROW_DESC || attribute == SQL_ATTR_IMP_PARAM_DESC;
}

}  // namespace

extern "C" SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                            SQLINTEGER length, SQLINTEGER* outLength) {
  auto* stmt = static_cast<HstmtTable*>(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  SQLRETURN rc = REAL(SQLGetStmtAttrW)(stmt->real, attribute, value, length, outLength);
  // Only the four descriptor attributes return a handle; other values are already what the
  // application should see.
  if (!succeeded(rc) || !value || !isDescriptorAttribute(attribute)) return rc;
  SQLHDESC real = *static_cast<SQLHDESC*>(value);
  HdescTable* found = nullptr;
  HdescTable** cache = attribute == SQL_ATTR_APP_PARAM_DESC ? &stmt->cachedApd
                       : attribute == SQL_ATTR_APP_ROW_DESC ? &stmt->cachedArd
                       : attribute == SQL_ATTR_IMP_PARAM_DESC ? &stmt->cachedIpd
                                                              : &stmt->cachedIrd;
  // The search runs from the current APD to the cached wrapper, then to the connection's explicit
  // descriptors, and creates a wrapper last. Comparing real handles keeps a wrapper that no longer
  // matches from being answered.
  if (attribute == SQL_ATTR_APP_PARAM_DESC && stmt->currentApd && stmt->currentApd->real == real)
    found = stmt->currentApd;
  if (!found && *cache && (*cache)->real == real) found = *cache;
  HdbcTable* dbc = stmt->dbc;
  // Only an application's own descriptors are looked up on the connection:
  // a statement's implicit ones are its alone, and another statement's
  // wrapper may still hold a platform address that was just freed and
  // handed out again.
  if (!found && (attribute == SQL_ATTR_APP_PARAM_DESC || attribute == SQL_ATTR_APP_ROW_DESC)) {
    std::lock_guard<std::recursive_mutex> hold(dbc->lock);
    for (ulong i = 0; i < dbc->descriptors.count && !found; ++i) {
      auto* d = static_cast<HdescTable*>(dbc->descriptors.slots[i]);
      if (!d->implicit && d->real == real) found = d;
    }
  }
  if (!found) {
    ListInstall install(&stmt->errors);
    found = new HdescTable(dbc);
    if (!found) return SQL_ERROR;
    found->real = real;
    // The mark makes the lookup above pass over this wrapper when another statement searches the
    // connection.
    found->implicit = 1;
    int failed;
    {
      std::lock_guard<std::recursive_mutex> hold(dbc->lock);
      failed = dbc->descriptors.addAtIndex(found, dbc->descriptors.count);
    }
    if (failed) {
      found->dbc = nullptr;
      delete found;
      copyRealDiagnostics(&stmt->errors, SQL_HANDLE_STMT, stmt->real, SQL_ERROR);
      return SQL_ERROR;
    }
  }
  *static_cast<SQLHDESC*>(value) = found;
  switch (attribute) {
    case SQL_ATTR_IMP_ROW_DESC:
      found->ownerStatement = stmt;
      stmt->cachedIrd = found;
      break;
    case SQL_ATTR_IMP_PARAM_DESC:
      stmt->cachedIpd = found;
      break;
    case SQL_ATTR_APP_ROW_DESC:
      // The flag is 1 only until the implicit descriptor has been recorded. The first query caches
      // it and sets 0; later queries, or an explicit descriptor set in between, leave cachedArd as
      // it is.
      if (stmt->implicitArd) {
        stmt->cachedArd = found;
        stmt->currentArd = found;
        stmt->implicitArd = 0;
      }
      break;
    default:
      if (stmt->implicitApd) {
        stmt->cachedApd = found;
        stmt->currentApd = found;
        stmt->implicitApd = 0;
      }
      break;
  }
  return rc;
}

extern "C" SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                            SQLINTEGER length) {
  auto* stmt = static_cast<HstmtTable*>(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  bool appDesc = attribute == SQL_ATTR_APP_PARAM_DESC || attribute == SQL_ATTR_APP_ROW_DESC;
  auto* desc = appDesc ? static_cast<HdescTable*>(value) : nullptr;
  // The application passes a wrapper address, which the platform driver must not see. A null
  // descriptor goes through as null and returns the statement to its implicit one.
  SQLPOINTER pass = desc ? static_cast<SQLPOINTER>(desc->real) : value;
  SQLRETURN rc = REAL(SQLSetStmtAttrW)(stmt->real, attribute, pass, length);
  if (!succeeded(rc) || !appDesc) return rc;
  if (attribute == SQL_ATTR_APP_PARAM_DESC) {
    if (desc) {
      stmt->implicitApd = 0;
      stmt->currentApd = desc;
    } else {
      stmt->implicitApd = 1;
    }
  } else {
    stmt->implicitArd = desc ? 0 : 1;
    stmt->currentArd = desc;
  }
  return rc;
}

extern "C" SQLRETURN SQL_API SQLDisconnect(SQLHDBC handle) {
  auto* dbc = static_cast<HdbcTable*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->errors.clear();
  SQLRETURN rc = REAL(SQLDisconnect)(dbc->real);
  if (succeeded(rc)) {
    // The next connect asks the server's version again, and an isolation
    // level set on this session does not carry over to the next one.
    dbc->dbmsVersionLength = 0;
    dbc->rememberedIsolation = 0;
    // A successful disconnect also frees the platform's statements and descriptors of this
    // connection, so their wrappers go too. The connection wrapper itself stays and can connect
    // again.
    dbc->deleteChildren();
  }
  return rc;
}
