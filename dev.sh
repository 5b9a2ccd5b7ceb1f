#!/usr/bin/env bash
# Developer entry point: ./dev.sh build | test [-R PATTERN] | wintest [CTEST ARGS] | demo | install [PREFIX] | uninstall [PREFIX] | dialog DSN [DRIVER]
set -euo pipefail
CALLER_DIR=$(pwd)
cd "$(dirname "$0")"
ROOT=$(pwd)
# Parallel jobs of builds and test runs: JOBS from the environment, else
# one per processor.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# The normal build tree: build/, or the directory MARL_DEV_BUILD_DIR names
# (relative to where dev.sh was called from).
BUILD=${MARL_DEV_BUILD_DIR:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD="$CALLER_DIR/$BUILD" ;; esac

# What building and installing the package needs: compiler and CMake, ICU,
# unixODBC and its installer library, gencat (libc-dev-bin), python3 for
# the catalog script and the emulator, Motif and Xpm for the dialogs.
BUILD_PACKAGES=(cmake g++ make pkg-config libc-dev-bin libicu-dev unixodbc unixodbc-dev odbcinst python3
                libmotif-dev libxpm-dev)
# What the tests add: GoogleTest, FreeTDS and pyodbc as peers, clang for
# the fuzzers, valgrind, OpenSSL, a Kerberos realm of their own (KDC and
# admin daemons), and for the GUI tests a private Xvfb, xdotool input,
# screenshots with xwd and ImageMagick, the XFIXES headers for reading the
# cursor on screen.
TEST_PACKAGES=(libgtest-dev tdsodbc freetds-bin python3-pyodbc python3-sqlalchemy clang libclang-rt-14-dev valgrind
               libssl-dev openssl libkrb5-dev krb5-kdc krb5-user krb5-admin-server
               xvfb xdotool x11-apps imagemagick xfonts-base libxfixes-dev)
PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")

# The Windows cross build and its wine run (./dev.sh wintest).
WIN_PACKAGES=(g++-mingw-w64-x86-64 mingw-w64 wine wine64 xvfb xdotool x11-apps imagemagick googletest)

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}" ${EXTRA_PACKAGES[@]+"${EXTRA_PACKAGES[@]}"}; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

build() {  # build <dir> [cmake options...]
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# The libraries `cmake --install` installs, each with the catalogs it reads
# (their dependencies), and nothing else.
INSTALLED_TARGETS=(marl27 marl27s marl27r marldlg27)

build_package() {  # build_package <dir>: what `cmake --install` installs, nothing else
  cmake -S "$ROOT" -B "$1" >/dev/null
  cmake --build "$1" -j "$JOBS" --target "${INSTALLED_TARGETS[@]}"
}

run_tests() {  # run_tests <dir>
  (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 600)
}

# Builds build-win/ with mingw-w64 and runs its tests under wine: a private
# prefix inside the build tree (never ~/.wine), a private Xvfb found through
# -displayfd, one persistent wineserver for the run; both are stopped by PID
# or prefix on the way out, whatever the result.
wintest() {
  EXTRA_PACKAGES=("${WIN_PACKAGES[@]}")
  ensure_packages
  local dir="$ROOT/build-win"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-w64.cmake" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  export WINEPREFIX="$dir/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  local display
  # Globals: the exit trap runs after this function has returned.
  WT_XVFB_PID=""
  WT_TMP=$(mktemp -d)
  local tmp=$WT_TMP
  cleanup_wintest() {
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if [ -n "$WT_XVFB_PID" ]; then kill "$WT_XVFB_PID" 2>/dev/null || true; wait "$WT_XVFB_PID" 2>/dev/null || true; fi
    rm -rf "$WT_TMP"
  }
  trap cleanup_wintest EXIT
  mkfifo "$tmp/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  WT_XVFB_PID=$!
  if ! read -r -t 30 display <"$tmp/display"; then
    cat "$tmp/xvfb.log" >&2
    echo "Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$display"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i
    wineserver -w
  fi
  wineserver -p
  # Without a window manager wine waits about 2 s for every window that
  # closes unless its windows are unmanaged. This first process also starts
  # wine's services, which live as long as the wineserver: started here with
  # no pipe of ctest's to hold open.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
  # The desktop, before any test: its explorer.exe inherits the standard
  # handles of the process that starts it, and the desktop closes a second
  # after its last user has gone. Started from a test, it held that test's
  # output pipe open until the test timed out. The keeper starts it with
  # handles of its own and stays a user of it until the wineserver stops.
  mkfifo "$tmp/keeper"
  wine "$dir/stage/desktop_keeper.exe" </dev/null >"$tmp/keeper" 2>"$tmp/keeper.log" &
  local ready=""
  # (a Windows program ends its line with CR LF)
  if ! read -r -t 60 ready <"$tmp/keeper" || [ "${ready%$'\r'}" != ready ]; then
    cat "$tmp/keeper.log" >&2
    echo "wintest: wine's desktop did not start" >&2
    exit 1
  fi
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600 "$@")
}

die() { echo "$0: $*" >&2; exit 2; }

install_prefix() {  # install_prefix PREFIX: sets prefix, absolute (from where dev.sh was called)
  prefix=$1
  case "$prefix" in
    *[[:cntrl:]]*) die "the prefix holds a control character: $(printf %q "$prefix")" ;;
    "") die "the prefix is empty" ;;
    /*) ;;
    *) prefix="$CALLER_DIR/$prefix" ;;
  esac
}

install_sudo() {  # sets sudo: what runs the commands that change prefix and odbcinst.ini
  sudo=()
  # Root needs no sudo; nor does a user with a prefix and an odbcinst.ini
  # of their own.
  if [ "$(id -u)" -ne 0 ] && { ! [ -w "$prefix" ] || [ -z "${ODBCSYSINI:-}" ]; }; then
    # sudo drops the environment: the ini file names go along.
    sudo=(sudo env)
    for v in ODBCSYSINI ODBCINSTINI; do
      if [ -n "${!v:-}" ]; then sudo+=("$v=${!v}"); fi
    done
  fi
}

case "${1:-}" in
  build)
    ensure_packages
    build "$BUILD"
    ;;
  test)
    ensure_packages
    build "$BUILD"
    if [ "${2:-}" = -R ]; then
      # Edit loop: the normal build's tests matching the pattern, nothing else.
      (cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600 -R "${3:?test -R needs a pattern}")
      exit
    fi
    run_tests "$BUILD"
    # The Windows build's tests under wine.
    (wintest)
    # The same suite again under AddressSanitizer and UBSan.
    build build-asan -DMARL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
    # ThreadSanitizer over every test that starts a thread: the CMake that
    # registers the tests labels them `threads` by rule (cmake/MarlTests.cmake).
    # A report fails the run; unixODBC's own internals are suppressed
    # (tests/tsan.supp says why).
    build build-tsan -DMARL_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    (cd build-tsan &&
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp" \
        ctest --output-on-failure -j "$JOBS" --timeout 600 -L threads)
    # Fuzz every target for a bounded time (seven targets, 20 s each).
    tests/fuzz/run_fuzzers.sh build-fuzz 20
    ;;
  wintest)
    shift
    wintest "$@"
    ;;
  demo)
    # The demo against a real server runs its queries through pyodbc.
    PACKAGES=("${BUILD_PACKAGES[@]}" python3-pyodbc)
    ensure_packages
    build_package "$BUILD"
    exec "$ROOT/tools/demo.sh" "$BUILD"
    ;;
  install)
    # The libraries and their catalogs under PREFIX/lib/marl27, registered
    # with odbcinst in the odbcinst.ini that ODBCSYSINI names (else the
    # system's). A relative PREFIX is taken from where dev.sh was called.
    install_prefix "${2:-/usr/local}"
    PACKAGES=("${BUILD_PACKAGES[@]}")
    ensure_packages
    build_package "$BUILD"
    mkdir -p "$prefix" 2>/dev/null || true
    install_sudo
    "${sudo[@]}" cmake --install "$BUILD" --prefix "$prefix"
    ;;
  uninstall)
    # Undoes `install [PREFIX]`: the driver's registration, when it names
    # this prefix's driver, and PREFIX/lib/marl27 with all it holds. Data
    # sources in odbc.ini stay.
    install_prefix "${2:-/usr/local}"
    dir="${prefix%/}/lib/marl27"
    [ -f "$dir/marl27.so" ] || die "no driver is installed under $prefix ($dir/marl27.so is missing)"
    install_sudo
    registered=$(odbcinst -q -d -n marl27 2>/dev/null | sed -n 's/^Driver *= *//p')
    if [ -n "$registered" ] && [ "$(realpath -m -- "$registered")" = "$(realpath -m -- "$dir/marl27.so")" ]; then
      # odbcinst counts installs: each -u takes one off, the last the section.
      for _ in $(seq 1000); do
        "${sudo[@]}" odbcinst -u -d -n marl27 >/dev/null
        odbcinst -q -d -n marl27 >/dev/null 2>&1 || break
      done
      echo "unregistered the driver marl27"
    fi
    "${sudo[@]}" rm -rf -- "$dir"
    echo "removed $dir"
    ;;
  dialog)
    # The data-source dialog of the installed driver for the data source
    # DSN, on $DISPLAY: through SQLConfigDataSource from a small Motif
    # program, as a unixODBC GUI would. A new data source when none has the
    # name. OK or Apply writes it to the odbc.ini where it was found (a new
    # one to the user's ~/.odbc.ini, or to ODBCINI).
    name=${2:?usage: $0 dialog DSN [DRIVER]}
    driver=${3:-marl27}
    case "$name" in *[[:cntrl:]\\]*) die "not a data source name: $(printf %q "$name")" ;; esac
    [ -n "${DISPLAY:-}" ] || die "DISPLAY is not set: the dialog needs an X display"
    PACKAGES=("${BUILD_PACKAGES[@]}")
    ensure_packages
    odbcinst -q -d -n "$driver" >/dev/null 2>&1 ||
      die "no driver '$driver' is registered (./dev.sh install registers marl27)"
    request=ADD
    if odbcinst -q -s -n "$name" >/dev/null 2>&1; then request=CONFIG; fi
    cmake -S "$ROOT" -B "$BUILD" >/dev/null
    cmake --build "$BUILD" -j "$JOBS" --target marl_dialog_host >/dev/null
    # The host prints its events and the installer's answer; a failure and
    # the installer's errors are shown.
    status=0
    while IFS= read -r line; do
      case "$line" in
        rc=1*) ;;
        rc=*) echo "SQLConfigDataSource failed for $name" >&2; status=1 ;;
        diag\ *) echo "installer error ${line#diag }" >&2 ;;
      esac
    done < <("$BUILD/marl_dialog_host" setup "$request" "$driver" "DSN=$name" </dev/null)
    exit "$status"
    ;;
  *)
    echo "usage: $0 build | test [-R PATTERN] | wintest [CTEST ARGS] | demo | install [PREFIX] | uninstall [PREFIX] | dialog DSN [DRIVER]" >&2
    exit 2
    ;;
esac
