"""Reply assembly for SQL mode: DONE tokens are held back one step so the
last one of a reply can go out without the MORE bit."""

from . import wire


class Out:
    def __init__(self, stream):
        self.stream = stream
        self.w = stream.w
        self.pending = None
        self.rows_since_poll = 0

    def flush(self, more=True):
        if self.pending:
            tok, status, cmd, count = self.pending
            if more:
                status |= wire.DONE_MORE
            self.w.done(status, cmd, count, tok)
            self.pending = None

    def token(self):
        """Call before writing any token other than a DONE."""
        self.flush(True)
        return self.w

    def done(self, status=0, cmd=0, count=0, tok=wire.TOK_DONE):
        self.flush(True)
        self.pending = (tok, status, cmd, count)
        self.stream.pump()

    def row_written(self):
        self.rows_since_poll += 1
        if self.rows_since_poll >= 32 or len(self.w.buf) >= self.stream.packet_size:
            self.rows_since_poll = 0
            self.stream.pump()

    def message(self, number, text, severity=16, state=1, proc='', line=1, server=''):
        self.token().message(number, text, severity, state, server, proc, line)

    def finish(self):
        if self.pending:
            self.flush(False)
        else:
            self.w.done(0)
