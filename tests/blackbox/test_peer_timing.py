"""Kest hosts whose timing the controller must keep in virtual time: a host in host time is
answered only when the controller's clock keeps the host's pace while they talk.

- On serial port 1 a frame whose bytes stop for more than half a second is dropped. A ping sent
  in two pieces 0.2 s apart, after the line has been quiet for 2 s (the controller's clock runs
  free by then), is answered only when the first piece's arrival holds the clock to the host's.
- Over TCP 3001 with a TCP receive time-out of 2 s (CONFIG.XML's ENET tcp_timeout), a host that
  pings every half second keeps its connection for as long as it likes: each whole frame gives
  it the time-out again.

Each host waits its gaps with the host's clock: that is the behaviour under test. A round in
which this process itself was held up so long that the gap it meant to leave was no longer
short enough proves nothing either way; it is told and repeated."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402

# The serial link drops a frame whose bytes stop for longer than this (seconds).
SERIAL_FRAME_GAP = 0.5
# Seconds to wait for an answer that should come: generous, the controller answers at once.
ANSWER_BUDGET = 10.0


def ping_frame(tag):
    return kest.frame(1, tag, kest.PING)


def answered(client, tag):
    """Whether the controller's next frames hold the answer to the ping with that tag."""
    deadline = time.monotonic() + ANSWER_BUDGET
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        reply = client.read_reply(left)
        if reply is None:
            return False
        if reply.type == kest.PING and reply.tag == tag:
            return True


class SerialPingInPieces(unittest.TestCase):
    ROUNDS = 3

    def test_a_ping_in_two_pieces_after_a_quiet_line_is_answered_every_time(self):
        with StateDir() as state, Controller(state, "--time", "virtual") as c:
            c.wait_for("Executing RW7305916")
            client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
            self.addCleanup(client.close)
            self.assertTrue(kest.end_modem_check(client.transport), "the modem check never ended")
            # The port answers once the comm tasks have brought it up; the boot's network
            # self-test (its pings are traffic with peers too) has had its say before the rounds.
            self.assertTrue(any(client.ping() is not None for _ in range(10)), "serial port 1 never answered")
            c.wait_for_network_test()
            results = []
            tag = client.tag
            for _ in range(5 * self.ROUNDS):
                if len(results) == self.ROUNDS:
                    break
                tag = (tag + 1) & 0xF
                request = ping_frame(tag)
                time.sleep(2.0)  # the line quiet for longer than the controller's peer grace
                client.send_raw(request[:3])
                sent = time.monotonic()
                time.sleep(0.2)
                gap = time.monotonic() - sent
                client.send_raw(request[3:])
                got = answered(client, tag)
                if not got and gap >= SERIAL_FRAME_GAP - 0.1:
                    print("round repeated: this process left %.2f s between the pieces" % gap, file=sys.stderr)
                    continue
                results.append(got)
            self.assertEqual(len(results), self.ROUNDS, "too few rounds with the pieces 0.2 s apart")
            self.assertEqual(results, [True] * self.ROUNDS, "answers to the pings in pieces")


class TcpPingsWithinTheTimeOut(unittest.TestCase):
    PINGS = 12
    EVERY = 0.5
    TIME_OUT = 2.0

    def test_a_host_pinging_every_half_second_keeps_its_connection_past_the_time_out(self):
        with StateDir() as state:
            os.makedirs(state)
            tfs_image.add_file(state, "CONFIG.XML", b'<CFG>\r\n<ENET tcp_timeout="2"/>\r\n</CFG>\r\n', "p")
            with Controller(state, "--time", "virtual") as c:
                c.wait_for("Executing RW7305916")
                kest.wait_for_port(c.address, 3001)
                for _ in range(3):
                    outcome = self.pings(c.address)
                    if outcome is not None:
                        break
                self.assertEqual(outcome, [True] * self.PINGS + ["closed"], "answers to the pings, in order")

    def pings(self, address):
        """Pings every EVERY seconds over one connection: whether each was answered, then "closed"
        when the controller ends the connection once the host is silent (the time-out is in force);
        None when this process itself was held up for most of the time-out between two pings."""
        client = kest.KestClient(kest.TcpTransport(address, 3001, timeout=ANSWER_BUDGET))
        try:
            results = []
            last = time.monotonic()  # the connection's start, then each answer
            for number in range(self.PINGS):
                time.sleep(self.EVERY)
                gap = time.monotonic() - last
                tag = number & 0xF
                try:
                    client.send_raw(ping_frame(tag))
                    got = answered(client, tag)
                except OSError:
                    got = False  # the controller closed the connection
                if not got and gap >= self.TIME_OUT / 2:
                    print("attempt repeated: this process left %.2f s between two pings" % gap, file=sys.stderr)
                    return None
                results.append(got)
                if not got:
                    return results + [False] * (self.PINGS - len(results))
                last = time.monotonic()
            # Silent now: the connection ends after the time-out (the controller's clock runs
            # free once the grace is over, so long before this budget ends).
            client.transport.sock.settimeout(30.0)
            try:
                while client.transport.sock.recv(4096):
                    pass
                results.append("closed")
            except TimeoutError:
                results.append("still open")
            except OSError:
                results.append("closed")
            return results
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
