"""The module-link diagnostics of the real program against the link nodes a translation table
declares, in virtual time: the sign's table (port 0: 2 MLCs, 40 modules, an ISAC, a logic card;
port 1: a pixel-driver card) is written by the tests' own table writer, the nodes are scripted with
--link-nodes, the console is the TCP service console and DIAGNOSTICS.XML and LOG.XML come through
an independent Kest client. Two boots: a healthy sign whose MLC 0 starts with a wrong output count,
and a faulty one (MLC 1 dead, module 7 answering 15 ticks late, the ISAC answering with another
address, a third MLC keeping a wrong configuration)."""
import json
import os
import re
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "unit", "modulelink"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import kest_client as kest  # noqa: E402
import link_files  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402
from test_console_module_link import connect, read_until  # noqa: E402

CONSOLE_PORT = 3017
KEST_PORT = 3001
PROMPT = b"Xum>"
MLC_TEMPERATURE = 0x21           # MLC 0's scripted dynamic temperature (answer word 11)
STUBBORN_HARDWARE_ID = 0x1402    # the MLC that keeps its configuration reports this hardware id


def sign_table(mlcs):
    """The sign's table: port 0 with mlcs MLCs (20 modules on output 0 of each of the first two,
    no outputs on a third), 40 modules, an ISAC (counted by MLC 0) and a logic card; port 1 a
    pixel-driver card."""
    ports = [link_files.sign_port_words(0, 0, 255, logic=1, mlcs=mlcs, modules=40, isacs=1),
             link_files.sign_port_words(1, 256, 511, plcs=1)]
    entries = [link_files.mlc_entry(m, 1 if m == 0 else 0, [(100 * (m + 1), 100 * (m + 1) + 1, 20)] if m < 2 else [])
               for m in range(mlcs)]
    plc = link_files.mlc_entry(0, 0, [(7, 8, 3), (9, 10, 4), (11, 12, 5)], dtype=3)
    return link_files.sign_table(ports, {0: entries, 1: [plc]})


def own_address(n):
    return "127.2.%d.%d" % (1 + os.getpid() % 200, 10 + n + 2 * ((os.getpid() // 200) % 100))


class Sign:
    """A booted controller with the table and node script, its console and a Kest client."""

    def __init__(self, n, mlcs, nodes):
        self._state = StateDir()
        self.state = self._state.__enter__()
        self._files = tempfile.TemporaryDirectory(prefix="link-nodes-")
        self.address = own_address(n)
        config = ('<CFG type="16x32RGB16M.PLARN.Xum" dlog="ON">'
                  '<SCRTY user="Admin" pswrd="abc" auth="OFF"/>'
                  '<PORT type="TCPIP" num="%d" protocol="DEBUG"/>'
                  '<PORT type="TCPIP" num="%d" protocol="Kest"/>'
                  '<SK4 ttable="SIGN.HEX" spd="60"/></CFG>' % (CONSOLE_PORT, KEST_PORT))
        tfs_image.add_file(self.state, "CONFIG.XML", config.encode(), "p")
        tfs_image.add_file(self.state, "SIGN.HEX", sign_table(mlcs).encode())
        script = os.path.join(self._files.name, "nodes.json")
        with open(script, "w") as f:
            json.dump({"nodes": nodes}, f)
        self.controller = Controller(self.state, "--time", "virtual", "--bind", self.address, "--card-mb", "16",
                                     "--link-nodes", script)
        try:
            self.controller.wait_for("Executing RW7305916", timeout=60)
            self.controller.wait_for_network_test()
            self.console = connect(self.address, CONSOLE_PORT)
            self.console.sendall(b"\r")
            read_until(self.console, PROMPT, timeout=30, within=True)
            self.kest = kest.KestClient(kest.TcpTransport(self.address, KEST_PORT), timeout=3.0)
        except Exception:
            self.close()
            raise

    def close(self):
        for name in ("kest", "console"):
            if hasattr(self, name):
                getattr(self, name).close()
        self.controller.close()
        self._files.cleanup()
        self._state.__exit__(None, None, None)

    def command(self, line, timeout=60):
        """What the command printed between its echo and the prompt (the diagnostics' own debug
        lines may come before the echo)."""
        self.console.sendall(line.encode() + b"\r")
        echo = line.encode() + b"\n\r"
        got = read_until(self.console, echo, timeout=timeout, within=True)
        got = got[got.index(echo) + len(echo):]
        if PROMPT not in got:
            got += read_until(self.console, PROMPT, timeout=timeout, within=True)
        return got[:got.index(PROMPT)].decode(errors="replace")

    def status(self):
        """GS: its lines, and per port (good, time-outs, hard errors)."""
        text = self.command("xum -d sk4 GS")
        counters = {}
        for port, good, timeouts, hard in re.findall(
                r"([01])    \| ([0-9a-f]{8}) [0-9a-f]{8} \| ([0-9a-f]{8}) [0-9a-f]{8} \| ([0-9a-f]{8}) ", text):
            counters[int(port)] = (int(good, 16), int(timeouts, 16), int(hard, 16))
        return text, counters

    def wait_status(self, done, timeout=120):
        deadline = time.monotonic() + timeout
        while True:
            text, counters = self.status()
            if done(text, counters):
                return text, counters
            if time.monotonic() > deadline:
                raise AssertionError("GS never got there:\n" + text)
            time.sleep(0.3)

    def report(self, name):
        opened, data, _ = kest.retrieve(self.kest, name)
        assert opened.status == 0, (name, opened.status)
        return data

    def mlcs(self):
        """DIAGNOSTICS.XML: the module-link ENT's value and its MLC elements by (port, addr)."""
        root = ET.fromstring(self.report("DIAGNOSTICS.XML"))
        for ent in root.iter("ENT"):
            if ent.get("ds") == "SK4 MLC COMM STATUS" and ent.find("MLC") is not None:
                return int(ent.get("val")), {(int(m.get("port")), int(m.get("addr"))): m.attrib
                                             for m in ent.iter("MLC")}
        raise AssertionError("DIAGNOSTICS.XML has no MLCs")

    def wait_mlcs(self, done, timeout=120):
        deadline = time.monotonic() + timeout
        while True:
            count, mlcs = self.mlcs()
            if done(mlcs):
                return count, mlcs
            if time.monotonic() > deadline:
                raise AssertionError("DIAGNOSTICS.XML never got there: %r" % mlcs)
            time.sleep(0.3)


class HealthySign(unittest.TestCase):
    """MLC 0 starts with a wrong module count on output 0: it is written and ends configured."""

    @classmethod
    def setUpClass(cls):
        cls.sign = Sign(0, 2, [{"port": 0, "type": "mlc", "address": 0, "words": {"1": {"23": 99}}}])

    @classmethod
    def tearDownClass(cls):
        cls.sign.close()

    def test_after_a_cycle_every_node_answered_and_both_mlcs_are_configured(self):
        # Past one whole cycle of port 0 (2 logic, 4 MLC and 120 module and 3 ISAC requests).
        text, counters = self.sign.wait_status(lambda t, c: 0 in c and c[0][0] >= 2 * 129 and 1 in c and c[1][0] > 2)
        for line in ("\rTT Status: Success\n\r", "\rMLC Config Status: Success\n\r",
                     "Cfg Stat Details; Port1:0x00000000 - Port2:0x00000000\n\r",
                     "\rDiagnostic State: Normal State\n\r"):
            self.assertIn(line, text)
        self.assertEqual([counters[p][1:] for p in (0, 1)], [(0, 0), (0, 0)], text)

        count, mlcs = self.sign.mlcs()
        self.assertEqual(count, 0)
        self.assertEqual(sorted(mlcs), [(0, 0), (0, 1)])
        for key, attributes in mlcs.items():
            self.assertEqual(attributes["cstat"], "0", key)
            self.assertNotIn("hdwr_id", attributes)


class FaultySign(unittest.TestCase):
    """MLC 1 dead, module 7 15 ticks late, the ISAC answering as address 5, MLC 2 keeping a pixel
    count on a data line its record leaves unused, whatever it is written."""

    @classmethod
    def setUpClass(cls):
        nodes = [
            {"port": 0, "type": "mlc", "address": 1, "dead": True},
            {"port": 0, "type": "module", "address": 7, "slow": 15, "answers": {"2": [0x7777] * 24}},
            {"port": 0, "type": "isac", "address": 0, "wrong_address": 5},
            {"port": 0, "type": "mlc", "address": 0, "words": {"2": {"11": MLC_TEMPERATURE}}},
            {"port": 0, "type": "mlc", "address": 2, "keeps_config": True,
             "words": {"1": {"9": "0x%x" % STUBBORN_HARDWARE_ID, "31": 3}}},
        ]
        cls.sign = Sign(1, 3, nodes)

    @classmethod
    def tearDownClass(cls):
        cls.sign.close()

    def test_1_faults_are_counted_and_the_failed_mlcs_reported(self):
        sign = self.sign
        count, mlcs = sign.wait_mlcs(lambda m: m[(0, 1)]["cstat"] == "64" and m[(0, 2)]["cstat"] == "168")
        self.assertEqual(count, 2)
        self.assertEqual(mlcs[(0, 0)]["cstat"], "0")
        self.assertEqual(int(mlcs[(0, 2)]["hdwr_id"]), STUBBORN_HARDWARE_ID)

        text, first = sign.status()
        self.assertIn("Cfg Stat Details; Port1:0x00000006 - Port2:0x00000000\n\r", text)
        _, later = sign.wait_status(lambda t, c: c[0][1] > first[0][1] and c[0][2] > first[0][2])
        self.assertEqual(later[1][1:], (0, 0))  # port 1 has no faulty node

        log = sign.report("LOG.XML").decode(errors="replace")
        entries = [e.get("ds") for e in ET.fromstring(log).iter("ENT")]
        self.assertIn("MLC Configuration Change Detected: Port = 0, MLC = 2", entries)
        self.assertIn("MLC Configuration State Initiated", entries)
        self.assertNotIn("MLC Configuration Change Detected: Port = 0, MLC = 0", entries)

    def test_2_console_node_queries_print_the_answer_or_the_time_out(self):
        sign = self.sign
        # The walk keeps the request queue full: the console's queries go out once polling stops.
        # A configuration pass under way (MLC 2 asks for one every cycle) refuses the switch.
        sign.command("xum -d sk4 Stop_Polling")
        deadline = time.monotonic() + 120
        while "\rDiagnostic State: Override State\n\r" not in sign.status()[0]:
            self.assertLess(time.monotonic(), deadline, "polling never stopped")
            time.sleep(0.3)
            sign.command("xum -d sk4 Stop_Polling")
        answer = sign.command("xum -d sk4 MLCdynamic 0 0 2")
        self.assertIn("\n\rMLC Dynamic\n\r", answer)
        self.assertIn("Temp: 0x%04x\n\r" % MLC_TEMPERATURE, answer)
        self.assertIn("Port 0 Addr 1 ID 02 CMD 02 Timeout..\n\r", sign.command("xum -d sk4 MLCdynamic 0 1 2"))
        sign.command("xum -d sk4 Poll_Nodes")


if __name__ == "__main__":
    unittest.main()
