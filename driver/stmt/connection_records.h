// Connection records: built and freed together with the statements and
// descriptors a connection owns, and kept in their environment's list.
#pragma once

#include <unicode/ucnv.h>

#include <functional>

struct ConnectionHandle;
struct EnvironmentHandle;

int AllocConnection(EnvironmentHandle* environment, ConnectionHandle** out);
int FreeConnection(ConnectionHandle* connection);

// Calls visit on every connection of the environment, in list order. The
// environment's lock is not held while visit runs (it may wait on the
// network); a connection being visited is not freed until visit returns.
// connectedOnly passes by the connections that are not connected or are
// inside a connect or a disconnect (ConnectionLifeCall).
void ForEachConnection(EnvironmentHandle* environment, const std::function<void(ConnectionHandle*)>& visit,
                       bool connectedOnly = false);

// A connect or a disconnect under way on the connection, counted for the
// life of a scope where walks over the environment see it. Declared before
// the call's serialisation lock: the environment's lock comes before any
// lock of a connection.
class ConnectionLifeCall {
 public:
  explicit ConnectionLifeCall(ConnectionHandle* connection);
  ~ConnectionLifeCall();
  ConnectionLifeCall(const ConnectionLifeCall&) = delete;
  ConnectionLifeCall& operator=(const ConnectionLifeCall&) = delete;

 private:
  ConnectionHandle* connection_;
};

// The client converter a connect opened, noted in the connection's
// environment when this object ends: declared before the connect's own
// serialisation lock, it runs after that is left, as the environment's lock
// comes before any connection lock.
class ClientConverterNotice {
 public:
  explicit ClientConverterNotice(EnvironmentHandle* environment) : environment_(environment) {}
  ~ClientConverterNotice();
  ClientConverterNotice(const ClientConverterNotice&) = delete;
  ClientConverterNotice& operator=(const ClientConverterNotice&) = delete;
  void Opened(UConverter* converter) { converter_ = converter; }

 private:
  EnvironmentHandle* environment_;
  UConverter* converter_ = nullptr;
};
