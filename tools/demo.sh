#!/usr/bin/env bash
# Connects to the TDS emulator through unixODBC: starts the emulator on a
# free loopback port, registers the built driver in private ini files, and
# connects once with a connection string and once with a data source (isql),
# showing what the server reported about itself. It also tries one query and
# says plainly when this build cannot run it yet.
#   tools/demo.sh [build-dir]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
DRIVER="$BUILD/stage/lib/marl27.so"
[ -f "$DRIVER" ] || { echo "driver not built: $DRIVER" >&2; exit 1; }

WORK=$(mktemp -d)
EMU_PID=
cleanup() {
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The emulator prints the port it listens on as its first line.
PYTHONPATH="$SRC/tools" /usr/bin/python3 -P -m tdsserver --port 0 --version 15.0 \
  --user demo:demo-password >"$WORK/emulator.out" 2>&1 &
EMU_PID=$!
PORT=
for _ in $(seq 50); do
  PORT=$(head -n1 "$WORK/emulator.out" 2>/dev/null | grep -o '[0-9]\+$' || true)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { echo "the emulator did not start" >&2; cat "$WORK/emulator.out" >&2; exit 1; }

cat >"$WORK/odbcinst.ini" <<INI
[marl27]
Description = marl27 ODBC driver for SQL Server (build tree)
Driver = $DRIVER
INI
cat >"$WORK/odbc.ini" <<INI
[demo]
Driver = marl27
Address = 127.0.0.1,$PORT
INI
export ODBCSYSINI="$WORK" ODBCINSTINI=odbcinst.ini ODBCINI="$WORK/odbc.ini"

echo "driver:   $DRIVER"
echo "emulator: 127.0.0.1,$PORT"
echo
echo "== SQLDriverConnect with a connection string (pyodbc) =="
/usr/bin/python3 - "$PORT" <<'PY'
import sys
import pyodbc
port = sys.argv[1]
cs = f"DRIVER={{marl27}};ADDRESS=127.0.0.1,{port};UID=demo;PWD=demo-password"
cn = pyodbc.connect(cs, timeout=5)
# The driver's wide buffers hold UTF-8 unless attribute 1061 asks for UTF-16;
# its narrow buffers use the client code page (ISO-8859-1 by default).
cn.setdecoding(pyodbc.SQL_WCHAR, encoding="utf-8", ctype=pyodbc.SQL_WCHAR)
cn.setdecoding(pyodbc.SQL_CHAR, encoding="latin-1")
for label, info in (("DBMS name", pyodbc.SQL_DBMS_NAME), ("DBMS version", pyodbc.SQL_DBMS_VER),
                    ("server name", pyodbc.SQL_SERVER_NAME), ("database", pyodbc.SQL_DATABASE_NAME)):
    try:
        print(f"  {label:13}: {cn.getinfo(info)}")
    except pyodbc.Error as e:
        print(f"  {label:13}: ({e.args[0]})")
try:
    row = cn.cursor().execute("select @@version").fetchone()
    print(f"  select @@version: {row[0].splitlines()[0]}")
except pyodbc.Error as e:
    print(f"  select @@version: not available in this build ({e.args[0]})")
cur = cn.cursor()
cur.execute("create table demo_items (id int, name nvarchar(40), price decimal(10,2), added datetime)")
cur.execute("insert into demo_items values (1, N'grüner Tee', 3.50, '2026-12-14 10:30:00')")
cur.execute("insert into demo_items values (2, N'café', 2.25, '2026-12-14 11:00:00')")
print(f"  rows inserted by the second insert: {cur.rowcount}")
print("  select * from demo_items:")
for row in cur.execute("select * from demo_items order by id"):
    print(f"    {row.id} | {row.name} | {row.price} | {row.added}")
cn.close()
try:
    pyodbc.connect(f"DRIVER={{marl27}};ADDRESS=127.0.0.1,{port};UID=demo;PWD=wrong", timeout=5)
except pyodbc.Error as e:
    print(f"  wrong password -> SQLSTATE {e.args[0]}: {e.args[1]}")
PY
echo
echo "== isql with the data source 'demo' =="
echo "quit" | isql -v demo demo demo-password 2>&1 | sed 's/^/  /'
