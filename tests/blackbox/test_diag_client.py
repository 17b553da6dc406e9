"""The real signfw's remote diagnostics client against the Python diagnostics service, in
virtual time.

The service listens on port 80 on the loopback interface of a network namespace of the test,
where the controller runs (`ip netns exec`); CONFIG.XML's DSC points the controller at it, with
compression level 9, a password holding "/>" in SCRTY and a dynamic-DNS account. The service
hands out its key at SecurityInit, so every later request must be signed (the fixed default
token under the controller's key, checked with python3-cryptography). The polls are scripted: a
schedule with a controller read command and a write command (and an upload interval of 5 s), new
schedules that give the virtual times of the polls through LOG.XML's "WriteCmdAck Success"
entries, two file lists (three fixture files and another element; KEY.XML and a 3 MB file), then
a 404, a body cut short, a body larger than the controller's reply area, a silent service, a
schedule of 1,001 commands, and at last a reset command, after which the controller starts again.

Files on the card are read with mtools, hashes made with hashlib, bodies inflated with zlib and
parsed with xml.etree; the TCP service console shows the file-service lines and
"xum -d ulvo stat". A second short boot points the client at "http://300.1.1.1/x"."""
import base64
import calendar
import hashlib
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import netns  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "unit", "modulelink"))

from test_link_nodes import sign_table  # noqa: E402
from diag_service import DEFAULT_TOKEN, DiagService, poll_reply, schedule, verify  # noqa: E402

CONSOLE_PORT = 3017
URL = "http://127.0.0.1/Diag/Service.mrvx"
PASSWORD = "a/>b"
# The dynamic-DNS account, which the uploads withhold as they withhold SCRTY.
DYNDNS = '<DYNDNS host="sign.example" user="dynuser" pswrd="dyn/>pw" router="OFF"/>\r\n'
DYNDNS_SECRETS = (b"dynuser", b"dyn/&gt;pw", b"dyn/>pw", b"DYNDNS")
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
REASON = netns.unavailable() or ("" if shutil.which("mtype") and shutil.which("mcopy") else "needs mtools")
GUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")
STATUS_END = r"Status Flags: 0x[0-9a-fA-F]+\s"
PREFIX = ["DataCollectorId", "ClientType", "PrivateIP", "SessionName", "CallAuthorization", "Signature"]
# The header lines of each action after its "DiagAction:" line; a [name] may be left out.
AFTER_ACTION = {
    "StartSession": ["Content-Length", "Connection", "Host"],
    "GetConfig": ["Content-Length", "Connection", "Host"],
    "Poll": ["ChangeFlag", "Content-Length", "Connection", "Host", "flv", "ScheduleEntries"],
    "WriteCmdAck": ["Content-Length", "Connection", "Host"],
    "UploadData": ["[Content-Encoding]", "Content-Length", "Connection", "Host", "ScheduleEntries"],
    "GetFileList": ["Connection", "Host", "Hash-Alg", "[Content-Encoding]", "Content-Length"],
    "UploadFile": ["FileName", "FileHash", "Hash-Alg", "Connection", "Host", "[Content-Encoding]",
                   "Content-Length"],
}


def fixture(size, seed):
    """Bytes that deflate poorly (a hash chain)."""
    out, block = bytearray(), hashlib.sha256(b"%d" % seed).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


FILES = {
    "DIAG1.TXT": b"hello",                                      # deflate makes it longer
    "DIAG2.BIN": fixture(40000, 2),                             # several segments
    "DIAG3.XML": b"".join(b'<ENT n="%d" v="line of text"/>\r\n' % i for i in range(9000)),
}
BIG = ("BIG.BIN", 3 * 1024 * 1024)


def write(wcid, cmdid=56):
    """A write command of the controller's values (56 critical temperature, 23 reset)."""
    return ("W", [("WCID", wcid), ("HT", 16), ("GT", 4), ("CMDID", cmdid), ("RT", 9), ("PRMS", 1)])


def mtools(tool, image, *args):
    start = signfw_runner.partition_start(image)
    r = subprocess.run([tool, "-i", "%s@@%d" % (image, start * 512)] + list(args), capture_output=True,
                       env=MTOOLS_ENV)
    if r.returncode != 0:
        raise AssertionError("%s %s: %s" % (tool, args, r.stderr.decode(errors="replace")))
    return r.stdout


def without_credentials(config):
    """CONFIG.XML's bytes with every SCRTY and DYNDNS element taken out (quoted values skipped
    whole)."""
    return re.sub(rb"<(SCRTY|DYNDNS)(?:\"[^\"]*\"|'[^']*'|[^>\"'])*?(?:/>|>.*?</\1>)", b"", config, flags=re.S)


def wait_output(controller, pattern, count, timeout=30):
    """The standard console's output once the pattern has shown count times."""
    deadline = time.monotonic() + timeout
    while len(re.findall(pattern, controller.output.decode(errors="replace"))) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("the console never showed %r %d times:\n%s" % (
                pattern, count, controller.output.decode(errors="replace")[-3000:]))
        try:
            controller.wait_for("\n", count=controller.output.count(b"\n") + 1, timeout=min(left, 0.5))
        except AssertionError:
            if not controller.alive():
                raise
    return controller.output.decode(errors="replace")


def log_entries(image):
    """(seconds, code, text) of LOG.XML's entries, in order."""
    root = ET.fromstring(mtools("mtype", image, "::LOG.XML"))
    return [(int(e.get("sec")), int(e.get("code")), e.get("ds")) for e in root.iter("ENT")]


class Console:
    """The TCP service console, made inside the controller's namespace; everything it shows is
    gathered in `text`."""

    def __init__(self, pair):
        def connect():
            deadline = time.monotonic() + 60
            while True:
                try:
                    return socket.create_connection(("127.0.0.1", CONSOLE_PORT), timeout=5)
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)

        self.sock = pair.call("controller", connect)
        self.sock.settimeout(None)
        self.data = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.sock.sendall(b"\r")
        self.wait_for("Xum>")

    def _read(self):
        while True:
            try:
                piece = self.sock.recv(65536)
            except OSError:
                return
            if not piece:
                return
            with self.lock:
                self.data += piece

    @property
    def text(self):
        with self.lock:
            return self.data.decode("latin-1")

    def wait_for(self, needle, start=0, timeout=60):
        deadline = time.monotonic() + timeout
        while needle not in self.text[start:]:
            if time.monotonic() > deadline:
                raise AssertionError("the console never showed %r:\n%s" % (needle, self.text[-3000:]))
            time.sleep(0.05)
        return self.text

    def command(self, line, until, timeout=60):
        """Types the command and returns what came after it once the pattern `until` showed."""
        start = len(self.text)
        self.sock.sendall(line.encode() + b"\r")
        deadline = time.monotonic() + timeout
        while not re.search(until, self.text[start:]):
            if time.monotonic() > deadline:
                raise AssertionError("the console never showed %r:\n%s" % (until, self.text[-3000:]))
            time.sleep(0.05)
        return self.text[start:]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


@unittest.skipIf(REASON, REASON)
class DiagnosticsRound(unittest.TestCase):
    def setUp(self):
        self.state_dir = signfw_runner.StateDir()
        self.state = self.state_dir.__enter__()
        self.addCleanup(self.state_dir.__exit__, None, None, None)
        # A first short boot formats the card; the fixture files are put on it with mtools.
        pid = os.getpid()
        own = "127.%d.%d.%d" % (5 + (pid >> 16) % 50, (pid >> 8) & 0xFF, pid & 0xFF)  # this process's own
        r = signfw_runner.run(["--state", self.state, "--time", "virtual", "--for", "1", "--card-mb", "32",
                               "--bind", own])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.card = signfw_runner.card_image(self.state)
        with open(os.path.join(self.state, "monitor.env")) as f:
            self.env = dict(line.strip().split("=", 1) for line in f if "=" in line)

    def put(self, name, data):
        path = os.path.join(self.state, "..", name)
        with open(path, "wb") as f:
            f.write(data)
        mtools("mcopy", self.card, "-o", path, "::" + name)
        os.remove(path)

    def boot_in_namespace(self, config, polls, file_lists, extra=(), security=True, console=False,
                          reply_faults=None):
        """The controller in the namespace, then (with console) its TCP service console, then the
        service on port 80 of the namespace's loopback with its scripts (and reply_faults): the
        client's connect attempts before it listens fail and are tried again, so the console sees
        all it prints."""
        pair = netns.NamespacePair().__enter__()
        self.addCleanup(pair.__exit__, None, None, None)
        tfs_image.add_file(self.state, "CONFIG.XML", config.encode(), "p")
        proc = pair.start("controller", [signfw_runner.SIGNFW, "--state", self.state, "--time", "virtual",
                                         "--card-mb", "32"] + list(extra), "signfw.out")
        if console:
            console = Console(pair)
            self.addCleanup(console.close)
        def make_service():
            made = DiagService(lambda handler: http.server.ThreadingHTTPServer(("127.0.0.1", 80), handler),
                               security=security, polls=polls, file_lists=file_lists)
            made.reply_faults.update(reply_faults or {})
            return made

        service = pair.call("controller", make_service)
        self.addCleanup(service.close)
        return pair, service, proc, console

    def check_lines(self, request, action, secure=True, url=URL):
        """The request line and the header lines, in order, with the values every request shares;
        without security no CallAuthorization or Signature line."""
        self.assertTrue(request.line_ends, request)
        self.assertEqual(request.request_line, "POST %s HTTP/1.0" % url)
        names = request.names()
        expected = (["DataCollectorId", "ClientType", "PrivateIP", "DiagAction", "DataCollectorName",
                     "Content-Length", "Connection", "Host"] if action == "SecurityInit" else
                    [n for n in PREFIX if secure or n not in ("CallAuthorization", "Signature")] +
                    ["DiagAction"] + [n.strip("[]") for n in AFTER_ACTION[action]
                                               if not n.startswith("[") or n.strip("[]") in names])
        self.assertEqual(names, expected, request)
        h = request.headers
        self.assertRegex(h["DataCollectorId"], GUID)
        self.assertEqual(h["ClientType"], "2")
        self.assertEqual(h["PrivateIP"], self.env.get("IPADD", "0.0.0.0"))
        self.assertEqual(h["DiagAction"], action)
        self.assertEqual(h["Connection"], "close")
        self.assertEqual(h["Host"], "127.0.0.1")
        self.assertEqual(h["Content-Length"], str(len(request.raw)))
        if action != "SecurityInit":
            self.assertEqual(h["SessionName"], "CaddonelSession")
        if action != "SecurityInit" and secure:
            self.assertEqual(h["CallAuthorization"], DEFAULT_TOKEN)
        if "Content-Encoding" in h:
            self.assertEqual(h["Content-Encoding"], "deflate")
            self.assertIsNotNone(request.body, "the body does not inflate")
        if "Hash-Alg" in h:
            self.assertEqual(h["Hash-Alg"], "MD5")

    def test_session_polls_schedule_uploads_files_faults_and_reset(self):
        for name, data in FILES.items():
            self.put(name, data)
        self.put(BIG[0], fixture(BIG[1], 9))
        # The console stays open, silent, through minutes of the controller's polls: it must not
        # be closed as idle.
        config = ('<CFG dlog="ON">\r\n<SCRTY user="Admin" pswrd="%s" auth="OFF"/>\r\n%s'
                  '<PORT type="TCPIP" num="%d" protocol="DEBUG"/>\r\n<ENET tcp_timeout="10000000"/>\r\n'
                  '<DSC url="%s" client="ON" cmp="9"/>\r\n</CFG>\r\n'
                  % (PASSWORD, DYNDNS, CONSOLE_PORT, URL))
        read_mac = [("R", [("CLID", 1001), ("HT", 16), ("GT", 0), ("CMDID", 3), ("RT", 32), ("PT", 60)])]

        hold = threading.Event()
        self.addCleanup(hold.set)
        pair, service, proc, console = self.boot_in_namespace(config, [
            # 1-4: new schedules, each with a write command: the acknowledgements' LOG.XML times
            # are the polls' times. PollInterval 4, 4, then none (30 s), then 4.
            poll_reply(1, 0, 4, schedule(read_mac + [write(2001)], upload_interval=5)),
            poll_reply(2, 0, 4, schedule(read_mac + [write(2002)], upload_interval=5)),
            poll_reply(3, 0, None, schedule(read_mac + [write(2003)], upload_interval=5)),
            poll_reply(4, 1, 4, schedule(read_mac + [write(2004)], upload_interval=5)),
            # 5: a new file list; 6: not found; 7 is held while the console is read.
            poll_reply(4, 2, 4),
            "404",
            dict(poll_reply(4, 2, 4), wait=hold),
            # 8-10: refused replies, whose change flags must not be taken.
            "short", "long", "silent",
            # 11: 1,001 commands (answered nowhere): the table keeps 1,000.
            poll_reply(5, 2, 4, "<PollResponseDataset>" + "<RCMDS/>" * 1001 + "</PollResponseDataset>"),
            # 12: a reset and an acknowledged command.
            poll_reply(6, 2, 4, schedule(read_mac + [write(2005, 23), write(2006)])),
        ], [
            '<FileList><UPLOAD fn="DIAG1.TXT"/><UPLOAD fn="DIAG2.BIN"/><OTHER fn="LOG.XML"/>'
            '<UPLOAD fn="DIAG3.XML"/></FileList>',
            '<FileList><UPLOAD fn="KEY.XML"/><UPLOAD fn="%s"/></FileList>' % BIG[0],
        ], console=True)

        # A poll answered 404: the status shows it while the poll after it is held.
        service.wait("Poll", 7)
        status = console.command("xum -d ulvo stat", STATUS_END)
        hold.set()
        last_poll = re.search(r"Last Diag Poll = (\d{1,2}):(\d{1,2}):(\d{1,2}) (\d{1,2})/(\d{1,2})/(\d{4})\n\r", status)
        self.assertIsNotNone(last_poll, status)
        self.assertIn("Status: ULVO Diag:Send Failure", status)
        self.assertRegex(status, r"Status Flags: 0x0*1\b")
        self.assertIn("Poll Period = 4", status)
        self.assertIn("FileListVersion = 2", status)
        for line in ["ULVO FileService Success: %s" % name for name in FILES] + [
                "ULVO FileService Error: KEY.XML", "ULVO FileService Error: %s" % BIG[0]]:
            console.wait_for(line)

        # The reset restarts the controller: a new session begins.
        restart = service.wait("SecurityInit", 2, timeout=180)
        service.wait("Poll", 13)
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=30)
        console.close()
        self.assertEqual(service.errors, [])
        records = list(service.records)
        first_start = records[:records.index(restart)]
        # After the restart: a new session and a poll with the configuration again.
        self.assertEqual([r.action for r in records[len(first_start):][:4]],
                         ["SecurityInit", "StartSession", "GetConfig", "Poll"])
        self.assertTrue(records[len(first_start) + 3].raw.startswith(b"<PollRequestDataset>\r\n"))
        for request in first_start:
            self.check_lines(request, request.action)
            self.assertEqual(request.headers["DataCollectorId"], first_start[0].headers["DataCollectorId"])

        # --- The session and the first poll. ---
        self.assertEqual([r.action for r in first_start[:4]], ["SecurityInit", "StartSession", "GetConfig", "Poll"])
        first, start, _, poll = first_start[:4]
        self.assertEqual(first.headers["DataCollectorName"], "CaddonelSession")
        self.assertRegex(first.raw.decode(), r"^<RSAKeyValue><Modulus>[A-Za-z0-9+/=]+</Modulus>"
                                             r"<Exponent>[A-Za-z0-9+/=]+</Exponent></RSAKeyValue>$")
        self.assertTrue(verify(service.controller_key, DEFAULT_TOKEN, start.headers["Signature"]))
        self.assertEqual(start.raw, b"")
        self.assertEqual((poll.headers["ChangeFlag"], poll.headers["flv"], poll.headers["ScheduleEntries"]),
                         ("0", "0", "0"))
        body = poll.raw
        for secret in (PASSWORD.encode(), PASSWORD.replace(">", "&gt;").encode(), b"SCRTY", b"pswrd") + DYNDNS_SECRETS:
            self.assertNotIn(secret, body)
        head, tail = b"<PollRequestDataset>\r\n", b"</PollRequestDataset>\r\n"
        self.assertTrue(body.startswith(head) and body.endswith(tail), body)
        dccmps = re.search(rb'<DCCMPS CNM="Quorvel1" DESC="CADDONEL DVI" HL="(0, 100, 800, 1000|101, 801, 1001)" />'
                           rb'\r\n' + re.escape(tail) + rb"$", body)
        self.assertIsNotNone(dccmps, body)
        stored = tfs_image.read_files(self.state)["CONFIG.XML"][0]
        self.assertIn(b'pswrd="%s"' % PASSWORD.encode(), stored)
        self.assertIn(b'user="dynuser"', stored)
        self.assertEqual(body[len(head):dccmps.start()], without_credentials(stored))

        # --- The polls that follow: no body; the change flag of the last schedule taken (the
        # refused replies, 404, cut short, too long and silent, changed nothing). ---
        polls = [r for r in first_start if r.action == "Poll"]
        self.assertEqual(len(polls), 12, polls)
        for later in polls[1:]:
            self.assertEqual((later.raw, later.headers["Content-Length"]), (b"", "0"), later)
        self.assertEqual([p.headers["ChangeFlag"] for p in polls],
                         ["0", "1", "2", "3", "4", "4", "4", "4", "4", "4", "4", "5"])
        self.assertEqual([p.headers["flv"] for p in polls[:6]], ["0", "0", "0", "0", "1", "2"])
        self.assertEqual([p.headers["ScheduleEntries"] for p in (polls[1], polls[11])], ["2", "1000"])
        # After each failed poll (6, 8, 9, 10) the next exchange is a new session, signed with the
        # default token; after the good ones of the schedules, none. (Poll 5's file uploads are
        # refused, and poll 7 may time out while it is held.)
        for n, failed in enumerate(polls[:-1]):
            at = first_start.index(failed)
            following = [r.action for r in first_start[at + 1:] if r.action in ("Poll", "StartSession")][0]
            if n in (5, 7, 8, 9):
                self.assertEqual(following, "StartSession", n)
            elif n in (0, 1, 2, 3, 10):
                self.assertEqual(following, "Poll", n)

        # --- Acknowledgements: one line each, for the write command of its schedule; the reset
        # command has none. Poll spacing in virtual seconds from their LOG.XML times. ---
        acks = [r for r in first_start if r.action == "WriteCmdAck"]
        for ack, wcid in zip(acks, (2001, 2002, 2003, 2004, 2006)):
            self.assertRegex(ack.raw.decode(), r'^<WriteCmdAck>\r\n<WCMDACK wcid="%d" rc="\d+"/>\r\n'
                                               r'</WriteCmdAck>$' % wcid)
        self.assertEqual(len(acks), 5, acks)
        entries = log_entries(self.card)
        acked = [sec for sec, code, text in entries if code == 22 and text == "WriteCmdAck Success"]
        self.assertEqual(len(acked), 5, entries)
        # The seconds counted during the connect sequence bring the second poll at once; from
        # then on the reply's PollInterval 4 gives 5 s, none 31 s.
        gaps = [b - a for a, b in zip(acked, acked[1:4])]
        self.assertTrue(4 <= gaps[1] <= 7, gaps)
        self.assertTrue(30 <= gaps[2] <= 33, gaps)
        # The status's last poll (poll 5, local time in zone 0) came 5 s after poll 4.
        hour, minute, second, month, day, year = (int(g) for g in last_poll.groups())
        last = calendar.timegm((year, month, day, hour, minute, second))
        self.assertTrue(acked[3] + 4 <= last <= acked[3] + 7, (acked, last))
        self.assertEqual([text for _, code, text in entries if code == 22][-2:],
                         ["WriteCmdAck Success", "Caddon Reset Command Issued"], entries)

        # --- Uploads of the values: the controller's MAC address (the monitor's ETHERADD). An
        # upload's due list is made by the timer while the client is idle; when a poll comes in the
        # same pass, it goes first and may replace the table the list points into, and the upload
        # then answers the new table's commands at those places: the 1,000 commands of poll 11 are
        # answered nowhere (an empty dataset), poll 12's read command with the MAC address. Which
        # comes first depends on how long the exchanges took. ---
        mac = ('<UploadDataset>\r\n<CADN>\r\n<CLID val="1001" cv="%s" rc="0"/>\r\n</CADN>\r\n</UploadDataset>'
               % self.env["ETHERADD"])
        datas = [r for r in first_start if r.action == "UploadData"]
        self.assertTrue([d for d in datas if d.headers["ScheduleEntries"] == "2" and d.body.decode() == mac], datas)
        for data in datas:
            self.assertEqual(data.headers.get("Content-Encoding"), "deflate")
            self.assertIn(data.headers["ScheduleEntries"], ("2", "1000"))
            self.assertIn(data.body.decode(), ("<UploadDataset>\r\n</UploadDataset>", mac))

        # --- The file lists: DIRECTORY.XML made for each, listing the card's files with their
        # sizes; three uploads of the three files named by UPLOAD elements, none of KEY.XML or
        # the 3 MB file. ---
        listings = [r for r in first_start if r.action == "GetFileList"]
        self.assertEqual(len(listings), 2, listings)
        for listing in listings:
            sizes = {e.get("name"): e.get("size") for e in ET.fromstring(listing.body).iter("ENT")}
            for name, data in list(FILES.items()) + [(BIG[0], b"-" * BIG[1])]:
                self.assertEqual(sizes.get(name), str(len(data)), listing.body)
        uploads = [r for r in records if r.action == "UploadFile"]
        self.assertEqual([u.headers["FileName"] for u in uploads], list(FILES))
        for upload in uploads:
            on_card = mtools("mtype", self.card, "::" + upload.headers["FileName"])
            self.assertEqual(on_card, FILES[upload.headers["FileName"]])
            self.assertEqual(upload.body, on_card)
            self.assertEqual(upload.headers["FileHash"], base64.b64encode(hashlib.md5(on_card).digest()).decode())

    def test_only_signed_replies_count_and_configurations_go_out_without_their_password(self):
        """With the service's key known, poll replies it did not sign over the token (unsigned,
        a byte changed at either end of the signature, its bytes spelt another way, another
        token's signature) are refused: their schedules (a reset among them) are not taken and a
        new session follows each; so does an UploadFile reply whose signature does not verify.
        CONFIG.XML and CONFIG.TMP are uploaded without their SCRTY and DYNDNS elements, everything
        else as stored, with the hash of what is sent."""
        config = ('<CFG dlog="ON">\r\n<SCRTY user="Admin" pswrd="%s" auth="OFF"/>\r\n%s'
                  '<DSC url="%s" client="ON" cmp="9"/>\r\n</CFG>\r\n' % (PASSWORD, DYNDNS, URL))
        candidate = ('<CFG>\r\n<SCRTY user="Admin" pswrd="t&amp;u" auth="ON"></SCRTY>\r\n' + DYNDNS +
                     '<DIM ld="OFF"/>\r\n</CFG>\r\n').encode()
        tfs_image.add_file(self.state, "CONFIG.TMP", candidate)
        refused = ["unsigned", "sig_first", "sig_last", "sig_respelt", "other_token"]
        polls = [poll_reply(1, 1, 4, schedule([write(2001)]))]
        # Each refused schedule holds a reset (carried out once another command is acknowledged).
        polls += [dict(poll_reply(2 + n, 1, 4, schedule([write(2002, 23), write(2003)])), fault=fault)
                  for n, fault in enumerate(refused)]
        polls.append(poll_reply(9, 1, 4, schedule([])))
        _, service, proc, _ = self.boot_in_namespace(
            config, polls, ['<FileList><UPLOAD fn="CONFIG.XML"/><UPLOAD fn="CONFIG.TMP"/></FileList>'],
            reply_faults={"UploadFile": ["sig_last"]})
        service.wait("Poll", len(polls) + 1)
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=30)
        self.assertEqual(service.errors, [])
        records = list(service.records)
        self.assertEqual([r.action for r in records].count("SecurityInit"), 1, "no reset")
        polls_sent = [r for r in records if r.action == "Poll"]
        self.assertEqual([p.headers["ChangeFlag"] for p in polls_sent[:len(polls) + 1]],
                         ["0", "1"] + ["1"] * len(refused) + ["9"])
        for refused_poll in polls_sent[1:1 + len(refused)]:
            at = records.index(refused_poll)
            following = [r.action for r in records[at + 1:] if r.action in ("Poll", "StartSession")][0]
            self.assertEqual(following, "StartSession")
        acks = [r for r in records if r.action == "WriteCmdAck"]
        self.assertEqual(len(acks), 1, acks)
        self.assertIn(b'wcid="2001"', acks[0].raw)

        uploads = {r.headers["FileName"]: r for r in records if r.action == "UploadFile"}
        self.assertEqual(sorted(uploads), ["CONFIG.TMP", "CONFIG.XML"])
        # The first upload's reply was refused: the second upload begins a new session.
        first_upload, second_upload = [records.index(r) for r in records if r.action == "UploadFile"]
        self.assertIn("StartSession", [r.action for r in records[first_upload + 1:second_upload]])
        on_card = mtools("mtype", self.card, "::CONFIG.XML")
        self.assertIn(b'pswrd="%s"' % PASSWORD.encode(), on_card)
        self.assertIn(b'user="dynuser"', on_card)
        for name, stored in (("CONFIG.XML", on_card), ("CONFIG.TMP", candidate)):
            body = uploads[name].body
            self.assertEqual(body, without_credentials(stored), name)
            for secret in (PASSWORD.encode(), b"a/&gt;b", b"t&amp;u", b"SCRTY", b"pswrd") + DYNDNS_SECRETS:
                self.assertNotIn(secret, body, name)
            self.assertEqual(uploads[name].headers["FileHash"], base64.b64encode(hashlib.md5(body).digest()).decode())

    def test_a_link_sign_answers_at_each_isac_mlc_and_module_without_security(self):
        """The sign of the module-link tests' table: port 0 with an ISAC, 2 MLCs of 20 modules
        each; port 1 with a pixel-driver card only. The service sends no key: nothing is signed
        and no session is started. The URL names port 8080, which is not used (port 80 is), and
        compression level 0 sends the bodies as they are."""
        url = "http://127.0.0.1:8080/Diag/Service.mrvx"
        tfs_image.add_file(self.state, "SIGN.HEX", sign_table(2).encode())
        config = ('<CFG type="16x32RGB16M.PLARN.Xum"><DSC url="%s" client="ON" cmp="0"/>'
                  '<SK4 ttable="SIGN.HEX" spd="60"/></CFG>' % url)
        commands = [("R", [("CLID", clid), ("HT", ht), ("GT", 2), ("CMDID", 0), ("RT", 10)])
                    for clid, ht in ((5001, 5), (3001, 3), (4001, 4))]
        nodes = os.path.join(self.state, "..", "nodes.json")
        with open(nodes, "w") as f:
            f.write('{"nodes": []}')
        _, service, _, _ = self.boot_in_namespace(config, [poll_reply(1, 0, 4, schedule(commands, upload_interval=5))],
                                               [], ["--link-nodes", nodes], security=False)
        upload = service.wait("UploadData")
        self.assertIn(b'HL="101, 801, 1001"', service.wait("Poll").raw)
        self.assertEqual(service.errors, [])
        records = list(service.records)
        self.assertEqual([r.action for r in records[:2]], ["SecurityInit", "GetConfig"])
        for request in records:
            self.check_lines(request, request.action, secure=False, url=url)
            self.assertNotIn("Content-Encoding", request.headers)
        self.assertNotIn("StartSession", [r.action for r in records])
        root = ET.fromstring(upload.body)

        def shape(element):
            return [(e.tag, e.get("num") or e.get("val"), shape(e)) for e in element]

        def value(clid):
            return ("CLID", str(clid), [])

        self.assertEqual(shape(root), [("CADNSK4", "0", [("ISAC", "0", [value(5001)])] + [
            ("MLC", str(m), [value(3001)] + [("MOD", str(j), [value(4001)]) for j in range(20)]) for m in range(2)])])
        for line in root.iter("CLID"):
            self.assertRegex(line.get("cv"), r"^\d+$")
            self.assertEqual(line.get("rc"), "0")

    def test_reports_go_out_as_made_at_the_request_and_no_request_writes_the_flash(self):
        """Half a minute after the start the service's file list asks for the three reports:
        STATUS.XML goes out with the controller's time of the request, not the time of the copy
        the start-up stored in the flash; DIRECTORY.XML lists the card's files. Neither the file
        list nor the uploads write into the flash: its free bytes and its stored reports stay as
        the start-up left them."""
        reports = ("STATUS.XML", "DIRECTORY.XML", "DIAGNOSTICS.XML")
        self.put("DIAG1.TXT", FILES["DIAG1.TXT"])
        config = '<CFG><DSC url="%s" client="ON" cmp="0"/></CFG>' % URL
        # The first poll after the start, the second at once; the third, 30 s later, brings the list.
        _, service, proc, _ = self.boot_in_namespace(
            config, [poll_reply(), poll_reply(), poll_reply(flv=1)],
            ['<FileList>%s</FileList>' % "".join('<UPLOAD fn="%s"/>' % name for name in reports)], security=False)
        service.wait("Poll")
        free = tfs_image.free_bytes(self.state)
        stored = {name: tfs_image.read_files(self.state)[name][0] for name in reports}
        service.wait("UploadFile", len(reports))
        free_after = tfs_image.free_bytes(self.state)
        stored_after = {name: tfs_image.read_files(self.state)[name][0] for name in reports}
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=30)
        self.assertEqual(service.errors, [])
        self.assertEqual(free_after, free, "a report request wrote into the flash")
        self.assertEqual(stored_after, stored)

        uploads = {r.headers["FileName"]: r.body for r in service.records if r.action == "UploadFile"}
        self.assertEqual(sorted(uploads), sorted(reports))
        booted = int(ET.fromstring(stored["STATUS.XML"]).find("TIME").get("sec"))
        sent = int(ET.fromstring(uploads["STATUS.XML"]).find("TIME").get("sec"))
        self.assertGreaterEqual(sent - booted, 25, "STATUS.XML went out with the start-up's time")
        listing = ET.fromstring(uploads["DIRECTORY.XML"])
        self.assertEqual({e.get("name"): e.get("size") for e in listing.iter("ENT")}.get("DIAG1.TXT"),
                         str(len(FILES["DIAG1.TXT"])))
        self.assertEqual(ET.fromstring(uploads["DIAGNOSTICS.XML"]).tag, "DIAGNOSTICS")

    def test_an_address_with_a_part_over_255_is_refused(self):
        tfs_image.add_file(self.state, "CONFIG.XML",
                           b'<CFG><DSC url="http://300.1.1.1/x" client="ON" cmp="9"/></CFG>', "p")
        with signfw_runner.Controller(self.state, "--time", "virtual", "--card-mb", "32") as c:
            c.wait_for("Executing RW7305916", timeout=60)
            # The first connect attempt comes about 10 s after start; until then it is pending.
            deadline = time.monotonic() + 60
            while True:
                seen = len(re.findall(STATUS_END, c.output.decode(errors="replace")))
                c.type("xum -d ulvo stat")
                shown = wait_output(c, STATUS_END, seen + 1)
                status = shown[shown.rindex("Last Diag Poll"):]
                if "Pending..." not in status or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
        self.assertIn("Status: Addr Error: address:!300.1.1.1!", status)
        self.assertRegex(status, r"Status Flags: 0x0*2\b")


if __name__ == "__main__":
    unittest.main()
