#!/usr/bin/env bash
# Developer entry point: ./dev.sh build | test [-R PATTERN] | demo | install [PREFIX]
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

PACKAGES=(cmake g++ make pkg-config libgtest-dev libicu-dev libc-bin
          unixodbc unixodbc-dev odbcinst tdsodbc freetds-bin python3 python3-pyodbc
          clang libclang-rt-14-dev valgrind libssl-dev openssl libkrb5-dev krb5-kdc krb5-user krb5-admin-server)
# The Motif dialogs and their GUI tests (a private Xvfb, xdotool input,
# screenshots with xwd and ImageMagick).
PACKAGES+=(xvfb xdotool x11-apps imagemagick libmotif-dev libxpm-dev xfonts-base)

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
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

build_driver() {  # build_driver <dir>: the driver, its catalog and its logon dialog, nothing else
  cmake -S "$ROOT" -B "$1" >/dev/null
  cmake --build "$1" -j "$JOBS" --target marl27 marldlg27
}

run_tests() {  # run_tests <dir>
  (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 600)
}

case "${1:-}" in
  build)
    ensure_packages
    build build
    ;;
  test)
    ensure_packages
    build build
    if [ "${2:-}" = -R ]; then
      # Edit loop: the normal build's tests matching the pattern, nothing else.
      (cd build && ctest --output-on-failure -j "$JOBS" --timeout 600 -R "${3:?test -R needs a pattern}")
      exit
    fi
    run_tests build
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
  demo)
    ensure_packages
    build_driver build
    exec "$ROOT/tools/demo.sh" "$ROOT/build"
    ;;
  install)
    # The driver and its catalog under PREFIX/lib/marl27, registered with
    # odbcinst in the odbcinst.ini that ODBCSYSINI names (else the system's).
    prefix=${2:-/usr/local}
    ensure_packages
    build_driver build
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
      # Root needs no sudo; nor does a user installing into a prefix and an
      # odbcinst.ini of their own.
      mkdir -p "$prefix" 2>/dev/null || true
      if ! [ -w "$prefix" ] || [ -z "${ODBCSYSINI:-}" ]; then sudo=sudo; fi
    fi
    $sudo cmake --install build --prefix "$prefix"
    ;;
  *)
    echo "usage: $0 build | test [-R PATTERN] | demo | install [PREFIX]" >&2
    exit 2
    ;;
esac
