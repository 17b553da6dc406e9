#!/usr/bin/env python3
"""Seed inputs of the network fuzz targets (fuzz_*.cpp beside this script; net_fuzz.h says how an
input is split into the pieces a peer sends). Writes corpus/<name>/seed-<name> files (the
target's name without "fuzz_"); run it again after changing it. The minimised corpora and the kept findings in the same folders are
not written by this script.

  make_net_seeds.py [OUT]        seeds into OUT (default: corpus beside this script)
  make_net_seeds.py --keys       the test key pairs that net_fuzz.h holds, from their seeds
"""
import base64
import hashlib
import math
import os
import random
import struct
import sys

SEG = b"<<SEG>>"
CONN = b"<<CONN>>"
TOKEN = b"AAECAwQFBgcICQoLDA0ODxAREhM="  # 20 bytes, 0 to 19


# --- Test keys -----------------------------------------------------------------------------------

def is_prime(n):
    if n < 2 or n % 2 == 0:
        return n == 2
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71):
        y = pow(a, d, n)
        if y in (1, n - 1):
            continue
        for _ in range(s - 1):
            y = y * y % n
            if y == n - 1:
                break
        else:
            return False
    return True


def next_prime(n):
    n |= 1
    while not is_prime(n):
        n += 2
    return n


def make_key(seed, bits):
    rng = random.Random(seed)
    while True:
        p = next_prime(rng.getrandbits(bits // 2) | (3 << (bits // 2 - 2)))
        q = next_prime(rng.getrandbits(bits // 2) | (3 << (bits // 2 - 2)))
        if p == q:
            continue
        p, q = min(p, q), max(p, q)
        e, phi = 65537, (p - 1) * (q - 1)
        if math.gcd(e, phi) != 1:
            continue
        return p * q, e, pow(e, -1, phi), p, q


def b64(v):
    return base64.b64encode(v.to_bytes((v.bit_length() + 7) // 8, "big")).decode()


def print_keys():
    n, e, d, p, q = make_key(5507, 512)
    print("service modulus  ", format(n, "x"))
    print("service private  ", format(d, "x"))
    print("service public   <RSAKeyValue><Modulus>%s</Modulus><Exponent>%s</Exponent></RSAKeyValue>" % (b64(n), b64(e)))
    n, e, d, p, q = make_key(7301, 384)
    print("controller KEY.XML <RSAKeyValue><Modulus>%s</Modulus><Exponent>%s</Exponent><P>%s</P><Q>%s</Q><D>%s</D>"
          % (b64(n), b64(e), b64(p), b64(q), b64(d)))


# --- Pieces --------------------------------------------------------------------------------------

def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_reply(qname, qtype, answers, flags=0x8180, questions=1):
    head = struct.pack(">HHHHHH", 0, flags, questions, len(answers), 0, 0)
    body = dns_name(qname) + struct.pack(">HH", qtype, 1) if questions else b""
    for rtype, rdata, owner in answers:
        body += owner + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata
    return head + body


def http(status, headers, body=b""):
    lines = [b"HTTP/1.1 " + status]
    for name, value in headers:
        lines.append(name + b": " + value)
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def elf_image(revision=b"Gen II Firmware, REV 3.08"):
    """A big-endian 32-bit executable ELF with the revision section the update client looks for."""
    names = b"\0.fyn_rev_id\0.shstrtab\0"
    rev = revision + b"\0"
    rev_at = 52
    names_at = rev_at + len(rev)
    table_at = (names_at + len(names) + 3) & ~3
    header = b"\x7fELF" + bytes([1, 2, 1]) + bytes(9)
    header += struct.pack(">HHIIIIIHHHHHH", 2, 20, 1, 0x10000, 0, table_at, 0, 52, 0, 0, 40, 3, 2)
    body = header + rev + names
    body += bytes(table_at - len(body))
    section = lambda name, kind, offset, size: struct.pack(">IIIIIIIIII", name, kind, 0, 0, offset, size, 0, 0, 1, 0)
    body += bytes(40) + section(1, 1, rev_at, len(rev)) + section(13, 3, names_at, len(names))
    return body


PROBE = (
    b'<?xml version="1.0" encoding="UTF-8"?><soap:Envelope '
    b'xmlns:soap="http://www.w3.org/2003/05/soap-envelope" '
    b'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
    b'xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
    b'xmlns:dn="http://standards.example.com/contracts/Ostrelmark_3_0"><soap:Header>'
    b"<wsa:MessageID>urn:uuid:0a6dc791-2be6-4991-9af1-454778a1917a</wsa:MessageID>"
    b"<wsa:ReplyTo><wsa:Address>http://127.0.0.9:8080/probe/reply</wsa:Address></wsa:ReplyTo>"
    b"<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
    b"<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
    b"</soap:Header><soap:Body><wsd:Probe><wsd:Types>dn:Display</wsd:Types>"
    b'<wsd:Scopes MatchBy="http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc2396">'
    b"http://standards.example.com/scopes/morvane/Kvr/Xum</wsd:Scopes>"
    b"</wsd:Probe></soap:Body></soap:Envelope>"
)


# --- Seeds by target -----------------------------------------------------------------------------

def seeds_dns():
    a = dns_name("controller.example")
    ptr_owner = dns_name("11.2.1.10.IN-ADDR.ARPA")
    pointer = b"\xc0\x0c"
    yield "a-record", b"\x00" + b"\x01" + dns_reply("controller.example", 1, [(1, bytes([10, 1, 2, 3]), pointer)])
    yield "cname-then-a", b"\x00" + b"\x01" + dns_reply(
        "controller.example", 1, [(5, dns_name("real.example"), pointer), (1, bytes([10, 9, 8, 7]), dns_name("real.example"))])
    yield "name-error-then-a", b"\x00" + b"\x01" + dns_reply("controller.example", 1, [], flags=0x8183) + SEG + b"\x01" + dns_reply(
        "controller.example", 1, [(1, bytes([10, 1, 2, 4]), pointer)])
    yield "wrong-id-then-stranger", b"\x00" + b"\x00" + dns_reply("controller.example", 1, [(1, b"\1\2\3\4", pointer)]) + SEG + b"\x05" + dns_reply(
        "controller.example", 1, [(1, b"\1\2\3\4", pointer)])
    yield "ptr-name", b"\x11" + b"\x01" + dns_reply("11.2.1.10.IN-ADDR.ARPA", 12, [(12, dns_name("host.example"), pointer)])
    yield "ptr-compressed", b"\x19" + b"\x01" + dns_reply("11.2.1.10.IN-ADDR.ARPA", 12, [(12, b"\x04host\xc0\x0c", pointer)])
    yield "pointer-loop", b"\x01" + b"\x01" + dns_reply("11.2.1.10.IN-ADDR.ARPA", 12, [(12, b"\xc0\x2a\xc0\x28", pointer)])
    yield "short-address", b"\x00" + b"\x01" + dns_reply("controller.example", 1, [(1, b"\1\2", pointer)])
    yield "cut-short", b"\x00" + b"\x01" + dns_reply("controller.example", 1, [(1, bytes([10, 1, 2, 3]), pointer)])[:20]
    yield "no-question", b"\x00" + b"\x01" + dns_reply("x", 1, [(1, b"\1\2\3\4", a)], questions=0)


def seeds_discovery():
    yield "answered", PROBE + SEG + b"HTTP/1.1 100 Continue\r\n\r\n"
    yield "answered-in-pieces", PROBE + SEG + b"HTTP/1.1 10" + SEG + b"0 Continue\r\n\r\n"
    yield "refused", PROBE + SEG + b"HTTP/1.1 417 Expectation Failed\r\n\r\n"
    yield "silent", PROBE
    yield "other-prefixes", PROBE.replace(b"soap:", b"s:").replace(b"xmlns:soap", b"xmlns:s").replace(b"wsa:", b"a:").replace(
        b"xmlns:wsa", b"xmlns:a") + SEG + b"HTTP/1.1 100 Continue\r\n\r\n"
    yield "host-name", PROBE.replace(b"127.0.0.9", b"listener.example") + SEG + b"HTTP/1.1 100 Continue\r\n\r\n"


def seeds_autoupdate():
    image = elf_image()
    half = len(image) // 2
    poll = (b'<Rsp><clt nm="Poll Interval" val="15"/>'
            b'<fdt an="Zentrion" fn="RW7305916.EXE" fs="@IMAGESIZE@" fh="@IMAGEMD5@" fid="7"/>'
            b'<utt an="Zentrion" avid="3" ust="6/10/2024 12:00:00 AM" ud="86400"/>'
            b'<uop an="Zentrion" act="1"/></Rsp>')
    signed = [(b"CallAuthorization", TOKEN), (b"Signature", b"@SIGN@")]
    length = [(b"Content-Length", b"@LEN@")]
    chunk = lambda part: http(b"200 OK", [(b"chunkhash", b"@MD5@")] + length, part)
    key = b"<RSAKeyValue><Modulus>rUdBWnPzh8XS+JhG0iT93hw75mH3T5S5nqPx3adSbGsPHenRN71yWw33zoW/5qbEI20rIOzAwA3IqoYcmHa2Sw==</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>"
    yield "poll-download", b"\x01" + http(b"200 OK", length, poll) + CONN + chunk(image[:half]) + CONN + chunk(image[half:])
    yield "signed-poll-download", b"\x05" + http(b"200 OK", signed + length, poll) + CONN + http(
        b"200 OK", signed + [(b"chunkhash", b"@MD5@")] + length, image)
    yield "security-init", b"\x00" + http(b"200 OK", [(b"CallAuthorization", TOKEN)] + length, key) + CONN + http(
        b"200 OK", signed + length, poll) + CONN + chunk(image)
    yield "poll-in-segments", b"\x01" + http(b"200 OK", length, b"") + SEG + poll[:40] + SEG + poll[40:]
    yield "badly-signed", b"\x05" + http(b"200 OK", [(b"CallAuthorization", TOKEN), (b"Signature", b"AAAA")] + length, poll)
    yield "chunk", b"\x02" + http(b"200 OK", [(b"chunkhash", b"@MD5@"), (b"percentcompleted", b"50")] + length, b"0123456789")
    yield "not-found", b"\x01" + b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    yield "start-session", b"\x07" + http(b"200 OK", signed + [(b"Content-Length", b"0")])


def seeds_diag():
    ok = http(b"200 OK", [(b"Content-Length", b"0")])
    schedule = (b'<PollResponseDataset Upload_Interval_Seconds="600">'
                b'<RCMDS CLID="1" CID="1" HT="16" GT="0" CMDID="1" RT="1" PT="60"/>'
                b'<RCMDS CLID="2" HT="4" GT="1" CMDID="3" RT="2"/>'
                b'<RCMDS CLID="3" HT="17" GT="0" CMDID="143" RT="8"/>'
                b'<WCMDS WCID="9" HT="16" GT="0" CMDID="56" RT="1" PRMS="1"/>'
                b'<WCMDS WCID="10" HT="17" GT="0" CMDID="61" RT="1" PRMS="2,3"/>'
                b"</PollResponseDataset>")
    poll_head = [(b"ChangeFlag", b"5"), (b"flv", b"0"), (b"PollInterval", b"60"), (b"Content-Length", b"@LEN@")]
    files = b'<FileList><UPLOAD fn="LOG.XML"/><UPLOAD fn="KEY.XML"/><UPLOAD fn="RW7305916.EXE"/><OTHER/></FileList>'
    key = b"<RSAKeyValue><Modulus>rUdBWnPzh8XS+JhG0iT93hw75mH3T5S5nqPx3adSbGsPHenRN71yWw33zoW/5qbEI20rIOzAwA3IqoYcmHa2Sw==</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>"
    signed = [(b"CallAuthorization", TOKEN), (b"Signature", b"@SIGN@")]
    yield "poll-upload", b"\x06" + http(b"200 OK", poll_head, schedule) + CONN + ok + CONN + ok
    yield "poll-in-segments", b"\x02" + http(b"200 OK", poll_head, b"") + SEG + schedule[:50] + SEG + schedule[50:] + CONN + ok
    yield "file-list", b"\x0a" + http(b"200 OK", [(b"ChangeFlag", b"0"), (b"flv", b"3"), (b"Content-Length", b"0")]) + CONN + http(
        b"200 OK", [(b"Content-Length", b"@LEN@")], files) + CONN + ok + CONN + ok + CONN + ok
    yield "connect", b"\x01" + http(b"200 OK", [(b"Content-Length", b"@LEN@")], key) + CONN + http(b"200 OK", signed + [(b"Content-Length", b"0")]) + CONN + ok
    yield "signed-poll", b"\x12" + http(b"200 OK", signed + poll_head, schedule) + CONN + ok
    yield "reset-command", b"\x02" + http(b"200 OK", poll_head, b'<PollResponseDataset><WCMDS WCID="4" HT="16" CMDID="23"/>'
                                               b'<WCMDS WCID="5" HT="16" CMDID="56" PRMS="1"/></PollResponseDataset>') + CONN + ok
    yield "refused", b"\x02" + b"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"


def dhcp_reply(kind, options=b"", yiaddr=(127, 0, 0, 40), length=None):
    """A BOOTREPLY (the harness writes in op, transaction, hardware address and cookie)."""
    msg = bytearray(240)
    msg[0:4] = bytes([2, 1, 6, 0])
    msg[16:20] = bytes(yiaddr)
    msg[20:24] = bytes([127, 0, 0, 16])
    msg += bytes([53, 1, kind]) + options + b"\xff"
    if length is not None:
        msg = msg[:length] + bytes(max(0, length - len(msg)))
    return b"\x01" + bytes(msg)


def opt(code, *values):
    data = b"".join(v if isinstance(v, bytes) else struct.pack(">I", v) for v in values)
    return bytes([code, len(data)]) + data


def seeds_dhcp():
    times = opt(51, 3600) + opt(58, 1800)
    lease = opt(54, bytes([127, 0, 0, 16])) + times + opt(1, bytes([255, 0, 0, 0])) + opt(3, bytes([127, 0, 0, 1]))
    dns2 = opt(6, bytes([127, 0, 0, 53, 127, 0, 0, 54]))
    ack = dhcp_reply(5, lease + dns2 + opt(59, 3150))
    yield "init-reboot-ack", b"\x00" + ack
    yield "offer-ack", b"\x01" + dhcp_reply(2, lease) + SEG + ack
    yield "nak", b"\x00" + dhcp_reply(6)
    yield "renew-fewer-servers", b"\x02" + ack + SEG + dhcp_reply(5, lease + opt(6, bytes([127, 0, 0, 55])))
    yield "six-servers", b"\x00" + dhcp_reply(5, lease + opt(6, bytes(range(1, 25))))
    yield "option-past-end", b"\x00" + dhcp_reply(5, lease + bytes([6, 200, 127, 0, 0, 53]))
    yield "bootp-size", b"\x00" + dhcp_reply(5, lease + dns2, length=300)
    yield "force-renew", b"\x02" + ack + SEG + dhcp_reply(9) + SEG + ack
    yield "late-renewal", b"\x00" + dhcp_reply(5, lease.replace(opt(58, 1800), opt(58, 3500)) + dns2)
    yield "stranger-then-ack", b"\x00" + b"\x03" + ack[1:] + SEG + ack


def sntp_answer(first=0x24, stratum=2, receive=(3927000000, 1), transmit=(3927000001, 2), length=48):
    """An SNTP answer; the harness writes the request's transmit time in as its originate time."""
    msg = bytes([first, stratum, 6, 0xEC]) + bytes(12) + bytes(8) + bytes(8)
    msg += struct.pack(">II", *receive) + struct.pack(">II", *transmit)
    return b"\x01" + msg[:length]


def seeds_sntp():
    yield "answer", b"\x00" + sntp_answer()
    yield "answer-twice", b"\x00" + sntp_answer() + SEG + sntp_answer()
    yield "kiss-of-death", b"\x00" + sntp_answer(stratum=0)
    yield "unsynchronised", b"\x00" + sntp_answer(first=0xE4)
    yield "client-mode", b"\x00" + sntp_answer(first=0x23)
    yield "zero-transmit", b"\x00" + sntp_answer(transmit=(0, 0))
    yield "cut-short", b"\x00" + sntp_answer(length=40)
    yield "not-for-us", b"\x00" + b"\x00" + sntp_answer()[1:]
    yield "second-server", b"\x01" + b"\x03" + sntp_answer()[1:] + SEG + sntp_answer()


def icmp(kind, code=0, rest=b"\0\0\0\0", data=b"TRACE-ROUTE"):
    return bytes([kind, code, 0, 0]) + rest + data


def seeds_icmp():
    router = bytes([10, 0, 0, 1])
    target = bytes([10, 77, 0, 1])
    quoted_ip = bytes([0x45, 0, 0, 39, 0, 0, 0, 0, 1, 1, 0, 0]) + bytes([127, 0, 0, 2]) + target
    exceeded = icmp(11, 0, b"\0\0\0\0", quoted_ip + icmp(8, data=b""))
    yield "echo-reply", b"\x00" + b"\x01" + target + icmp(0)
    yield "two-hops", b"\x00" + b"\x01" + router + exceeded + SEG + b"\x01" + bytes([10, 0, 1, 1]) + exceeded + SEG + b"\x01" + target + icmp(0)
    yield "short-exceeded", b"\x00" + b"\x00" + router + icmp(11, data=b"")
    yield "stranger-exceeded", b"\x00" + b"\x00" + router + exceeded + SEG + b"\x01" + target + icmp(0)
    yield "echo-request", b"\x00" + b"\x00" + router + icmp(8) + SEG + b"\x01" + target + icmp(0)
    yield "bad-checksum", b"\x00" + b"\x03" + target + icmp(0)
    yield "other-type", b"\x00" + b"\x00" + router + icmp(3, 1) + SEG + b"\x01" + target + icmp(0)
    yield "too-short", b"\x00" + b"\x00" + router + b"\x00\x00\x00" + SEG + b"\x01" + target + icmp(0)
    yield "forged-sender", b"\x00" + b"\x01" + bytes([127, 0, 0, 1]) + icmp(0) + SEG + b"\x01" + target + icmp(0)
    yield "silence", b"\x01"
    # Flag bit 1: a plain ping, whose answers the stack keeps for it.
    yield "ping-reply", b"\x02" + b"\x01" + target + icmp(0)
    yield "ping-exceeded", b"\x02" + b"\x01" + router + exceeded


def seeds_http_client():
    page = b"<html><head><title>Current IP Check</title></head><body>Current IP Address: 203.0.113.7</body></html>\r\n"
    length = [(b"Content-Length", b"@LEN@")]
    yield "update-good", b"\x00" + http(b"200 OK", [(b"Content-Type", b"text/plain")], b"good 203.0.113.7")
    yield "update-nochg", b"\x00" + http(b"200 OK", [], b"nochg 203.0.113.7")
    yield "update-badauth", b"\x00" + http(b"401 Unauthorized", [], b"badauth")
    yield "update-abuse", b"\x00" + http(b"200 OK", [], b"abuse")
    yield "page", b"\x01" + http(b"200 OK", length, page)
    yield "page-in-pieces", b"\x01" + http(b"200 OK", length, b"") + SEG + page[:40] + SEG + page[40:]
    yield "page-without-length", b"\x01" + http(b"200 OK", [], page)
    yield "get", b"\x02" + http(b"200 OK", [(b"Content-Length", b"20")], b"0123456789") + SEG + b"abcde" + SEG + b"fghij"
    yield "get-longer-than-said", b"\x02" + http(b"200 OK", [(b"Content-Length", b"5")], b"0123456789")
    yield "get-no-length", b"\x02" + http(b"200 OK", [], b"0123456789")
    yield "put", b"\x03" + b"HTTP/1.0 200 OK\r\n\r\n"
    yield "put-refused", b"\x03" + b"HTTP/1.0 401 Unauthorized\r\n\r\n"


def seeds_http_server():
    yield "get", b"\x00" + b"GET /A.htm HTTP/1.0\r\n\r\n"
    yield "head", b"\x00" + b"HEAD /B.TXT HTTP/1.0\r\n\r\n"
    yield "post", b"\x00" + b"POST /A.htm HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"
    yield "put", b"\x00" + b"PUT /C.TXT HTTP/1.0\r\nContent-Length: 10\r\n\r\nhello" + SEG + b"world"
    yield "put-without-length", b"\x00" + b"PUT /C.TXT HTTP/1.0\r\n\r\nhello"
    yield "delete", b"\x00" + b"DELETE /B.TXT HTTP/1.0\r\n\r\n"
    yield "delete-by-hook", b"\x04" + b"DELETE /B.TXT HTTP/1.0\r\n\r\n"
    yield "authorised", b"\x01" + b"GET /B.TXT HTTP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"
    yield "not-authorised", b"\x01" + b"GET /B.TXT HTTP/1.0\r\nauthorization: basic YWRtaW46d3Jvbmc=\r\n\r\n"
    yield "query", b"\x02" + b"POST /A.htm;p=3;q?x=1&y=2&z= HTTP/1.0\r\nContent-Length: 12\r\n\r\nabcdefghijkl"
    yield "other-method", b"\x00" + b"OPTIONS /A.htm HTTP/1.0\r\n\r\n"
    yield "long-resource", b"\x00" + b"GET /" + b"a" * 45 + b" HTTP/1.0\r\n\r\n"
    yield "missing-file", b"\x00" + b"GET /NONE.TXT HTTP/1.0\r\n\r\n"
    yield "in-pieces", b"\x00" + b"GE" + SEG + b"T /A.htm HTTP/1.0\r\n" + SEG + b"\r\n"


TARGETS = {
    "fuzz_dns": seeds_dns,
    "fuzz_discovery": seeds_discovery,
    "fuzz_autoupdate": seeds_autoupdate,
    "fuzz_diag": seeds_diag,
    "fuzz_dhcp": seeds_dhcp,
    "fuzz_sntp": seeds_sntp,
    "fuzz_icmp": seeds_icmp,
    "fuzz_http_client": seeds_http_client,
    "fuzz_http_server": seeds_http_server,
}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--keys":
        print_keys()
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, make in TARGETS.items():
        folder = os.path.join(out, target[len("fuzz_"):])
        os.makedirs(folder, exist_ok=True)
        for name, data in make():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
