"""A firmware update service for the black-box tests, written from the wire format: HTTP/1.0
POSTs on loopback whose "Action:" header names the operation (SecurityInit, Poll,
GetFileChunk), answered with a fresh call-authorization token signed with the service's own key.

The service keeps the controller's public key from SecurityInit and checks every later
"Signature:" against the token it issued last (PKCS #1 v1.5 over the token's 20 bytes with the
SHA-1 DigestInfo, python3-cryptography). It offers one image, served in chunks whose MD5
(hashlib, base64) goes in "ChunkHash:". Faults are switches the test sets between requests;
`REPLY_FAULTS` name replies the controller must refuse (unsigned, one byte of the token or the
signature changed, an old token played back), which issue no token.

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


ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def sign_token(key, token):
    """The base64 PKCS #1 v1.5 signature of a base64 token's bytes (they stand for a SHA-1
    digest)."""
    return base64.b64encode(key.sign(base64.b64decode(token), padding.PKCS1v15(),
                                     utils.Prehashed(hashes.SHA1()))).decode()


def flip_byte(text, at):
    """The base64 text with one bit of its decoded byte at `at` (-1: the last) flipped."""
    data = bytearray(base64.b64decode(text))
    data[at] ^= 0x01
    return base64.b64encode(bytes(data)).decode()


def respell(text):
    """The same bytes spelt another way: an unused low bit of the last character set."""
    stripped = text.rstrip("=")
    assert stripped != text, "a text without padding has one spelling only"
    return stripped[:-1] + ALPHABET[ALPHABET.index(stripped[-1]) ^ 1] + text[len(stripped):]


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


# Replies the controller must refuse once it knows the service's key, by what is wrong with them:
# no Signature line; one byte of the token or of the signature changed at either end (of its
# bytes, or its text's last character), or the same bytes spelt another way; the token the
# request carried (with or without the CallAuthorization line), the first one of this run, or
# every controller's default token, each with its genuine signature.
REPLY_FAULTS = ("unsigned", "token_first", "token_last", "token_end", "token_respelt", "sig_first", "sig_last",
                "sig_end", "sig_respelt", "echo", "no_token", "replay", "default")
DEFAULT_TOKEN = "Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0="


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
        # another key), one of REPLY_FAULTS (the offer in a reply to refuse), "none" (nothing on
        # offer), or a dict: "image" and "fh" of the offer (a wrong fh, another image),
        # "cut_short" and "bad_hash" for its chunks, "chunks" (REPLY_FAULTS for its coming chunk
        # replies, one each). Without an entry: the image offered unless `offering` is False.
        self.poll_faults = []
        self.offering = True
        # Whether a controller that runs the offered image is offered it all the same.
        self.offer_running = False
        # SecurityInit requests from this count on are held (no answer) until the event is set.
        self.hold_security_init = (None, threading.Event())
        self.security_inits = 0
        self.chunk_faults = []
        # The (token, signature) pairs issued and not refused, in order.
        self.issued = []
        self.serving = image
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.lock = threading.Lock()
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
        self.hold_security_init[1].set()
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
        return self.token, sign_token(key or self.key, self.token)

    def _forge(self, fault, previous, token, signature):
        """The (token, signature) of a reply to refuse; None leaves a line out."""
        forged = {
            "unsigned": lambda: (token, None),
            "token_first": lambda: (flip_byte(token, 0), signature),
            "token_last": lambda: (flip_byte(token, -1), signature),
            "token_end": lambda: (token[:-1] + "A", signature),
            "token_respelt": lambda: (respell(token), signature),
            "sig_first": lambda: (token, flip_byte(signature, 0)),
            "sig_last": lambda: (token, flip_byte(signature, -1)),
            "sig_end": lambda: (token, signature[:-1] + "A"),
            "sig_respelt": lambda: (token, respell(signature)),
            "echo": lambda: (previous, sign_token(self.key, previous)),
            "no_token": lambda: (None, sign_token(self.key, previous)),
            "replay": lambda: self.issued[0],
            "default": lambda: (DEFAULT_TOKEN, sign_token(self.key, DEFAULT_TOKEN)),
        }[fault]()
        assert forged != (token, signature)
        return forged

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
            with self.lock:
                self.security_inits += 1
                hold_from, release = self.hold_security_init
            if hold_from is not None and self.security_inits >= hold_from:
                release.wait(120)
                return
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
            # A controller that runs the offered image is offered nothing more (unless the test
            # says otherwise).
            current = ('fh="%s"' % b64md5(self.image)).encode() in body and not self.offer_running
            fault = self.poll_faults.pop(0) if self.poll_faults and not current else None
            self.chunk_faults = []
            if fault == "500":
                h.send_response(500)
                h.send_header("Content-Length", "0")
                h.end_headers()
                return
            if fault == "badsig":
                self._send(h, [], self.offer().encode(), key=self.other_key)
                return
            if fault in REPLY_FAULTS:
                self._send(h, [], self.offer().encode(), fault=fault)
                return
            nothing = b'<Rsp><clt nm="Poll Interval" val="1"/></Rsp>\n'
            if isinstance(fault, dict):
                self.serving = fault.get("image", self.image)
                self.cut_short = set(fault.get("cut_short", ()))
                self.bad_hash = dict(fault.get("bad_hash", {}))
                self.chunk_faults = list(fault.get("chunks", ()))
                reply = self.offer(self.serving, fault.get("fh")).encode()
            else:
                self.serving = self.image
                reply = nothing if current or fault == "none" or (fault is None and not self.offering) else \
                    self.offer().encode()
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
            if self.chunk_faults:
                self._send(h, extra, reply, fault=self.chunk_faults.pop(0))
                return
        else:
            self.errors.append("unknown action %r" % action)
            h.send_response(500)
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        self._send(h, extra, reply)

    def _send(self, h, extra, reply, cut=None, key=None, fault=None):
        previous = self.token
        token, signature = self._new_token(key)
        if fault is not None:
            token, signature = self._forge(fault, previous, token, signature)
        if cut is not None or key is not None or fault is not None:
            # A reply that never arrives whole, or that the client must refuse, issues no token:
            # the client keeps the one before.
            self.token = previous
        else:
            self.issued.append((token, signature))
        h.send_response(200)
        if token is not None:
            h.send_header("CallAuthorization", token)
        if signature is not None:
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
