#!/usr/bin/env bash
# The main job: the driver serving queries. Connect is not built yet, so the
# demo only shows that unixODBC loads the driver; it says so plainly.
set -euo pipefail
BUILD=${1:-build}
DRIVER="$BUILD/stage/lib/marl27.so"
[ -f "$DRIVER" ] || { echo "driver not built: $DRIVER" >&2; exit 1; }
echo "driver built: $DRIVER"
echo "version: $(python3 -c "import ctypes,sys; l=ctypes.CDLL(sys.argv[1]); f=l.getFileVersionString; f.restype=ctypes.c_char_p; print(f().decode())" "$DRIVER")"
echo "Connecting to a server is not available yet: this build has no TDS login."
