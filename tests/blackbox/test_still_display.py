"""A still sign costs next to nothing: the display draws and sends a frame only when something in
it changed. On the real signfw in virtual time (--frames, read with Pillow) what must change
still does, and when it must: a clock field in an otherwise still frame turns over every second
(checked against Python's own clock from the controller's fixed start), a still message goes to
the display logic again at every brightness step of a schedule (at the step's own tick), and
the heartbeat pixel blinks while no message plays."""
import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
from ci import needs_pillow  # noqa: E402

FONT = {"PROBE.FNT": oracle.font_file("PROBE.FNT")}
MONO_FO = '<FO fc="PROBE.FNT" clr="1"/>'
# The controller's clock at tick 0: a clock that "restarts" where it stopped.
CLOCK_START = datetime.datetime(2024, 3, 1, 11, 59, 50, tzinfo=datetime.timezone.utc)
RTC = ("offset_ms 0\nrestart_base_ms %d\n" % (CLOCK_START.timestamp() * 1000)).encode()
# The schedule runs its entries every 50 ticks.
SCHEDULE_TICKS = 50
HEARTBEAT_TICKS = 150


def own_address():
    pid = os.getpid() & 0x3FFFFF
    return "127.%d.%d.%d" % (64 + (pid >> 16), (pid >> 8) & 0xFF, pid & 0xFF)


def still(body, hold=30):
    return ('<MS type="MONO1"><FR ht="%d"><WD x="0" y="0" w="32" h="8">%s%s</WD></FR></MS>'
            % (hold, MONO_FO, body)).encode()


def picture(text):
    return oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(0, text)]).rows()


def run(card, seconds, state_files=None):
    p = play.Play(play.config(8, 32, "MONO1"), card, seconds, args=("--bind", own_address()),
                  state_files=state_files)
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return p.port(0)


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class StillDisplay(unittest.TestCase):
    def test_a_clock_in_a_still_frame_turns_over_every_second(self):
        frames = run(dict(FONT, **{"CLOCK.FYM": still('<TIME fmt="%M:%S"/>'),
                                   "PLAYLIST.XML": play.playlist("CLOCK.FYM")}), 10, {"monitor.rtc": RTC})
        clock = {}
        for s in range(60 * 60):
            t = CLOCK_START + datetime.timedelta(seconds=s)
            clock["".join(picture(t.strftime("%M:%S")))] = t
        shown = [(f.tick, clock.get("".join(f.lit()))) for f in frames]
        first = next(i for i, (_, t) in enumerate(shown) if t is not None)
        self.assertTrue(all(t is not None for _, t in shown[first:]), "a frame of the message shows no time")
        times = [t for _, t in shown[first:]]
        # Every second once, in order, for the whole run.
        self.assertGreaterEqual(len(times), 9)
        self.assertEqual([(t - times[0]).total_seconds() for t in times], list(range(len(times))))
        # Each second shows within a refresh of the text (a tenth of a second) of its start.
        for tick, t in shown[first + 1:]:
            late = CLOCK_START + datetime.timedelta(milliseconds=10 * tick) - t
            self.assertTrue(datetime.timedelta(0) <= late <= datetime.timedelta(milliseconds=200), (tick, t))

    def test_a_still_message_goes_out_again_at_each_brightness_step(self):
        # Down every 4th run of the schedule, up every 6th (up wins when both come together).
        schedule = ('<SCH>\r\n<ENT><DIM mod="MAN" val="30"/><FRQ val="4"/></ENT>\r\n'
                    '<ENT><DIM mod="MAN" val="80"/><FRQ val="6"/></ENT>\r\n</SCH>\r\n')
        card = dict(FONT, **{"AB.FYM": still("AB"), "PLAYLIST.XML": play.playlist("AB.FYM"),
                             "DIM.FYQ": schedule.encode(),
                             "SYSTEM.XML": b'<SYS>\r\n<SCH name="DIM.FYQ" tstamp="0"/>\r\n</SYS>\r\n'})
        frames = run(card, 14)
        shown = [f for f in frames if f.lit() == picture("AB")]
        first = frames.index(shown[0])
        self.assertEqual(frames[first:], shown, "the message's picture changed while it stood")
        levels = sorted({f.brightness for f in shown})
        self.assertEqual(len(levels), 2, levels)
        # The runs k of the schedule at which the level changes, and the level after each.
        changes, level = [], None
        for k in range(1, 200):
            new = "up" if k % 6 == 0 else "down" if k % 4 == 0 else level
            if new != level and level is not None:
                changes.append((k, new))
            level = new
        # Every frame after the first is a step, at the tick of its schedule run: their gaps
        # are those of the schedule's steps, the direction alternates with them.
        seen = [(f.tick, "up" if f.brightness == levels[1] else "down") for f in shown[1:]]
        self.assertGreaterEqual(len(seen), 5, seen)
        gaps = [b[0] - a[0] for a, b in zip(seen, seen[1:])]
        for start in range(len(changes) - len(seen)):
            wanted = changes[start:start + len(seen)]
            if [d for _, d in wanted] == [d for _, d in seen] and all(
                    abs(g - SCHEDULE_TICKS * (b[0] - a[0])) <= 2 for g, a, b in zip(gaps, wanted, wanted[1:])):
                break
        else:
            self.fail("the brightness steps %s do not follow the schedule's %s" % (seen, changes[:12]))

    def test_the_heartbeat_blinks_while_no_message_plays(self):
        frames = run(dict(FONT, **{"PLAYLIST.XML": play.playlist()}), 10)
        blank = ["." * 32] * 8

        def beat(rows):
            # The last row's last pixel (and the one beside it when the network is up).
            return rows[:7] == blank[:7] and rows[7][:30] == "." * 30 and rows[7][31] == "#"

        start = next(i for i, f in enumerate(frames) if beat(f.lit()))
        pictures = [(f.tick, f.lit()) for f in frames[start:]]
        self.assertGreaterEqual(len(pictures), 6, [t for t, _ in pictures])
        for i, (tick, rows) in enumerate(pictures):
            self.assertTrue(beat(rows) if i % 2 == 0 else rows == blank, (tick, rows))
        # The pixel had turned on before the first picture of the idle display: from its first
        # change on it changes every 1.5 s.
        for (a, _), (b, _) in zip(pictures[1:], pictures[2:]):
            self.assertLessEqual(abs(b - a - HEARTBEAT_TICKS), 2, (a, b))


if __name__ == "__main__":
    unittest.main()
