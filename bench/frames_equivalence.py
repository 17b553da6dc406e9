#!/usr/bin/env python3
"""Frame equivalence of two builds of signfw: plays a set of messages (effects, fields and clocks,
brightness changes, still messages, start-up pages, test patterns, sign sections) in virtual time
with --frames, and compares the frames folders byte for byte (every PNG and frames.txt with its
ticks). For changes that must not alter a single output, such as work skipped when nothing in a
frame changed.

    frames_equivalence.py record PROGRAM OUT     keep the frames of each scenario in OUT/NAME
    frames_equivalence.py compare OUT_A OUT_B    compare two recordings (exit 1 on a difference)
    frames_equivalence.py run PROGRAM_A PROGRAM_B  both, in a scratch folder

Each state folder is made as a user would (CONFIG.XML in the flash, files on a FAT16 card with
mtools) and its clock starts at a fixed time, so that a run repeats itself exactly. Needs
dosfstools and mtools."""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "unit", "display_core"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
import tfs_image  # noqa: E402

# The controller's clock at tick 0 (UTC milliseconds): 2024-03-01 11:59:50, ten seconds before a
# minute, an hour and a half-day turn over.
CLOCK_START_MS = 1709294390000

# A loopback address of this run's own, so that its ports are its controller's alone.
ADDRESS = "127.57.%d.%d" % ((os.getpid() >> 8) & 0xFF, os.getpid() & 0xFF)

FONT = {"PROBE.FNT": oracle.font_file("PROBE.FNT")}
MONO_FO = '<FO fc="PROBE.FNT" clr="1"/>'
RED_FO = '<FO fc="PROBE.FNT" clr="31744"/>'


def mono(body):
    return ('<MS type="MONO1">%s</MS>' % body).encode()


def card(messages, extra=None):
    """The probe font, the messages and a playlist of them in this order."""
    files = dict(FONT)
    files.update({name: data for name, data in messages})
    files["PLAYLIST.XML"] = play.playlist(*[name for name, _ in messages])
    files.update(extra or {})
    return files


def schedule(*entries):
    return ("<SCH>\r\n" + "".join("<ENT>%s</ENT>\r\n" % e for e in entries) + "</SCH>\r\n").encode()


def with_schedule(text):
    return {"SCHED.FYQ": text, "SYSTEM.XML": b'<SYS>\r\n<SCH name="SCHED.FYQ" tstamp="0"/>\r\n</SYS>\r\n'}


def scenarios():
    """(name, CONFIG.XML or None for a factory-new controller, card files or None for a blank
    card, seconds of messages, flash files, program options, sensors.rc)."""
    hello = '<WD x="0" y="0" w="256" h="64">%s<JS h="C"/>HELLO</WD>' % RED_FO
    counting = schedule('<CSET num="2" srt="0" stp="3000" inc="1"/><ALW/>', '<CSRT num="2" opt="0"/><ALW/>',
                        '<CINC num="2"/><FRQ val="2"/>')
    dimming = schedule('<DIM mod="MAN" val="30"/><FRQ val="6"/>', '<DIM mod="MAN" val="80"/><FRQ val="10"/>')
    lcr = "".join('<FR ht="0.5"><WD x="0" y="0" w="32" h="8">%s<JS h="%s"/>AB</WD></FR>' % (MONO_FO, j)
                  for j in "LCR")
    logo = [1 if (x * 3 + y) % 5 == 0 or x == 15 else 0 for y in range(8) for x in range(16)]
    images = mono('<FR ht="0.5" im="LOGO"></FR><FR ht="0.5" im="ZIP"></FR>') + (
        oracle.image_record("LOGO", 16, 8, 1, oracle.pack_bits(logo, 1)) +
        oracle.image_record("ZIP", 16, 8, 1, oracle.pack_bits(logo[::-1], 1), compressed=True))
    sections = '<STYPE ct="MONO1" w="32" h="8" x="0" y="0"/><STYPE ct="MONO1" w="16" h="8" x="40" y="0"/>'
    two = mono('<FR ht="1"><WD x="0" y="0" w="32" h="8">%sAB</WD><WD x="32" y="0" w="24" h="8">%s<JS h="R"/>BA'
               '</WD></FR>' % (MONO_FO, MONO_FO))
    fields = ('<FR ht="4"><WD x="0" y="0" w="64" h="8">%s<TIME fmt="%%H:%%M:%%S"/></WD>'
              '<WD x="0" y="8" w="64" h="8">%s<CNTR num="2" fmt="%%d"/> <TMR num="2" fmt="%%M:%%S"/></WD>'
              '<WD x="0" y="16" w="64" h="8">%s<TEMP fmt="%%d"/></WD></FR>' % (MONO_FO, MONO_FO, MONO_FO))
    oms = oracle.oms_frame(20, [(1, 0, b"AB")])
    return [
        ("factory", None, None, 30, None, (), None),
        ("still-hold", play.config(64, 256, "RGB16M"),
         card([("HELLO.FYM", ('<MS type="RGB32K"><FR ht="5">%s</FR></MS>' % hello).encode())]), 12, None, (),
         None),
        ("still-no-hold", play.config(64, 256, "RGB16M"),
         card([("HELLO.FYM", ('<MS type="RGB32K"><FR>%s</FR></MS>' % hello).encode())]), 6, None, (), None),
        ("justify", play.config(8, 32, "MONO1"), card([("AB.FYM", mono(lcr))]), 6, None, (), None),
        ("colours", play.config(16, 64, "RGB16M"),
         card([("RGB.FYM", b'<MS type="RGB32K"><FR ht="1" bg="65280"><WD x="8" y="2" w="40" h="12" bg="31">'
                           b'<FO fc="PROBE.FNT" clr="31744"/><JS h="C"/>AB</WD></FR></MS>')]), 4, None, (), None),
        ("images", play.config(8, 32, "MONO1"), card([("IMG.FYM", images)]), 5, None, (), None),
        ("scroll-in", play.config(8, 32, "MONO1"),
         card([("SLT.FYM", mono('<FR><WD w="32" h="8" en="SLT" enr="120">%sAB</WD></FR>' % MONO_FO))]), 4, None,
         (), None),
        ("scroll-out", play.config(8, 32, "MONO1"),
         card([("OUT.FYM", mono('<FR ht="0.3"><WD w="32" h="8" ex="SRT" exr="120">%sAB</WD></FR>' % MONO_FO)),
               ("NEXT.FYM", mono('<FR ht="0.3"><WD w="32" h="8">%sBA</WD></FR>' % MONO_FO))]), 4, None, (), None),
        ("travel", play.config(8, 32, "MONO1"),
         card([("TRL.FYM", mono('<FR ht="2"><WD w="32" h="8" hd="TRL" hdr="120">%sAB</WD></FR>' % MONO_FO))]), 5,
         None, (), None),
        ("hold-effects", play.config(8, 32, "MONO1"),
         card([("HF.FYM", mono('<FR ht="2" hd="HF1"><WD w="16" h="8">%sAB</WD><WD x="16" w="16" h="8" hd="HB1">'
                               '%sBA</WD></FR><FR ht="0.05"><WD w="32" h="8">%sA</WD></FR>'
                               % (MONO_FO, MONO_FO, MONO_FO)))]), 6, None, (), None),
        ("flash", play.config(8, 32, "MONO1"),
         card([("FL.FYM", mono('<FR ht="3"><WD w="32" h="8">%s<FL>AB</FL>B</WD></FR>' % MONO_FO))]), 5, None, (),
         None),
        ("fields", play.config(24, 64, "MONO1"), card([("F.FYM", mono(fields))], with_schedule(counting)), 12,
         None, (), "sensor temp 21\n"),
        ("brightness", play.config(8, 32, "MONO1"),
         card([("AB.FYM", mono('<FR ht="30"><WD w="32" h="8">%sAB</WD></FR>' % MONO_FO))], with_schedule(dimming)),
         12, None, (), "sensor light 260\n"),
        ("control-code", play.config(8, 32, "MONO1"),
         {"08X04_1.FNT": oracle.font_file("08X04_1.FNT"), "PLAYLIST.XML": play.playlist("T.OMS")}, 4,
         {"T.OMS": oms}, (), None),
        ("sections", play.config(8, 64, "MONO1", sections), card([("TWO.FYM", two)]), 4, None, (), None),
        ("test-patterns", play.config(8, 32, "MONO1"), card([]), 20, None, ("--address", "0"), None),
    ]


def play_one(program, scenario, out):
    """One scenario with one program; its frames folder goes to out (made anew)."""
    name, config, files, seconds, flash_files, args, sensors = scenario
    with tempfile.TemporaryDirectory(prefix="signfw-equivalence-") as tmp:
        state = os.path.join(tmp, "state")
        os.makedirs(state)
        # A clock that starts where it was stopped: the same in every run.
        with open(os.path.join(state, "monitor.rtc"), "w") as f:
            f.write("offset_ms 0\nrestart_base_ms %d\n" % CLOCK_START_MS)
        if config is not None:
            tfs_image.add_file(state, "CONFIG.XML", config, flags="p")
        for flash_name, data in (flash_files or {}).items():
            tfs_image.add_file(state, flash_name, data)
        if files is not None:
            play.make_card(os.path.join(state, "sdcard.img"), files)
        if sensors is not None:
            with open(os.path.join(state, "sensors.rc"), "w") as f:
                f.write(sensors)
        frames = os.path.join(tmp, "frames")
        r = subprocess.run([program, "--state", state, "--bind", ADDRESS, "--time", "virtual", "--for",
                            str(seconds + play.START_PAGES_SECONDS), "--frames", frames] + list(args),
                           capture_output=True, text=True, timeout=600, env=dict(os.environ, TZ="UTC0"))
        if r.returncode != 0:
            raise SystemExit("%s: %s ended %d:\n%s" % (name, program, r.returncode, r.stderr[-2000:]))
        shutil.rmtree(out, ignore_errors=True)
        shutil.copytree(frames, out)


def record(program, out):
    for scenario in scenarios():
        play_one(os.path.abspath(program), scenario, os.path.join(out, scenario[0]))
        with open(os.path.join(out, scenario[0], "frames.txt")) as f:
            print("%-14s %5d frames" % (scenario[0], len(f.readlines())))


def compare(a, b):
    """Every scenario's folders hold the same files with the same bytes; prints what differs."""
    same = True
    for scenario in scenarios():
        da, db = os.path.join(a, scenario[0]), os.path.join(b, scenario[0])
        names = sorted(set(os.listdir(da)) | set(os.listdir(db)))
        differing = [n for n in names if not (os.path.exists(os.path.join(da, n)) and os.path.exists(
            os.path.join(db, n)) and filecmp.cmp(os.path.join(da, n), os.path.join(db, n), shallow=False))]
        print("%-14s %5d files  %s" % (scenario[0], len(names),
                                       "identical" if not differing else "DIFFER: " + " ".join(differing[:6])))
        same = same and not differing
    return same


def main(argv):
    if not play.available():
        raise SystemExit("needs dosfstools and mtools")
    if len(argv) == 4 and argv[1] == "record":
        record(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        return 0 if compare(argv[2], argv[3]) else 1
    if len(argv) == 4 and argv[1] == "run":
        with tempfile.TemporaryDirectory(prefix="signfw-equivalence-") as tmp:
            record(argv[2], os.path.join(tmp, "a"))
            record(argv[3], os.path.join(tmp, "b"))
            return 0 if compare(os.path.join(tmp, "a"), os.path.join(tmp, "b")) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
