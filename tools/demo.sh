#!/usr/bin/env bash
# Runs the built driver against a server through unixODBC.
#
# Without SERVER set: starts the TDS emulator on a free loopback port,
# registers the driver and a data source "demo" in private ini files, loads a
# small sample database and runs a few queries with isql, printing the result
# tables. On a terminal it then leaves you at the isql prompt.
#
# With SERVER (host,port or host\instance) and UID set (DATABASE optional):
# connects to that SQL Server instead and runs a few read-only queries
# through python3-pyodbc; on a terminal a small SQL prompt follows. The
# password comes from PASSWORD, or is asked for on a terminal: PWD cannot
# carry it, since every shell resets PWD to its working directory. It is
# never put on a command line, where other users could read it.
#   tools/demo.sh [build-dir]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
DRIVER="$BUILD/stage/lib/marl27.so"
[ -f "$DRIVER" ] || { echo "driver not built: $DRIVER" >&2; exit 1; }

WORK=$(mktemp -d)
chmod 700 "$WORK"
EMU_PID=
cleanup() {
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Private driver registration: the machine's own odbcinst.ini is not touched.
cat >"$WORK/odbcinst.ini" <<INI
[marl27]
Description = marl27 ODBC driver for SQL Server (build tree)
Driver = $DRIVER
Threading = 1
INI
export ODBCSYSINI="$WORK" ODBCINSTINI=odbcinst.ini ODBCINI="$WORK/odbc.ini"
on_terminal() { [ -t 0 ] && [ -t 1 ]; }

if [ -n "${SERVER:-}" ]; then
  : "${UID:?set UID (and PASSWORD) with SERVER}"
  ADDRESS=$SERVER
  # A bare host name is the default instance on the standard port.
  case "$ADDRESS" in *,*|*\\*) ;; *) ADDRESS="$ADDRESS,1433" ;; esac
  echo "driver: $DRIVER"
  echo "server: $ADDRESS"
  # (Not through $(...): its standard output is a pipe, never the terminal.)
  MARL_DEMO_INTERACTIVE=0
  if on_terminal; then MARL_DEMO_INTERACTIVE=1; fi
  export MARL_DEMO_ADDRESS="$ADDRESS" MARL_DEMO_INTERACTIVE
  # The program comes by -c: standard input stays the terminal for the prompt.
  read -r -d '' PROGRAM <<'PY' || true
import getpass
import os
import sys
import pyodbc

def braced(value):
    # Connection-string values in braces may hold ';' and '='; '}' is doubled.
    return "{" + value.replace("}", "}}") + "}"

# 8-bit text in UTF-8 (IANA 106) whatever the locale, so it decodes as such.
parts = ["DRIVER={marl27}", "ADDRESS=" + braced(os.environ["MARL_DEMO_ADDRESS"]),
         "UID=" + braced(os.environ["UID"]), "IANAAppCodePage=106"]
password = os.environ.get("PASSWORD")
if password is None:
    if os.environ.get("MARL_DEMO_INTERACTIVE") != "1":
        sys.exit("set PASSWORD for the login (or run on a terminal to be asked)")
    password = getpass.getpass(f"password for {os.environ['UID']}: ")
parts.append("PWD=" + braced(password))
if os.environ.get("DATABASE"):
    parts.append("DATABASE=" + braced(os.environ["DATABASE"]))
cn = pyodbc.connect(";".join(parts), timeout=15)
# The driver hands wide text as UTF-16 and 8-bit text in the code page above.
cn.setdecoding(pyodbc.SQL_WCHAR, encoding="utf-16le", ctype=pyodbc.SQL_WCHAR)
cn.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8", ctype=pyodbc.SQL_CHAR)

def show(sql):
    print(f"SQL> {sql}")
    cur = cn.cursor()
    try:
        cur.execute(sql)
    except pyodbc.Error as e:
        print(f"  error {e.args[0]}: {e.args[1]}")
        return
    while True:
        if cur.description:
            names = [d[0] or "" for d in cur.description]
            rows = [["NULL" if v is None else str(v) for v in r] for r in cur.fetchall()]
            widths = [max([len(n)] + [len(r[i]) for r in rows]) for i, n in enumerate(names)]
            line = "+" + "+".join("-" * (w + 2) for w in widths) + "+"
            print(line)
            print("| " + " | ".join(n.ljust(w) for n, w in zip(names, widths)) + " |")
            print(line)
            for r in rows:
                print("| " + " | ".join(v.ljust(w) for v, w in zip(r, widths)) + " |")
            print(line)
            print(f"{len(rows)} rows")
        elif cur.rowcount >= 0:
            print(f"{cur.rowcount} rows affected")
        if not cur.nextset():
            break

# The database name by a query, as wide text: SQLGetInfo's 8-bit answer passes
# through unixODBC's own conversion, which follows the locale, not the driver.
print(f"connected: {cn.getinfo(pyodbc.SQL_DBMS_NAME)} {cn.getinfo(pyodbc.SQL_DBMS_VER)}, "
      f"database {cn.cursor().execute('select db_name()').fetchone()[0]}")
for sql in ("select @@servername as server_name, db_name() as database_name, suser_sname() as login_name",
            "select top 10 name, create_date from sys.databases order by name",
            "select {fn curdate()} as today, {fn ucase('marl27')} as upper_name"):
    show(sql)
if os.environ.get("MARL_DEMO_INTERACTIVE") == "1":
    print("Type SQL, one statement per line; an empty line or 'quit' ends.")
    while True:
        try:
            sql = input("SQL> ").strip()
        except EOFError:
            break
        if not sql or sql.lower() in ("quit", "exit"):
            break
        show(sql)
cn.close()
PY
  exec /usr/bin/python3 -c "$PROGRAM"
fi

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

# Narrow text reaches isql in UTF-8 (IANA 106) so a UTF-8 terminal shows it.
cat >"$WORK/odbc.ini" <<INI
[demo]
Driver = marl27
Description = TDS emulator on the loopback interface
Address = 127.0.0.1,$PORT
IANAAppCodePage = 106
INI

echo "driver:   $DRIVER"
echo "emulator: 127.0.0.1,$PORT (data source 'demo', login demo / demo-password)"
echo

# isql runs one statement per line.
ISQL=(isql -e -b demo demo demo-password)
"${ISQL[@]}" <<'SQL' | { grep -v '^SQLRowCount returns' || true; }
create table customers (id int primary key, name nvarchar(40), city nvarchar(30))
create table orders (id int primary key, customer_id int, amount decimal(10,2), placed datetime)
insert into customers values (1, N'Zoë Martin', N'Zürich'), (2, N'Ana López', N'Sevilla'), (3, N'Kai Berg', N'Oslo')
insert into orders values (10, 1, 120.50, '2026-11-02 09:15:00'), (11, 1, 35.00, '2026-11-20 14:00:00'), (12, 2, 980.99, '2026-12-01 08:30:00'), (13, 3, 12.25, '2026-12-10 17:45:00')
SQL

run() {
  echo "SQL> $1"
  printf '%s\n' "$1" | "${ISQL[@]}" 2>&1
  echo
}
run "select * from customers order by id"
run "select c.name, count(*) as orders, cast(sum(o.amount) as decimal(12,2)) as total from customers c join orders o on o.customer_id = c.id group by c.name order by total desc"
run "select id, amount, placed from orders where placed >= {d '2026-12-01'} order by id"
run "update orders set amount = amount * 2 where customer_id = 3"
run "select name, {fn length(name)} as name_length, {fn ucase(N'marl27')} as driver from customers order by id"

if on_terminal; then
  echo "The emulator keeps running while you are at the isql prompt (quit to end)."
  echo "'help' lists the tables, 'help customers' the columns of one."
  isql -e -v demo demo demo-password || true
fi
