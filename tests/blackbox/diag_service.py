"""A remote diagnostics service for the black-box tests, written from the wire format: HTTP/1.0
POSTs whose "DiagAction:" header line names the exchange (SecurityInit, StartSession, GetConfig,
Poll, WriteCmdAck, UploadData, GetFileList, UploadFile).

The service keeps the controller's public key from the SecurityInit body (an `RSAKeyValue`
document) and answers with its own; from then on every request must carry "CallAuthorization:"
with the fixed default token and a "Signature:" that verifies under the controller's key
(PKCS #1 v1.5 with the SHA-1 DigestInfo over the token's 20 bytes, python3-cryptography).
Whatever does not is listed in `errors`. With its key handed out, the service signs every reply
over that same token ("Signature:" with its own key); `reply_faults` (action -> a list of
SIGNATURE_FAULTS, one per coming reply of that action, or a Poll entry's "fault") makes replies
the controller must refuse: unsigned, one byte of the signature changed at either end or its
bytes spelt another way, or the signature of another token.

Every request is recorded (`Request`: the action, the request line, the header lines in the
order they came, the body as received and inflated with zlib when it came deflated). Poll
replies are scripted: each entry of `polls` answers one Poll with header lines (ChangeFlag, flv,
PollInterval, ...) and a body, or is a fault: "404", "short" (a body cut short of its
Content-Length), "long" (a body larger than the controller's reply area), "silent" (no answer
until the controller gives up). An entry may also hold "wait", an event the reply waits for
(at most 60 s). Without an entry a Poll gets `idle_headers` and no body.
GetFileList replies come from `file_lists` in the same way (a body text each).

The service binds where its creator says; the tests make it inside a network namespace of
their own (see netns.NamespacePair.call), on port 80, where the controller sends.
"""
import base64
import http.client
import http.server
import io
import queue
import select
import socket
import threading
import time
import xml.etree.ElementTree as ET
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils

from autoupdate_service import flip_byte, public_key_xml, respell, sign_token

DEFAULT_TOKEN = "Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0="
REPLY_AREA = 20000  # the controller's reply body area
SIGNATURE_FAULTS = ("unsigned", "sig_first", "sig_last", "sig_respelt", "other_token")
SIGNED_ACTIONS = ("StartSession", "GetConfig", "Poll", "WriteCmdAck", "UploadData", "GetFileList",
                  "UploadFile")


def poll_reply(change_flag=None, flv=None, poll_interval=None, body=b"", extra=()):
    """A scripted Poll reply: header lines in this order, then the body."""
    headers = []
    if change_flag is not None:
        headers.append(("ChangeFlag", str(change_flag)))
    if flv is not None:
        headers.append(("flv", str(flv)))
    if poll_interval is not None:
        headers.append(("PollInterval", str(poll_interval)))
    headers += list(extra)
    return {"headers": headers, "body": body.encode() if isinstance(body, str) else body}


def schedule(commands, upload_interval=None):
    """A PollResponseDataset holding the commands: ("R", attributes) for RCMDS, ("W", attributes)
    for WCMDS, attributes as a list of (name, value)."""
    head = "<PollResponseDataset"
    if upload_interval is not None:
        head += ' Upload_Interval_Seconds="%d"' % upload_interval
    out = [head + ">"]
    for kind, attributes in commands:
        out.append("<%s %s/>" % ("RCMDS" if kind == "R" else "WCMDS",
                                 " ".join('%s="%s"' % (n, v) for n, v in attributes)))
    out.append("</PollResponseDataset>")
    return "\r\n".join(out)


class Request:
    """One request as it came: `action`, `request_line` (without its line end), `lines` (the
    header lines without line ends, in order), `line_ends` (every line ended with CR LF),
    `headers` (name -> value of the first line of each name), `raw` (the body bytes) and `body`
    (inflated when "Content-Encoding: deflate" came, else `raw`; None when it does not inflate),
    `at` (host monotonic time)."""

    def __init__(self, request_line, lines, line_ends, raw):
        self.request_line = request_line
        self.lines = lines
        self.line_ends = line_ends
        self.headers = {}
        for line in lines:
            name, _, value = line.partition(":")
            self.headers.setdefault(name, value[1:] if value.startswith(" ") else value)
        self.action = self.headers.get("DiagAction", "")
        self.raw = raw
        self.body = raw
        if self.headers.get("Content-Encoding") == "deflate":
            try:
                self.body = zlib.decompress(raw)
            except zlib.error:
                self.body = None
        self.at = time.monotonic()

    def names(self):
        return [line.partition(":")[0] for line in self.lines]

    def __repr__(self):
        return "<%s %r %r>" % (self.action, self.lines, self.raw[:80])


def verify(key, token, signature):
    """True when the base64 signature is the key's PKCS #1 v1.5 SHA-1 signature of the token's
    bytes (the token itself stands in for the digest)."""
    try:
        key.verify(base64.b64decode(signature, validate=True), base64.b64decode(token, validate=True),
                   padding.PKCS1v15(), utils.Prehashed(hashes.SHA1()))
        return True
    except Exception:  # noqa: BLE001 - any failure is a refusal
        return False


def public_key_from_xml(text):
    """The RSA public key of an "<RSAKeyValue><Modulus>..</Modulus><Exponent>..</Exponent>
    </RSAKeyValue>" text, or None when it is not one."""
    try:
        root = ET.fromstring(text)
        n = int.from_bytes(base64.b64decode(root.find("Modulus").text, validate=True), "big")
        e = int.from_bytes(base64.b64decode(root.find("Exponent").text, validate=True), "big")
        if root.tag != "RSAKeyValue" or n == 0 or e == 0:
            return None
        return rsa.RSAPublicNumbers(e, n).public_key()
    except Exception:  # noqa: BLE001
        return None


class DiagService:
    """The service. `make_server` is called with the handler class and must return a bound
    http.server.ThreadingHTTPServer (the test makes it inside its namespace; a held reply must not
    hold the others up); without it the service binds 127.0.0.1 on a free port (for trying the
    service itself)."""

    def __init__(self, make_server=None, security=True, polls=(), file_lists=()):
        self.security = security
        self.records = []
        self.requests = queue.Queue()
        self.errors = []
        self.polls = list(polls)
        self.file_lists = list(file_lists)
        self.idle_headers = []
        self.reply_faults = {}
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.signature = sign_token(self.key, DEFAULT_TOKEN)
        self.controller_key = None
        self.lock = threading.Lock()
        self._stop = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def handle_one_request(self):
                # The header lines are read here as they came (order, spelling, line ends);
                # http.server's own parser would fold them into a mapping.
                self.raw_requestline = self.rfile.readline(65537)
                if not self.raw_requestline:
                    self.close_connection = True
                    return
                lines, ends = [], self.raw_requestline.endswith(b"\r\n")
                while True:
                    line = self.rfile.readline(65537)
                    if line in (b"\r\n", b"\n", b""):
                        ends = ends and line == b"\r\n"
                        break
                    ends = ends and line.endswith(b"\r\n")
                    lines.append(line.rstrip(b"\r\n").decode("latin-1"))
                self.command, self.request_version = "POST", "HTTP/1.0"
                self.requestline = self.raw_requestline.rstrip(b"\r\n").decode("latin-1")
                self.path = self.requestline.split(" ")[1] if " " in self.requestline else ""
                self.headers = http.client.parse_headers(io.BytesIO(
                    b"".join(line.encode("latin-1") + b"\r\n" for line in lines) + b"\r\n"))
                try:
                    length = int(self.headers.get("Content-Length", "0"))
                except ValueError:
                    length = 0
                raw = self.rfile.read(length) if length > 0 else b""
                request = Request(self.requestline, lines, ends, raw)
                self.close_connection = True
                try:
                    service._handle(self, request)
                    self.wfile.flush()
                except OSError:
                    pass  # the controller gave up on the exchange before the reply went out

        self.server = (make_server(Handler) if make_server else
                       http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler))
        self.server.daemon_threads = True
        self.address = self.server.server_address
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self.server.shutdown()
        self.server.server_close()

    def public_key_xml(self):
        return public_key_xml(self.key)

    # --- Waiting for requests --------------------------------------------------------------------

    def next_request(self, action=None, timeout=120):
        """The next request (of that action: others before it are passed over)."""
        while True:
            got = self.requests.get(timeout=timeout)
            if action is None or got.action == action:
                return got

    def wait(self, action, count=1, timeout=120):
        """The count-th request of that action, once it has come."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.of(action)
            if len(got) >= count:
                return got[count - 1]
            if time.monotonic() > deadline:
                raise AssertionError("no %s #%d came; the requests: %r" % (action, count, self.records))
            time.sleep(0.02)

    def of(self, action):
        with self.lock:
            return [r for r in self.records if r.action == action]

    # --- Replies -------------------------------------------------------------------------------

    def _check_signature(self, request):
        if not self.security or self.controller_key is None or request.action not in SIGNED_ACTIONS:
            return
        token, signature = request.headers.get("CallAuthorization"), request.headers.get("Signature")
        if token != DEFAULT_TOKEN:
            self.errors.append("%s: token %r" % (request.action, token))
        elif not verify(self.controller_key, token, signature or ""):
            self.errors.append("%s: signature %r does not verify" % (request.action, signature))

    def _handle(self, h, request):
        with self.lock:
            self.records.append(request)
        self.requests.put(request)
        action = request.action
        if action == "SecurityInit":
            key = public_key_from_xml(request.raw)
            if key is None:
                self.errors.append("SecurityInit body %r" % request.raw[:200])
            else:
                self.controller_key = key
            self._send(h, [], self.public_key_xml().encode() if self.security else b"")
            return
        self._check_signature(request)
        with self.lock:
            faults = self.reply_faults.get(action)
            h.signature_fault = faults.pop(0) if faults else None
        if action == "Poll":
            with self.lock:
                entry = self.polls.pop(0) if self.polls else None
            if entry is None:
                self._send(h, list(self.idle_headers), b"")
            elif entry == "404":
                self._send(h, [], b"", status=404)
            elif entry == "short":
                body = schedule([("R", [("CLID", 9), ("HT", 16), ("CMDID", 3), ("RT", 32)])]).encode()
                self._send(h, [("ChangeFlag", "77")], body, cut=len(body) // 2)
            elif entry == "long":
                body = (schedule([("R", [("CLID", 9), ("HT", 16), ("CMDID", 3), ("RT", 32)])]) +
                        "\r\n<!--" + "x" * (REPLY_AREA + 3000) + "-->").encode()
                self._send(h, [("ChangeFlag", "78")], body)
            elif entry == "silent":
                self._hold(h)
            else:
                if "wait" in entry:
                    entry["wait"].wait(60)
                h.signature_fault = entry.get("fault", h.signature_fault)
                self._send(h, entry["headers"], entry["body"])
        elif action == "GetFileList":
            with self.lock:
                body = self.file_lists.pop(0) if self.file_lists else "<FileList/>"
            self._send(h, [], body.encode() if isinstance(body, str) else body)
        elif action in SIGNED_ACTIONS:
            self._send(h, [], b"")
        else:
            self.errors.append("unknown action %r" % action)
            self._send(h, [], b"", status=500)

    def _hold(self, h):
        """No answer: wait until the controller closes the connection (or the service ends)."""
        sock = h.connection
        while not self._stop.is_set():
            ready, _, _ = select.select([sock], [], [], 0.2)
            if ready:
                try:
                    if not sock.recv(4096):
                        return
                except OSError:
                    return

    def _reply_signature(self, fault):
        """The Signature line's value for a reply (None: no line)."""
        if not self.security or fault == "unsigned":
            return None
        return {
            None: lambda: self.signature,
            "sig_first": lambda: flip_byte(self.signature, 0),
            "sig_last": lambda: flip_byte(self.signature, -1),
            "sig_respelt": lambda: respell(self.signature),
            "other_token": lambda: sign_token(self.key, base64.b64encode(b"another token, 20 b.").decode()),
        }[fault]()

    def _send(self, h, headers, body, status=200, cut=None):
        h.send_response_only(status)
        for name, value in headers:
            h.send_header(name, value)
        signature = self._reply_signature(getattr(h, "signature_fault", None))
        if signature is not None:
            h.send_header("Signature", signature)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body if cut is None else body[:cut])
        h.wfile.flush()
        if cut is not None:
            h.connection.shutdown(socket.SHUT_WR)
