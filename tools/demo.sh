#!/usr/bin/env bash
# The main job will be the driver serving queries. Until connecting works end
# to end, the demo shows what does work: unixODBC loads the driver from a
# private odbcinst.ini, the driver allocates its handles, and a diagnostic it
# posts comes back through the driver manager with its SQLSTATE and text.
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
DRIVER="$BUILD/stage/lib/marl27.so"
[ -f "$DRIVER" ] || { echo "driver not built: $DRIVER" >&2; exit 1; }

INI=$(mktemp -d)
trap 'rm -rf "$INI"' EXIT
cat > "$INI/odbcinst.ini" <<INI
[marl27]
Description = marl27 ODBC driver for SQL Server (build tree)
Driver = $DRIVER
INI
: > "$INI/odbc.ini"
export ODBCSYSINI="$INI" ODBCINSTINI=odbcinst.ini ODBCINI="$INI/odbc.ini"

echo "driver: $DRIVER"
/usr/bin/python3 - "$DRIVER" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
for name in ("getFileVersionString", "getCompanyNameString"):
    f = getattr(lib, name)
    f.restype = ctypes.c_char_p
    print(f"{name}: {f().decode()}")
PY
# Port 1 on loopback: nothing listens there and nothing leaves the machine.
/usr/bin/python3 - <<'PY'
import pyodbc
try:
    pyodbc.connect("DRIVER={marl27};SERVER=127.0.0.1,1;UID=demo;PWD=demo", timeout=5)
    print("connected (unexpected with nothing listening)")
except pyodbc.Error as e:
    print(f"connect through unixODBC: SQLSTATE {e.args[0]}: {e.args[1]}")
PY
echo "Connecting to a server and running queries is not available in this build yet."
