"""One client connection: packet reading, attention polling and reply output."""

import select
import socket
import struct

from . import wire


class Attention(Exception):
    """The client sent an attention while a request was being answered."""


class Closed(Exception):
    """The client went away."""


class Message:
    def __init__(self, ptype, payload, ignore=False, packets=1):
        self.type = ptype
        self.payload = payload
        self.ignore = ignore
        self.packets = packets


class Connection:
    def __init__(self, sock, log=None):
        self.sock = sock
        self.rbuf = bytearray()
        self.packet_size = 4096
        self.attention_pending = False
        self.log = log or (lambda *a: None)
        self.sent_bytes = 0
        self.on_partial = None  # called once per message after a first packet that is not its last
        self.partial_packets = 1  # ... or after this many packets, none of them its last

    # -- input -------------------------------------------------------------

    def _fill(self, need, timeout=None):
        while len(self.rbuf) < need:
            if timeout is not None:
                r, _, _ = select.select([self.sock], [], [], timeout)
                if not r:
                    return False
            self.rbuf += self._recv()
        return True

    def _recv(self):
        """What has arrived (blocking for some); Closed once the client has gone."""
        try:
            data = self.sock.recv(65536)
        except (ConnectionError, OSError):
            raise Closed()
        if not data:
            raise Closed()
        return data

    def read_packet(self):
        self._fill(8)
        ptype, status, length = struct.unpack('>BBH', self.rbuf[:4])
        if length < 8:
            raise Closed()
        self._fill(length)
        payload = bytes(self.rbuf[8:length])
        del self.rbuf[:length]
        return ptype, status, payload

    def read_message(self):
        """Reads packets up to end of message. An attention outside a request
        comes back as its own message."""
        parts = []
        ignore = False
        while True:
            ptype, status, payload = self.read_packet()
            if ptype == wire.PKT_ATTENTION and not parts:
                return Message(ptype, payload)
            if ptype == wire.PKT_ATTENTION:
                # Attention in the middle of a request: the request is void.
                return Message(ptype, b'')
            parts.append(payload)
            if status & wire.STATUS_IGNORE:
                ignore = True
            if status & wire.STATUS_EOM:
                return Message(ptype, b''.join(parts), ignore, len(parts))
            if len(parts) == self.partial_packets and self.on_partial is not None:
                self.on_partial()

    def ignore_input(self):
        """A server that has stopped answering: reads and drops whatever
        arrives until the client goes away (raises Closed)."""
        while True:
            self._recv()

    def poll_attention(self):
        """Non-blocking look for an attention packet in the input."""
        if self.attention_pending:
            return True
        try:
            r, _, _ = select.select([self.sock], [], [], 0)
            if r:
                data = self.sock.recv(65536)
                if not data:
                    raise Closed()
                self.rbuf += data
        except (ConnectionError, OSError):
            raise Closed()
        # Scan whole packets for type 6.
        pos = 0
        while pos + 8 <= len(self.rbuf):
            ptype, _, length = struct.unpack('>BBH', self.rbuf[pos:pos + 4])
            if ptype == wire.PKT_ATTENTION:
                del self.rbuf[pos:pos + max(length, 8)]
                self.attention_pending = True
                return True
            if length < 8:
                break
            pos += length
        return False

    def wait(self, seconds):
        """Sleeps, waking early when an attention arrives."""
        import time
        end = time.monotonic() + seconds
        while True:
            if self.poll_attention():
                raise Attention()
            left = end - time.monotonic()
            if left <= 0:
                return
            try:
                select.select([self.sock], [], [], min(left, 0.05))
            except OSError:
                raise Closed()

    # -- output ------------------------------------------------------------

    def send(self, data):
        try:
            self.sock.sendall(data)
            self.sent_bytes += len(data)
        except (ConnectionError, OSError):
            raise Closed()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class ReplyStream:
    """Sends a reply as it is produced: full packets go out as soon as they
    are complete, and the last packet carries end of message. Between tokens
    the stream checks for an attention so a long reply can be cut short."""

    def __init__(self, conn, writer, packet_size):
        self.conn = conn
        self.w = writer
        self.packet_size = packet_size
        self.number = 1
        self.finished = False

    def pump(self, check_attention=True):
        room = self.packet_size - 8
        buf = self.w.buf
        while len(buf) > room:
            chunk = bytes(buf[:room])
            del buf[:room]
            self.conn.send(wire.packet_header(wire.PKT_REPLY, 0, len(chunk) + 8, self.number) + chunk)
            self.number += 1
        if check_attention and self.conn.poll_attention():
            raise Attention()

    def finish(self):
        if self.finished:
            return
        self.pump(check_attention=False)
        chunk = bytes(self.w.buf)
        self.w.buf.clear()
        self.conn.send(wire.packet_header(wire.PKT_REPLY, wire.STATUS_EOM, len(chunk) + 8, self.number) + chunk)
        self.finished = True
