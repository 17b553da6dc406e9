"""A firmware update service for the black-box tests, written from the wire format: HTTP/1.0
POSTs on loopback whose "Action:" header names the operation (SecurityInit, Poll,
GetFileChunk), answered with a fresh call-authorization token signed with the service's own key.

The service keeps the controller's public key from SecurityInit and checks every later
"Signature:" against the token it issued last (PKCS #1 v1.5 over the token's 20 bytes with the
SHA-1 DigestInfo, python3-cryptography). It offers one image, served in chunks whose MD5
(hashlib, base64) goes in "ChunkHash:". Faults are switches the test sets between requests.

Also here: a small 32-bit big-endian ELF executable with a revision section, made with struct.
"""
import base64
import hashlib
import http.server
import os
import queue
import re
import socket
import struct
import threading

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils


def b64md5(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()


def b64int(value, length=None):
    length = length or max(1, (value.bit_length() + 7) // 8)
    return base64.b64encode(value.to_bytes(length, "big")).decode()


def public_key_xml(key):
    """The RSAKeyValue text of a 1024-bit private key's public half, as the services send it."""
    numbers = key.public_key().public_numbers()
    return "<RSAKeyValue><Modulus>%s</Modulus><Exponent>%s</Exponent></RSAKeyValue>" % (
        b64int(numbers.n, 128), b64int(numbers.e))


def make_elf(revision=b"Gen II Firmware, REV 3.12", code_size=30000, seed=1):
    """A big-endian 32-bit PowerPC executable: a code section, the revision section (left out
    when revision is None) and the section-name table."""
    names = b"\0.text\0.shstrtab\0" + (b".fyn_rev_id\0" if revision is not None else b"")
    code = bytes((i * 7 + seed) % 251 for i in range(code_size))
    sections = [(0, 0, 0, 0, 0)]  # (name offset, type, flags, data offset, size)
    body = b""
    data_start = 52
    sections.append((1, 1, 6, data_start, len(code)))
    body += code
    if revision is not None:
        text = revision + b"\0"
        sections.append((names.index(b".fyn_rev_id"), 1, 2, data_start + len(body), len(text)))
        body += text
    sections.append((names.index(b".shstrtab"), 3, 0, data_start + len(body), len(names)))
    body += names
    body += b"\0" * (-len(body) % 4)
    table = data_start + len(body)
    ident = b"\x7fELF" + bytes([1, 2, 1]) + b"\0" * 9
    header = ident + struct.pack(">HHIIIIIHHHHHH", 2, 20, 1, 0x10000, 0, table, 0, 52, 0, 0, 40,
                                 len(sections), len(sections) - 1)
    out = header + body
    for name, kind, flags, offset, size in sections:
        out += struct.pack(">IIIIIIIIII", name, kind, flags, 0, offset, size, 0, 0, 1, 0)
    return out


class UpdateService:
    """The service on 127.0.0.1 and a free port. requests: a queue of (action, headers, body)."""

    def __init__(self, image, chunk=12000, window="2:00:00 PM", duration=7200, date="1/1/2026"):
        self.image = image
        self.chunk = chunk
        self.window = window
        self.duration = duration
        self.date = date
        self.name = "RW7305916.EXE"
        self.file_id = 42
        self.requests = queue.Queue()
        self.errors = []
        # Fault switches.
        self.bad_hash = {}         # ReceivedBytes -> how many more chunks at it get a wrong hash
        self.cut_short = set()     # ReceivedBytes whose next chunk reply is cut short (once)
        self.hold_at = None        # ReceivedBytes at which chunk requests get no answer
        self.held = threading.Event()
        # One entry per coming Poll: "500" (a server error), "badsig" (the reply signed with
        # another key), or a dict: "image" and "fh" of the offer (a wrong fh, another image),
        # "cut_short" and "bad_hash" for its chunks. Without an entry: the image offered.
        self.poll_faults = []
        self.serving = image
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.other_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.controller_key = None
        self.token = None
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                service._handle(self, body)

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d/httphandler/service.ashx" % self.port
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self.held.set()
        self.server.shutdown()
        self.server.server_close()

    def public_key_xml(self):
        return public_key_xml(self.key)

    def offer(self, image=None, fh=None):
        image = self.image if image is None else image
        return ('<Rsp><clt nm="Poll Interval" val="1"/>'
                '<fdt an="Zentrion" fn="%s" fs="%d" fh="%s" fid="%d"/>'
                '<utt an="Zentrion" avid="1" ust="%s %s" ud="%d"/></Rsp>\n'
                % (self.name, len(image), fh or b64md5(image), self.file_id, self.date, self.window,
                   self.duration))

    # --- Signatures ---------------------------------------------------------------------------

    def _new_token(self, key=None):
        self.token = base64.b64encode(os.urandom(20)).decode()
        signature = (key or self.key).sign(base64.b64decode(self.token), padding.PKCS1v15(),
                                  utils.Prehashed(hashes.SHA1()))
        return self.token, base64.b64encode(signature).decode()

    def _check_signature(self, headers, action):
        if self.controller_key is None:
            return
        token, signature = headers.get("CallAuthorization"), headers.get("Signature")
        if token != self.token:
            self.errors.append("%s: token %r, issued %r" % (action, token, self.token))
            return
        try:
            self.controller_key.verify(base64.b64decode(signature), base64.b64decode(token), padding.PKCS1v15(),
                                       utils.Prehashed(hashes.SHA1()))
        except Exception as e:  # noqa: BLE001 - any failure is a finding
            self.errors.append("%s: signature does not verify (%r)" % (action, e))

    # --- Replies ------------------------------------------------------------------------------

    def _handle(self, h, body):
        action = h.headers.get("Action", "")
        headers = {k: v for k, v in h.headers.items()}
        self.requests.put((action, headers, body))
        extra, reply = [], b""
        if action == "SecurityInit":
            m = re.fullmatch(rb"<RSAKeyValue><Modulus>([A-Za-z0-9+/=]+)</Modulus>"
                             rb"<Exponent>([A-Za-z0-9+/=]+)</Exponent></RSAKeyValue>", body)
            if m is None:
                self.errors.append("SecurityInit body %r" % body)
            else:
                n = int.from_bytes(base64.b64decode(m.group(1)), "big")
                e = int.from_bytes(base64.b64decode(m.group(2)), "big")
                self.controller_key = rsa.RSAPublicNumbers(e, n).public_key()
            reply = self.public_key_xml().encode()
        elif action == "Poll":
            self._check_signature(headers, action)
            # A controller that runs the offered image is offered nothing more.
            current = ('fh="%s"' % b64md5(self.image)).encode() in body
            fault = self.poll_faults.pop(0) if self.poll_faults and not current else None
            if fault == "500":
                h.send_response(500)
                h.send_header("Content-Length", "0")
                h.end_headers()
                return
            if fault == "badsig":
                self._send(h, [], self.offer().encode(), key=self.other_key)
                return
            if isinstance(fault, dict):
                self.serving = fault.get("image", self.image)
                self.cut_short = set(fault.get("cut_short", ()))
                self.bad_hash = dict(fault.get("bad_hash", {}))
                reply = self.offer(self.serving, fault.get("fh")).encode()
            else:
                self.serving = self.image
                reply = (b'<Rsp><clt nm="Poll Interval" val="1"/></Rsp>\n' if current else self.offer().encode())
        elif action == "GetFileChunk":
            self._check_signature(headers, action)
            received = int(headers.get("ReceivedBytes", "-1"))
            if headers.get("FileId") != str(self.file_id):
                self.errors.append("GetFileChunk FileId %r" % headers.get("FileId"))
            if received == self.hold_at:
                # No answer: the test ends the controller meanwhile.
                self.held.wait(120)
                return
            reply = self.serving[received:received + self.chunk]
            chunk_hash = b64md5(reply)
            if self.bad_hash.get(received, 0) > 0:
                self.bad_hash[received] -= 1
                chunk_hash = b64md5(reply + b"x")
            extra = [("ChunkHash", chunk_hash),
                     ("PercentCompleted", str(100 * (received + len(reply)) // len(self.image)))]
            if received in self.cut_short:
                self.cut_short.discard(received)
                self._send(h, extra, reply, cut=len(reply) // 2)
                return
        else:
            self.errors.append("unknown action %r" % action)
            h.send_response(500)
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        self._send(h, extra, reply)

    def _send(self, h, extra, reply, cut=None, key=None):
        previous = self.token
        token, signature = self._new_token(key)
        if cut is not None or key is not None:
            # A reply that never arrives whole, or that the client must refuse, issues no token:
            # the client keeps the one before.
            self.token = previous
        h.send_response(200)
        h.send_header("CallAuthorization", token)
        h.send_header("Signature", signature)
        for name, value in extra:
            h.send_header(name, value)
        h.send_header("Content-Length", str(len(reply)))
        h.end_headers()
        h.wfile.write(reply if cut is None else reply[:cut])
        h.wfile.flush()
        if cut is not None:
            h.connection.shutdown(socket.SHUT_WR)

    def chunks_until_poll(self, timeout=120):
        """The ReceivedBytes of the chunk requests before the next Poll (which is taken too)."""
        asked = []
        while True:
            action, headers, _ = self.requests.get(timeout=timeout)
            if action == "Poll":
                return asked
            if action == "GetFileChunk":
                asked.append(int(headers["ReceivedBytes"]))

    def next_request(self, action, timeout=120):
        """The next request of that action (others before it are passed over)."""
        while True:
            got = self.requests.get(timeout=timeout)
            if got[0] == action:
                return got
