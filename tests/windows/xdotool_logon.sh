#!/usr/bin/env bash
# Drives the logon dialog from outside through X: waits for its window, types
# a login, clicks OK with the keyboard, and keeps a screenshot
# (logon_dialog.png in the current directory). Needs DISPLAY and the wine
# prefix of ./dev.sh wintest.
set -euo pipefail
exe=$1
out=$(mktemp)
wine "$exe" >"$out" 2>/dev/null &
pid=$!
finish() { kill "$pid" 2>/dev/null || true; rm -f "$out"; }
trap finish EXIT
win=""
for _ in $(seq 1 100); do  # up to 20 s
  win=$(xdotool search --name '^W0 Logon Test$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then echo "the dialog program ended early" >&2; exit 1; fi
  sleep 0.2
done
[ -n "$win" ] || { echo "no logon dialog window appeared" >&2; exit 1; }
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
import -window "$win" logon_dialog.png
xdotool type --delay 50 "w0user"
xdotool key Return
rc=0
wait "$pid" || rc=$?
trap - EXIT
cat "$out"
grep -q '^login=w0user' "$out" || { echo "the dialog did not see the typed login (rc $rc)" >&2; rm -f "$out"; exit 1; }
rm -f "$out"
