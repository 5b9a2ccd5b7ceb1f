"""Named-instance lookup responder (the browser service on UDP 1434).
Bind it to a 127.0.0.x address of its own so parallel tests do not meet."""

import socket
import struct
import threading


class InstanceResponder:
    """instances: 'NAME' or 'NAME:PORT' entries; mode 'normal', 'silent'
    (never answers) or 'no-tcp' (records without a tcp entry); delay: seconds
    between a request and its answer."""

    def __init__(self, address, instances, tcp_port, mode='normal', port=1434, server_name='MARLEMU',
                 version='15.0.2000.5', delay=0.0):
        self.address = address
        self.delay = delay
        self.port = port
        self.mode = mode
        self.server_name = server_name
        self.version = version
        self.records = []
        for entry in instances or ['MSSQLSERVER']:
            name, _, p = entry.partition(':')
            self.records.append((name, int(p) if p else tcp_port))
        self.sock = None
        self.thread = None

    def record(self, name, tcp):
        text = 'ServerName;%s;InstanceName;%s;IsClustered;No;Version;%s;' % (self.server_name, name, self.version)
        if self.mode == 'no-tcp':
            text += 'np;\\\\%s\\pipe\\MSSQL$%s\\sql\\query;;' % (self.server_name, name)
        else:
            text += 'tcp;%d;;' % tcp
        return text

    def answer(self, request):
        if self.mode == 'silent' or not request:
            return None
        if request[0] in (2, 3):
            body = ''.join(self.record(n, p) for n, p in self.records)
        elif request[0] == 4:
            want = request[1:].split(b'\0')[0].decode('latin-1')
            match = [(n, p) for n, p in self.records if n.lower() == want.lower()]
            if not match:
                return None
            body = self.record(*match[0])
        else:
            return None
        data = body.encode('latin-1')
        return struct.pack('<BH', 5, len(data)) + data

    def start(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, self.port))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return self.port

    def serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            reply = self.answer(data)
            if reply is None:
                continue
            if self.delay > 0:
                # Answered later, while other requests are still taken.
                timer = threading.Timer(self.delay, self.send, (reply, peer))
                timer.daemon = True
                timer.start()
            else:
                self.send(reply, peer)

    def send(self, reply, peer):
        try:
            self.sock.sendto(reply, peer)
        except OSError:
            pass

    def stop(self):
        if self.sock:
            self.sock.close()
