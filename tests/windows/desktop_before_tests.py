"""Checks that wine's desktop (explorer.exe /desktop of this prefix) was
started before the ctest run that runs this check, not from one of its
tests: started from a test it inherits that test's output pipe, and ctest
waits for it until the test times out. ./dev.sh wintest starts it first."""

import os
import sys


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name."""
    with open('/proc/%d/stat' % pid) as fh:
        stat = fh.read()
    return stat[stat.rindex(')') + 2:].split()


def start_time(pid):
    return int(stat_fields(pid)[19])


def main():
    prefix = os.environ.get('WINEPREFIX', '')
    ctest = os.getppid()
    while ctest > 1 and open('/proc/%d/comm' % ctest).read().strip() != 'ctest':
        ctest = int(stat_fields(ctest)[1])
    if ctest <= 1:
        print('not run by ctest')
        return 1
    desktops = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/cmdline' % entry, 'rb') as fh:
                args = fh.read().split(b'\0')
            if not args[0].lower().endswith(b'explorer.exe') or b'/desktop' not in args[1:]:
                continue
            with open('/proc/%s/environ' % entry, 'rb') as fh:
                env = fh.read().split(b'\0')
        except OSError:
            continue
        theirs = [v[len(b'WINEPREFIX='):].decode(errors='replace') for v in env if v.startswith(b'WINEPREFIX=')]
        if theirs and os.path.realpath(theirs[0]) == os.path.realpath(prefix):
            desktops.append(int(entry))
    if not desktops:
        print('no desktop of %s is running: run the suite through ./dev.sh wintest' % prefix)
        return 1
    late = [p for p in desktops if start_time(p) >= start_time(ctest)]
    if late:
        print('the desktop (pid %s) was started during the run, from a test' % late)
        return 1
    print('desktop up before the run: pid %s' % desktops)
    return 0


if __name__ == '__main__':
    sys.exit(main())
