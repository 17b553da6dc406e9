"""The legacy Kest command set, seen by an independent client on the uart0 pseudo-terminal: message
and graphic files sent and fetched in blocks, the graphic and message lists, removing a message
with the graphics only it shows, running and stopping messages,
the status report against Python's datetime, dimming and test patterns through it, a counter
stepping in the real-time data once a virtual second and blanking the sign at its end, and the
reset that clears the stored content. The controller runs in virtual time."""
import datetime
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, run, wait_until  # noqa: E402

ZONE_MINUTES = 150
CONFIG = ('<CFG dlog="ON"><SCRTY user="Admin" pswrd="abc" auth="OFF"/><TIME dst="0" zn="%d"/></CFG>'
          % ZONE_MINUTES)
HOST_TIME = 1700000000  # 2023-11-14 22:13:20 UTC
# Flash files the reset with clean-up deletes (or keeps).
FLASH_FILES = {"TIMER.XML": b"<TIMER/>", "X.FNT": b"font", "KEPT.BIN": b"kept"}
COUNTER_OFFSET = 300


def message_showing(*graphics):
    """A control-code message: one frame per graphic (form feed, hold time, G, effect, name)."""
    return b"".join(b"\x0c005G00" + g.encode().ljust(17, b"\x00") for g in graphics)


def playlist_messages(client):
    """The legacy messages on the playlist: the message list's first records."""
    names, from_playlist, _ = kest.legacy_list(client, 9)
    return [name for name, _ in names[:from_playlist]]


def status_fields(reply):
    """The parts of the 128-byte status reply a host reads."""
    def text(at, size):
        return reply[at:at + size].split(b"\x00", 1)[0].decode("latin-1")
    seconds, minutes, hours, day, month, years = reply[27:33]
    return {
        "time": datetime.datetime(years + 1900, month + 1, day, hours, minutes, seconds),
        "again": reply[27:33] == reply[33:39],
        "brightness": reply[42],
        "has_message": reply[43],
        "message": text(44, 17),
        "size": (int.from_bytes(reply[103:105], "little"), int.from_bytes(reply[105:107], "little")),
        "constants": (reply[21], reply[22], int.from_bytes(reply[81:85], "little"), reply[102], reply[109],
                      int.from_bytes(reply[111:113], "little")),
    }


class LegacyCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = StateDir()
        cls.state = cls._dir.__enter__()
        r = run(["--state", cls.state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
        assert r.returncode == 0, r.stdout + r.stderr
        tfs_image.add_file(cls.state, "CONFIG.XML", CONFIG.encode("utf-8"), "p")
        for name, data in FLASH_FILES.items():
            tfs_image.add_file(cls.state, name, data)
        cls.controller = Controller(cls.state, "--time", "virtual")
        cls.controller.wait_for("Executing RW7305916")
        cls.client = kest.KestClient(kest.SerialTransport(os.path.join(cls.state, "uart0")), timeout=2.0)
        assert kest.end_modem_check(cls.client.transport), "the modem check never ended"
        for _ in range(10):
            if cls.client.ping() is not None:
                break

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    def status(self):
        reply = kest.legacy(self.client, [2])
        self.assertIsNotNone(reply)
        self.assertEqual(len(reply), 128)
        return status_fields(reply)

    def test_a_files_travel_in_blocks_and_lists(self):
        client = self.client
        self.assertEqual(kest.legacy_upload_open(client, 5, "BIG", 1000001, 200), 3)
        self.assertEqual(kest.legacy_upload_open(client, 5, "BIG", 1000000, 200), 0)
        # Blocks in reverse order store the same file.
        news = bytes((i * 7 + 1) & 0xFF for i in range(500))
        self.assertEqual(set(kest.legacy_upload(client, 5, "DATA", news, order=[3, 2, 1])), {0})
        status, count, block_size, size = kest.legacy_retrieve(client, 8, "DATA")
        self.assertEqual((status, count, block_size, size), (0, 3, 247, 500))
        got = b"".join(kest.legacy_fetch(client, n)[1] for n in range(1, count + 1))
        self.assertEqual(got, news + bytes(3 * 247 - 500))
        self.assertEqual(kest.legacy_fetch(client, 1)[0], 7)
        self.assertEqual(kest.legacy_retrieve(client, 8, "NOSUCH")[0], 2)

        graphics = {"G%d" % n: bytes([n]) * (10 * n) for n in range(1, 9)}
        for name, data in graphics.items():
            self.assertEqual(set(kest.legacy_upload(client, 26, name, data)), {0}, name)
        names, from_playlist, blocks = kest.legacy_list(client, 27)
        self.assertEqual(sorted(names), sorted((name, len(data)) for name, data in graphics.items()))
        self.assertEqual(len(blocks), 2)
        self.assertEqual(blocks[0][224:], bytes(23))
        self.assertEqual(blocks[1][32:], b"\xff" * 215)
        self.assertEqual(kest.legacy_fetch(client, 2)[0], 7)

        # Removing a message takes the graphics no other message shows.
        self.assertEqual(set(kest.legacy_upload(client, 5, "ONE", message_showing("G1", "G2"))), {0})
        self.assertEqual(set(kest.legacy_upload(client, 5, "OTHER", message_showing("G2"))), {0})
        self.assertEqual(kest.legacy_status(client, bytes([10, 0]) + kest.legacy_name("ONE")), 0)
        names = [name for name, _ in kest.legacy_list(client, 27)[0]]
        self.assertNotIn("G1", names)
        self.assertIn("G2", names)
        self.assertEqual(kest.legacy_status(client, bytes([30, 0]) + kest.legacy_name("G3")), 0)
        self.assertEqual(kest.legacy_status(client, bytes([30, 0]) + kest.legacy_name("G3")), 2)

    def test_b_messages_on_the_playlist_and_the_status_report(self):
        client = self.client
        self.assertEqual(kest.set_time(client, HOST_TIME), 0)
        self.assertEqual(set(kest.legacy_upload(client, 5, "NEWS", b"\x0c005\x02NEWS\x03")), {0})
        run_news = bytes([6, 0]) + kest.legacy_name("NEWS") + bytes([0, 1])
        self.assertEqual(kest.legacy_status(client, run_news), 0)
        self.assertEqual(kest.legacy_status(client, run_news), 0)
        self.assertEqual(playlist_messages(client), ["NEWS"])
        # A longer name that begins the same is another message.
        self.assertEqual(kest.legacy_status(client, bytes([6, 0]) + kest.legacy_name("NEW") + bytes([0, 1])), 2)

        names, from_playlist, _ = kest.legacy_list(client, 9)
        self.assertEqual(from_playlist, 1)
        self.assertEqual(names[0], ("NEWS", 0))
        self.assertEqual([n for n, _ in names].count("NEWS"), 1)
        self.assertIn(("OTHER", len(message_showing("G2"))), names)

        fields = wait_until(lambda: (lambda f: f if f["message"] == "NEWS" else None)(self.status()), 60,
                            "the status never named NEWS")
        self.assertEqual(fields["has_message"], 1)
        self.assertTrue(fields["again"])
        self.assertEqual(fields["constants"], (3, 12, 15360, 3, 2, 20000))
        # The clock in the configured zone, as Python's datetime tells it.
        zone = datetime.timezone(datetime.timedelta(minutes=ZONE_MINUTES))
        start = datetime.datetime.fromtimestamp(HOST_TIME, zone).replace(tzinfo=None)
        self.assertTrue(start <= fields["time"] <= start + datetime.timedelta(minutes=10), fields["time"])

        # Dimming on the 0-60 scale, seen in the status as 2 x (brightness / 3), at most 63; the
        # configured lowest brightness (6) holds.
        for legacy_level in (60, 30, 0):
            with self.subTest(level=legacy_level):
                self.assertEqual(kest.legacy_status(client, [14, 0, legacy_level]), 0)
                level = max(1, min(100, legacy_level + 2 * legacy_level // 3))
                self.assertEqual(self.status()["brightness"], min(63, 2 * (max(6, level) // 3)))
        self.assertEqual(kest.legacy_status(client, [17, 1]), 0)
        wait_until(lambda: self.status()["message"] == "TEST_PAT", 60, "no test pattern")
        self.assertEqual(kest.legacy_status(client, [17, 0]), 0)
        wait_until(lambda: self.status()["message"] == "NEWS", 60, "the message never came back")

        stop_news = bytes([7, 0]) + kest.legacy_name("NEWS", 21)
        self.assertEqual(kest.legacy_status(client, stop_news), 0)
        self.assertEqual(kest.legacy_status(client, stop_news), 2)
        self.assertEqual(playlist_messages(client), [])

    def counter_values(self, *offsets):
        """The counters' 13-character fields in the real-time data, read as numbers."""
        opened, rtd, _ = kest.retrieve(self.client, "RTD.BIN")
        self.assertIsNotNone(rtd, opened)
        values = []
        for offset in offsets:
            field = rtd[offset:offset + 13].decode("latin-1").replace(" ", "")
            values.append(int(field) if re.fullmatch(r"[+-]?\d+", field) else None)
        return values

    def set_counter(self, selector, end, offset, end_action):
        """A counter from 0 to end by 1 each second, written into the real-time data (flag 4)."""
        request = bytearray(36)
        request[0:5] = bytes([21, selector, 4, 0, end_action])
        request[5:7] = offset.to_bytes(2, "little")
        request[29:33] = end.to_bytes(4, "little")
        request[33] = 1
        request[34:36] = (1).to_bytes(2, "little")
        return kest.legacy_status(self.client, request)

    def test_c_counters_step_each_second_and_blank_the_sign_at_their_end(self):
        client = self.client
        self.assertEqual(kest.legacy_status(client, bytes([6, 0]) + kest.legacy_name("NEWS") + bytes([0, 1])), 0)
        self.assertEqual(playlist_messages(client), ["NEWS"])
        # Counter 1 blanks the sign at 10; counter 2 (selector 2) runs on.
        self.assertEqual(self.set_counter(1, 10, COUNTER_OFFSET, 1), 0)
        self.assertEqual(self.set_counter(2, 100000, COUNTER_OFFSET + 20, 0), 0)
        self.assertEqual(kest.legacy_status(client, [0x23, 3]), 0)

        # Counter 2 against the controller's clock: steps of a second. The real-time data is
        # copied when its retrieval opens, right after the clock is read.
        def sample():
            clock = self.status()["time"]
            return clock, self.counter_values(COUNTER_OFFSET + 20)[0]
        first = wait_until(lambda: (lambda s: s if s[1] else None)(sample()), 60, "counter 2 never stepped")
        second = wait_until(lambda: (lambda s: s if s[1] >= first[1] + 5 else None)(sample()), 60,
                            "counter 2 stopped stepping")
        # At most one step a second; a schedule tick that a loaded host delays can only slow it.
        elapsed = (second[0] - first[0]).total_seconds()
        self.assertLessEqual(second[1] - first[1], elapsed + 2, (first, second))

        wait_until(lambda: playlist_messages(client) == [] and kest.running_message(client)[0] == "", 60,
                   "the playlist never emptied")
        self.assertEqual(self.counter_values(COUNTER_OFFSET)[0], 10)
        # Stopped, counter 2 stands still (a step already under way as the stop arrives may land:
        # look from a second after it, over three seconds of the controller's clock). The clock
        # reads in whole seconds, so a full second has passed once it has moved on by two.
        self.assertEqual(kest.legacy_status(client, [0x24, 2]), 0)
        start = self.status()["time"]
        wait_until(lambda: (self.status()["time"] - start).total_seconds() >= 2, 60, "the clock stood still")
        stopped = sample()
        wait_until(lambda: (self.status()["time"] - stopped[0]).total_seconds() >= 3, 60, "the clock stood still")
        self.assertEqual(self.counter_values(COUNTER_OFFSET + 20)[0], stopped[1])

    def test_d_a_schedule_upload_replaces_the_others_once_it_is_stored(self):
        """One legacy schedule is kept: the one stored last. An upload cut before its last block
        (the host went) leaves the one stored before; the next whole upload replaces it. Before,
        the others went at the opening."""
        client = self.client
        record = bytes([1, 0, 0, 1, 0, 0, 11, 31, 23, 59, 0x7F]) + b"DATA".ljust(21, b"\x00")

        def schedules():
            return sorted(name for name in tfs_image.read_files(self.state) if name.endswith(".OSC"))

        self.assertEqual(set(kest.legacy_upload(client, 11, "FIRST", record)), {0})
        self.assertEqual(schedules(), ["FIRST.OSC"])
        self.assertEqual(kest.legacy_upload_open(client, 11, "CUT", 2 * len(record), len(record)), 0)
        self.assertEqual(kest.legacy_upload_block(client, 1, record), 0)
        self.assertEqual(schedules(), ["FIRST.OSC"], "the schedule stored before went for an upload never ended")
        self.assertEqual(set(kest.legacy_upload(client, 11, "SECOND", record)), {0})
        self.assertEqual(schedules(), ["SECOND.OSC"])

    def test_z_reset_clears_the_stored_content(self):
        self.assertEqual(kest.legacy_status(self.client, [18, 0, 1]), 0)
        self.controller.wait_for("Executing RW7305916", count=2, timeout=60)
        files = tfs_image.read_files(self.state)
        for gone in ("SYSTEM.XML", "TIMER.XML", "X.FNT", "OTHER.OMS", "G2.OGR"):
            self.assertNotIn(gone, files)
        self.assertIn("KEPT.BIN", files)
        self.assertIn("CONFIG.XML", files)


if __name__ == "__main__":
    unittest.main()
