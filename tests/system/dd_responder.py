"""A display driver of the older module interface on a serial line, written from the wire
format, driven one command line at a time (see line_script.h):

  hex HEX        bytes the controller sent; answers with the hex of the bytes the driver sends
                 back ("-" for none): each character echoed, '>' after a connect or disconnect,
                 a checksummed reply and then '>' after a data request.
  mode MODE      normal; silent (nothing is echoed or answered); badsum (the next reply carries
                 a wrong checksum); long (the next reply's data field is 20,000 characters);
                 extra (the next reply carries 40 values more than were asked for).
  requests       the data requests received so far: "TEXT:ok" or "TEXT:bad" (its checksum
                 against the sum of its characters), joined by ";".

Reply values: format 10 gives (device type << 12 | block << 8 | (offset + i) & 0xFF), format 12
gives (0xA0 << 24 | device type << 20 | block << 16 | offset << 8 | i), format 9 gives i.
"""

import re
import sys

REQUEST = re.compile(r"S ([0-9A-F]{2})([0-9A-F]{2}) ([0-9A-F]{4}) ([0-9A-F]{4}) 0003\[([0-9A-F]{4}) ([0-9A-F]{4}) "
                     r"([0-9A-F]{4})\]([0-9A-F]{4})\|")


def checksum(text):
    return sum(text.encode("latin-1")) & 0xFFFF


def value(devtype, block, offset, fmt, i):
    if fmt == 12:
        return "%08X" % (0xA0000000 | devtype << 20 | block << 16 | (offset & 0xFF) << 8 | (i & 0xFF))
    if fmt == 9:
        return "%02X" % (i & 0xFF)
    return "%04X" % (devtype << 12 | block << 8 | ((offset + i) & 0xFF))


class Driver:
    def __init__(self):
        self.line = ""
        self.mode = "normal"
        self.requests = []

    def take(self, data):
        out = ""
        for ch in data:
            if self.mode == "silent":
                continue
            out += ch
            self.line += ch
            if ch != "\r":
                continue
            line, self.line = self.line, ""
            if line.startswith("ds ") or line.startswith("DS X"):
                out += ">"
            elif line.startswith("S "):
                out += self.reply(line)
        return out

    def reply(self, line):
        bar = line.find("|")
        text, sent = line[:bar + 1], line[bar + 1:-1]
        ok = len(sent) == 4 and int(sent, 16) == checksum(text)
        self.requests.append("%s:%s" % (text, "ok" if ok else "bad"))
        match = REQUEST.fullmatch(text)
        if not ok or match is None:
            return ">"
        devtype, block, _row, _col, offset, _a, fmt, count = (int(g, 16) for g in match.groups())
        if self.mode == "long":
            data = "1 " * 10000
            self.mode = "normal"
        elif self.mode == "extra":
            data = "".join(value(devtype, block, offset, fmt, i) + " " for i in range(count + 40))
            self.mode = "normal"
        else:
            data = "".join(value(devtype, block, offset, fmt, i) + " " for i in range(count))
        reply = "R00{" + data + "}|"
        total = checksum(reply)
        if self.mode == "badsum":
            total = (total + 1) & 0xFFFF
            self.mode = "normal"
        return reply + "%04X\r" % total + ">"


def main():
    driver = Driver()
    for command in sys.stdin:
        words = command.split()
        if not words:
            continue
        if words[0] == "hex":
            data = bytes.fromhex(words[1]).decode("latin-1") if len(words) > 1 else ""
            answer = driver.take(data).encode("latin-1").hex()
            print(answer if answer else "-", flush=True)
        elif words[0] == "mode":
            driver.mode = words[1]
            print("ok", flush=True)
        elif words[0] == "requests":
            print(";".join(driver.requests) if driver.requests else "-", flush=True)


if __name__ == "__main__":
    main()
