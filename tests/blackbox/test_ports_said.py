"""What the program says of its network ports: once they are up, the start-up lists those it
serves on the address of --bind; a port another program holds gets one line naming it (UDP and
TCP alike) while the others are served; a --bind address that is not on this host is refused at
start with one line."""
import os
import socket
import unittest

import tfs_image
from signfw_runner import Controller, StateDir, run


def own_address():
    pid = os.getpid()
    return "127.5.%d.%d" % (1 + pid % 200, 10 + (pid // 200) % 240)


class Ports(unittest.TestCase):
    def test_an_address_not_on_this_host_is_refused_at_start(self):
        with StateDir() as state:
            # 192.0.2.0/24 is for documentation: no host has an address there.
            r = run(["--state", state, "--bind", "192.0.2.7", "--time", "virtual", "--for", "5"])
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stderr, "signfw: --bind 192.0.2.7: no interface of this host has this address\n")
            self.assertEqual(r.stdout, "")
            self.assertFalse(os.path.exists(state), "the state folder was made")

    def test_the_start_up_lists_the_ports_it_serves(self):
        address = own_address()
        with StateDir() as state, Controller(state, "--time", "virtual", "--bind", address) as c:
            c.wait_for("\nTCP 3001, UDP 3702 on %s\n" % address, timeout=60)

    def test_each_port_another_program_holds_gets_a_line(self):
        address = own_address()
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            udp.bind((address, 3702))
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind((address, 3001))
            tcp.listen(1)
            with StateDir() as state:
                tfs_image.add_file(state, "CONFIG.XML",
                                   b'<CFG><PORT type="TCPIP" num="3017" protocol="DEBUG"/></CFG>', "p")
                with Controller(state, "--time", "virtual", "--bind", address) as c:
                    # The listing comes once the ports are up, after what could not be bound.
                    text = c.wait_for("\nTCP 3017 on %s\n" % address, timeout=60)
            said = sorted(line for line in text.splitlines() if line.startswith("netstack:") and " port " in line)
            self.assertEqual(said, ["netstack: TCP port 3001 on %s is in use by another program; not listening" % address,
                                    "netstack: UDP port 3702 on %s is in use by another program; not bound" % address],
                             text)
        finally:
            udp.close()
            tcp.close()


if __name__ == "__main__":
    unittest.main()
