#!/usr/bin/env bash
# Screenshots of the setup's three property pages (General, Advanced,
# About), taken from outside through X with xdotool and ImageMagick's
# import, saved as BUILD/artifacts/setup_{general,advanced,about}.png.
#
#   tests/windows/gui_smoke.sh [BUILD]     (BUILD defaults to ./build-win)
#
# Inside ./dev.sh wintest (DISPLAY and WINEPREFIX set) it uses that display
# and prefix; run by hand it starts its own Xvfb (found through -displayfd)
# and uses BUILD/wineprefix, and stops both (by PID and by prefix) at the end.
set -euo pipefail
build=$(cd "${1:-build-win}" && pwd)
stage=$build/stage
artifacts=$build/artifacts
mkdir -p "$artifacts"
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
tmp=$(mktemp -d)
xvfb_pid=""
own_display=0
prog_pid=""
finish() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null || true
  if [ "$own_display" = 1 ]; then
    wineserver -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
  fi
  rm -rf "$tmp"
}
trap finish EXIT
if [ -z "${DISPLAY:-}" ]; then
  mkfifo "$tmp/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb_pid=$!
  own_display=1
  read -r -t 30 display <"$tmp/display" || { cat "$tmp/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$display"
fi
# The mapper needs its platform driver: the stand-in, as the tests install it.
system32=$WINEPREFIX/drive_c/windows/system32
if [ ! -f "$system32/sqlsrv32.dll" ] || ! grep -q standinReset "$system32/sqlsrv32.dll"; then
  cp "$build/tests/windows/standin/full/sqlsrv32.dll" "$system32/sqlsrv32.dll"
fi

mkfifo "$tmp/in"
exec 4<>"$tmp/in"
out=$tmp/out
wine "$stage/show_setup_pages.exe" <"$tmp/in" >"$out" 2>"$tmp/err" &
prog_pid=$!
win=""
shoot() {  # shoot PAGE NAME
  local page=$1 name=$2
  for _ in $(seq 1 150); do  # up to 30 s for the page to be shown
    grep -q "^ready $page" "$out" 2>/dev/null && break
    if ! kill -0 "$prog_pid" 2>/dev/null; then cat "$tmp/err" >&2; echo "the sheet program ended early" >&2; exit 1; fi
    sleep 0.2
  done
  grep -q "^ready $page" "$out" || { echo "page $page was not shown" >&2; exit 1; }
  if [ -z "$win" ]; then
    win=$(xdotool search --name '^SQL Server Data Source Setup$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] || { echo "no sheet window" >&2; exit 1; }
    xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win" 2>/dev/null || true
  fi
  import -window "$win" "$artifacts/setup_$name.png"
  echo "saved $artifacts/setup_$name.png"
  echo next >&4
}
shoot 0 general
shoot 1 advanced
shoot 2 about
rc=0
for _ in $(seq 1 100); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$prog_pid" 2>/dev/null; then echo "the sheet did not close" >&2; exit 1; fi
wait "$prog_pid" || rc=$?
prog_pid=""
[ "$rc" -eq 0 ] || { cat "$tmp/err" >&2; echo "the sheet program failed ($rc)" >&2; exit 1; }
