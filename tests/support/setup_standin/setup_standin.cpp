// A stand-in for the setup GUI library marl27r, for the setup tests: it
// shows nothing and answers like the dialog, steered by the environment.
//   MARL_SETUP_SEEN    file to which every call appends what it received
//   MARL_SETUP_ANSWER  ok: apply MARL_SETUP_EDIT ("Key=value;...") and
//                      MARL_SETUP_NEWNAME as if typed, then save as the
//                      dialog's OK does, removing the key MARL_SETUP_DROP
//                      names (a field left empty) in the same save
//                      (answer 1 when that fails);
//                      cancel (the default): write nothing, answer 0;
//                      fail: answer 1
//   MARL_SETUP_LOADED  file to which loading the library appends its path
// Like the dialog it always frees the record and the list. Built without
// STANDIN_ENTRY it lacks invokeBackend.
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "setup/backend/setup_backend.h"
#include "util/base/wy_error.h"

namespace {

[[gnu::constructor]] void announceLoad() {
  const char* marker = std::getenv("MARL_SETUP_LOADED");
  if (marker == nullptr) return;
  Dl_info info{};
  dladdr(reinterpret_cast<const void*>(&announceLoad), &info);
  if (FILE* f = std::fopen(marker, "a")) {
    std::fprintf(f, "%s\n", info.dli_fname != nullptr ? info.dli_fname : "?");
    std::fclose(f);
  }
}

#ifdef STANDIN_ENTRY

void appendSeen(const std::string& text) {
  const char* seen = std::getenv("MARL_SETUP_SEEN");
  if (seen == nullptr) return;
  if (FILE* f = std::fopen(seen, "a")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

nd* findKey(nd* list, const char* key) {
  for (nd* n = list; n; n = n->next)
    if (strcasecmp(n->key, key) == 0) return n;
  return nullptr;
}

void setValue(nd** list, const std::string& key, const std::string& value) {
  nd* n = findKey(*list, key.c_str());
  if (n == nullptr) {
    n = static_cast<nd*>(std::calloc(1, sizeof(nd)));
    if (n == nullptr) return;
    std::snprintf(n->key, sizeof n->key, "%s", key.c_str());
    AddNodeToList(list, n);
  }
  std::snprintf(n->value, sizeof n->value, "%s", value.c_str());
}

void moveToFront(nd** list, const char* key) {
  for (nd** link = list; *link; link = &(*link)->next) {
    if (strcasecmp((*link)->key, key) != 0) continue;
    nd* n = *link;
    *link = n->next;
    n->next = *list;
    *list = n;
    return;
  }
}

// What the dialog does between opening and saving: the name field starts
// from "DSN", edits land in their fields, and the save lists "DSN" first
// and "Description" second.
int saveLikeTheDialog(driverDSNName* record, nd** list) {
  if (nd* dsn = findKey(*list, "DSN")) {
    std::strcpy(dsn->key, "DSN");
    std::snprintf(record->oldDsnName, sizeof record->oldDsnName, "%s", dsn->value);
  }
  if (const char* edit = std::getenv("MARL_SETUP_EDIT")) {
    std::string all = edit;
    std::size_t at = 0;
    while (at < all.size()) {
      std::size_t end = all.find(';', at);
      if (end == std::string::npos) end = all.size();
      std::string item = all.substr(at, end - at);
      std::size_t eq = item.find('=');
      if (eq != std::string::npos) setValue(list, item.substr(0, eq), item.substr(eq + 1));
      at = end + 1;
    }
  }
  const char* newName = std::getenv("MARL_SETUP_NEWNAME");
  if (newName != nullptr) setValue(list, "DSN", newName);
  if (record->isFileDsn != 1) {
    nd* dsn = findKey(*list, "DSN");
    std::snprintf(record->newDsnName, sizeof record->newDsnName, "%s", dsn != nullptr ? dsn->value : "");
  }
  moveToFront(list, "Description");
  moveToFront(list, "DSN");
  const char* removals[] = {std::getenv("MARL_SETUP_DROP"), nullptr};
  return applyChangesRemoving(list, &record, removals);
}

#endif

}  // namespace

#ifdef STANDIN_ENTRY

extern "C" __attribute__((visibility("default"))) int invokeBackend(void* parent, driverDSNName* record, nd* list) {
  std::string seen = "call parent=" + std::string(parent != nullptr ? "set" : "null");
  if (record != nullptr) {
    seen += " request=" + std::to_string(record->request) + " description=" + record->driverDescription +
            " driverPath=" + record->driverPath + " isFileDsn=" + std::to_string(record->isFileDsn) +
            " fileDsnPath=" + record->fileDsnPath + " oldDsnName=" + record->oldDsnName +
            " newDsnName=" + record->newDsnName;
  }
  seen += "\n";
  for (nd* n = list; n; n = n->next) seen += std::string("node ") + n->key + "=" + n->value + "\n";

  WyErrorList errors(nullptr, 1);
  const bool installed = WyErrorKeeper::setErrorList(&errors) == 0;
  const char* answer = std::getenv("MARL_SETUP_ANSWER");
  int rc = 0;
  if (answer != nullptr && std::strcmp(answer, "fail") == 0) {
    rc = 1;
  } else if (answer != nullptr && std::strcmp(answer, "ok") == 0 && record != nullptr) {
    rc = saveLikeTheDialog(record, &list) ? 0 : 1;
    seen += "saved=" + std::to_string(rc == 0 ? 1 : 0) + "\n";
    if (errors.count > 0) seen += std::string("error ") + errors.at(0)->getErrorText() + "\n";
  }
  if (installed) WyErrorKeeper::giveUpErrorList();
  appendSeen(seen);
  FreeDriverDsnStruct(record);
  FreeLinkedList(list);
  return rc;
}

#endif
