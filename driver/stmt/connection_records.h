// Connection records: built and freed together with the statements and
// descriptors a connection owns.
#pragma once

struct ConnectionHandle;
struct EnvironmentHandle;

int AllocConnection(EnvironmentHandle* environment, ConnectionHandle** out);
int FreeConnection(ConnectionHandle* connection);
