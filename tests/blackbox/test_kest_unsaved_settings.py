"""Every Kest command whose change SYSTEM.XML keeps across a restart answers 2 ("done, not saved")
when the card does not take the file, and 0 when it does: 80 0A blanking with a schedule running,
80 0C running a schedule, 80 0D stopping it, 80 0E dimming and 80 10 setting the display mode. A
run of a schedule that does not load answers 1 either way (it changes nothing to save). The
legacy set's run schedule (12), stop schedule (13) and dimming (14) answer their failure, also 2. The
card is made read-only from the console (`xum -d sd protect`) around each command and writable
again after it; each command is then sent again and answered 0. One controller, in virtual time,
on serial port 1."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, booted_state  # noqa: E402

DONE, NOT_DONE, NOT_SAVED = 0, 1, 2
SCHEDULE = "KEPT.FYQ"
BROKEN_SCHEDULE = "BROKEN.FYQ"
EMPTY_SCHEDULE = b"<SCH>\r\n</SCH>"
LEGACY_SCHEDULE = "WEEK"


def legacy_schedule():
    """A stored legacy schedule of one record: message NEWS every day of the year, all day."""
    record = bytearray(32)
    record[0] = 1
    record[2:10] = bytes([1, 1, 0, 0, 12, 31, 23, 59])  # from 1 January 00:00 to 31 December 23:59
    record[10] = 0x7F  # every day of the week
    record[11:15] = b"NEWS"
    return bytes(record)


class UnsavedSettings(unittest.TestCase):
    def setUp(self):
        self.state = booted_state(self)
        self.controller = Controller(self.state, "--time", "virtual")
        self.addCleanup(self.controller.close)
        self.controller.wait_for("Executing RW7305916")
        self.client = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=5.0)
        self.addCleanup(self.client.close)
        self.assertTrue(kest.end_modem_check(self.client.transport), "the modem check never ended")
        self.consoled = 0

    def console(self, command):
        """Types a card command and waits until the console has carried it out: the free-space
        line typed after it has come."""
        self.consoled += 1
        self.controller.type(command)
        self.controller.type("xum -d sd free")
        self.controller.wait_for("byte free:", count=self.consoled)

    def test_each_command_whose_change_system_xml_keeps_answers_2_when_the_card_does_not_take_it(self):
        client = self.client
        self.assertEqual(kest.upload(client, SCHEDULE, EMPTY_SCHEDULE), [0, 0])
        self.assertEqual(kest.legacy_upload(client, 11, LEGACY_SCHEDULE, legacy_schedule()), [0, 0])

        def run_schedule():
            return kest.run_schedule(client, SCHEDULE)

        def legacy(*payload):
            return lambda: kest.legacy_status(client, bytes(payload))

        self.assertEqual(kest.upload(client, BROKEN_SCHEDULE, b"<SCH><ENT"), [0, 0])

        cases = [
            # (command, what makes it save, the command[, its answers with the card read-only and
            # writable])
            ("80 0A blank", run_schedule, lambda: kest.status_of(client, bytes([0x80, 0x0A]))),
            ("80 0C run a schedule", None, run_schedule),
            # The schedule that ran runs on and SYSTEM.XML is left as it is: the run failed.
            ("80 0C run a schedule that does not load", run_schedule,
             lambda: kest.run_schedule(client, BROKEN_SCHEDULE), (NOT_DONE, NOT_DONE)),
            ("80 0D stop the schedule", run_schedule, lambda: kest.stop_schedule(client)),
            ("80 0E dimming", None, lambda: kest.set_dimming(client, False, 30)),
            ("80 10 display mode", None, lambda: kest.set_display_mode(client, 0)),
            ("legacy 12 run the stored schedule", None, legacy(12)),
            ("legacy 13 stop the schedule", legacy(12), legacy(13)),
            ("legacy 14 dimming", None, legacy(14, 0, 30)),
        ]
        for what, before, command, *answers in cases:
            with self.subTest(what):
                answers = answers[0] if answers else (NOT_SAVED, DONE)
                for writable, answer in zip((False, True), answers):
                    if before is not None:
                        self.assertEqual(before(), DONE, "%s: set up with the card writable" % what)
                    if not writable:
                        self.console("xum -d sd protect")
                    try:
                        self.assertEqual(command(), answer, "%s with the card %s" % (
                            what, "writable" if writable else "read-only"))
                    finally:
                        if not writable:
                            self.console("xum -d sd unprotect")


if __name__ == "__main__":
    unittest.main()
