"""HTTP/1.1 on the wire, as the local servers read it: buffered reading from
a socket and one reader of request heads, shared by the recorder
(support.py), the hostile server (hostile.py) and the proxies (proxies.py).
Python 3 standard library only."""

from dataclasses import dataclass

HEAD_LIMIT = 1 << 20  # a request head longer than this is not the probe's


def header(headers, name):
    """The value of the first field named `name` (case-insensitive) in a list
    of (name, value) pairs, or None."""
    name = name.lower()
    for k, v in headers:
        if k.lower() == name:
            return v
    return None


class HeaderFields:
    """Lookup in a `headers` list of (name, value) pairs."""

    def header(self, name):
        """The value of the first field named `name` (case-insensitive), or None."""
        return header(self.headers, name)

    def header_names(self):
        return [k.lower() for k, _ in self.headers]


class Stream:
    """Buffered reading from a socket, keeping what was read ahead. Reads
    raise EOFError when the peer closes first."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def read_until(self, delim, limit=HEAD_LIMIT):
        """Everything up to and including `delim`; ValueError past `limit` bytes."""
        while delim not in self.buf:
            if limit is not None and len(self.buf) > limit:
                raise ValueError("head too long")
            self._fill()
        i = self.buf.index(delim) + len(delim)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def take_buffered(self):
        out, self.buf = self.buf, b""
        return out


def parse_head(head):
    """A message head (bytes, with or without its blank line) -> (first line,
    [(name, value)]): names as sent, values without surrounding white space,
    empty lines skipped."""
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        k, _, v = line.partition(":")
        headers.append((k, v.strip()))
    return lines[0], headers


@dataclass
class RequestHead(HeaderFields):
    raw: bytes           # request line and fields up to and including the blank line
    request_line: str
    method: str          # "" when the request line has no words
    target: str          # "" when the request line has no second word
    headers: list        # [(name, value)] in arrival order, names as sent

    @property
    def content_length(self):
        """The first Content-Length field as a number (0 when absent or
        empty); ValueError when it is not a number."""
        value = self.header("Content-Length")
        return int(value) if value else 0


def read_request_head(stream, limit=HEAD_LIMIT, text_only=False):
    """The next request head from `stream`, or None when the peer closed
    before a whole head arrived, when the head grows past `limit` bytes, or
    (with `text_only`) when its first byte is not a letter, as in a TLS hello."""
    try:
        while b"\r\n\r\n" not in stream.buf:
            if text_only and stream.buf[:1] and not stream.buf[:1].isalpha():
                return None
            if limit is not None and len(stream.buf) > limit:
                return None
            stream._fill()
    except EOFError:
        return None
    raw = stream.read_until(b"\r\n\r\n", None)
    first, headers = parse_head(raw)
    method, target = (first.split(" ") + ["", ""])[:2]
    return RequestHead(raw, first, method, target, headers)


def read_request(stream, limit=HEAD_LIMIT, text_only=False):
    """The next request as (RequestHead, body), its body read by its
    Content-Length; None when the peer closed first or the head is refused
    (see read_request_head)."""
    head = read_request_head(stream, limit, text_only)
    if head is None:
        return None
    try:
        return head, stream.read_exact(head.content_length)
    except EOFError:
        return None
