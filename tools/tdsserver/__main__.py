"""python3 -m tdsserver --port 0 ...: prints the chosen port on its first
line, then serves until killed."""

import argparse
import sys

from . import orphans
from .server import CHARSETS, Config, main_loop, parse_version


def parse_args(argv):
    p = argparse.ArgumentParser(prog='tdsserver', description=__doc__)
    p.add_argument('--host', default='127.0.0.1', help='listen address (default 127.0.0.1)')
    p.add_argument('--port', type=int, default=0, help='listen port; 0 picks a free one')
    p.add_argument('--version', default='15.0',
                   help='server version to claim: 6.0, 6.5, 7.0, 8, 9, 10, 15.0 or major.minor.build')
    p.add_argument('--database', default='master', help='default database')
    p.add_argument('--databases', default='', help='extra database names, comma separated')
    p.add_argument('--db-file', default=None, help='SQLite file to keep data in (default: memory)')
    p.add_argument('--user', action='append', default=[], metavar='NAME:PASSWORD',
                   help='accepted login (repeatable); without any, every login is accepted')
    p.add_argument('--charset', default='iso_1', help='server character set: ' + ', '.join(CHARSETS))
    p.add_argument('--packet-size', type=int, default=None, help='packet size to grant whatever the client asks')
    p.add_argument('--server-name', default='MARLEMU')
    p.add_argument('--case-sensitive', action='store_true')
    p.add_argument('--refuse-login7', action='store_true', help='answer LOGIN7 like a server that only knows 4.2')
    p.add_argument('--login-error', default=None, metavar='NUMBER[:TEXT]', help='fail every login with this error')
    p.add_argument('--delay', type=float, default=0.0, help='seconds to wait before answering each request')
    p.add_argument('--numeric-order-42', default='le', choices=['le', 'be'],
                   help='byte order of decimal values on 4.2 connections (be: Sybase order)')
    p.add_argument('--textsize', type=int, default=2147483647, help='@@TEXTSIZE before SET TEXTSIZE')
    p.add_argument('--script', default=None, help='scripted-mode file (JSON or Python)')
    p.add_argument('--log', default=None, help='append a request log to this file')
    p.add_argument('--events', action='store_true',
                   help='print "request N TYPE" on standard output as each request arrives')
    p.add_argument('--packet-events', action='store_true',
                   help='with --events, follow each request line with "packets P": the packets of its message')
    p.add_argument('--stall-partial', action='store_true',
                   help='stop reading a request after its first packet that is not the last, print "partial",'
                        ' and go on when a line "release" arrives on standard input')
    p.add_argument('--stall-packets', type=int, default=1, metavar='N',
                   help='with --stall-partial, stop after the Nth packet of a request instead (shorter requests'
                        ' pass, such as the session setup after a TDS 4.2 login)')
    p.add_argument('--udp', default=None, metavar='ADDR',
                   help='answer named-instance lookups on ADDR:1434 (use its own 127.0.0.x)')
    p.add_argument('--udp-port', type=int, default=1434)
    p.add_argument('--instance', action='append', default=[], metavar='NAME[:PORT]',
                   help='instance record for the UDP responder (repeatable)')
    p.add_argument('--exit-on-stdin-eof', action='store_true',
                   help='exit when standard input ends (the starting process holds its other end)')
    p.add_argument('--udp-mode', default='normal', choices=['normal', 'silent', 'no-tcp'])
    p.add_argument('--udp-delay', type=float, default=0.0, metavar='SECONDS',
                   help='answer each named-instance lookup this long after it arrives (a slow responder)')
    p.add_argument('--cursor-row-count', type=int, default=None, metavar='N',
                   help='row count to report for every keyset and static cursor, whatever its rows'
                        ' (a server that miscounts)')
    p.add_argument('--textptr-zero-first', action='store_true',
                   help='hand out text pointers whose first byte is 0')
    return p.parse_args(argv)


def config_from_args(a):
    c = Config()
    c.host, c.port = a.host, a.port
    c.version = parse_version(a.version)
    c.database = a.database
    extra = [d for d in a.databases.split(',') if d]
    c.databases = list(dict.fromkeys(c.databases + extra + [a.database]))
    c.db_file = a.db_file
    if a.user:
        c.users = {}
        for u in a.user:
            name, _, pw = u.partition(':')
            c.users[name] = pw
    c.charset = a.charset
    c.packet_size = a.packet_size
    c.server_name = a.server_name
    c.case_sensitive = a.case_sensitive
    c.refuse_login7 = a.refuse_login7
    if a.login_error:
        num, _, text = a.login_error.partition(':')
        c.login_error = (int(num), text or 'Login failed.')
    c.delay = a.delay
    c.script = a.script
    c.numeric_order_42 = a.numeric_order_42
    c.textsize = a.textsize
    c.log_file = a.log
    c.events = a.events
    c.packet_events = a.packet_events
    c.stall_partial = a.stall_partial
    c.stall_packets = max(1, a.stall_packets)
    c.udp = a.udp
    c.udp_port = a.udp_port
    c.instances = a.instance
    c.udp_mode = a.udp_mode
    c.udp_delay = a.udp_delay
    c.exit_on_stdin_eof = a.exit_on_stdin_eof
    c.cursor_row_count = a.cursor_row_count
    if a.textptr_zero_first:
        orphans.pointers_start_with_zero()
    return c


def main(argv=None):
    main_loop(config_from_args(parse_args(sys.argv[1:] if argv is None else argv)))


if __name__ == '__main__':
    main()
