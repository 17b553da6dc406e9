"""A Kest programming-protocol client for tests, written from the protocol's wire format.

Frame: 55 AA, address, length, control (tag << 4 | type), header checksum (the two's complement
of the sum of the five bytes before it), then for the payload-carrying types 0, 5, 8, 9 and 12
the payload and its checksum (the two's complement of the payload's sum, also when it is
empty). Long frames (types 5 and 6) count their length in units of the multiplier. Every
multi-byte value is little-endian.

Tags follow the client policy: each new request takes the next tag (previous + 1, modulo 16);
on a time-out or a NAK the identical frame is sent again. The controller answers a request that
repeats the tag of the one before with its last frame again (a ping is always answered anew), and
over serial it keeps that tag from one client to the next: so a client's first request other than
a ping is preceded by a ping, which the controller always answers and whose tag it keeps, and
every request after it has a tag the controller has not just seen. A reply is taken only when
its tag and its type answer the request (a ping reply for a ping, a multiplier reply for the
multiplier query, a reply or long reply for data, ...).

Log-in (extended command 80 18): mode, the time-out in seconds (little-endian), then the
password form (the password in UCS-2, low byte first, zero-filled to 40 bytes) or, in mode 1,
its MD5 digest. The reply is 80 18 and a status byte (0 logged in, 12 refused, 14 time-out 0).
"""
import hashlib
import os
import select
import socket
import struct
import time

DATA, REPLY, NAK, PING, UNSUPPORTED, LONG_DATA, LONG_REPLY, MULTIPLIER = 0, 1, 2, 3, 4, 5, 6, 7
GROUP_ENABLE, GROUP_DISABLE, GROUP_RECEIPT, GROUP_MASK, BAUD = 8, 9, 10, 11, 12
PAYLOAD_TYPES = (DATA, LONG_DATA, GROUP_ENABLE, GROUP_DISABLE, BAUD)
# The reply types that answer each request type; a NAK or "unsupported" may answer any.
ANSWERS = {
    DATA: (REPLY, LONG_REPLY),
    LONG_DATA: (REPLY, LONG_REPLY),
    PING: (PING,),
    MULTIPLIER: (MULTIPLIER,),
    GROUP_MASK: (GROUP_MASK,),
}


def answers(request_type, reply_type):
    """Whether a reply of this type can answer a request of that type (link requests without a
    reply of their own are acknowledged with a reply frame)."""
    return reply_type in (NAK, UNSUPPORTED) or reply_type in ANSWERS.get(request_type, (REPLY,))


def checksum(data):
    """The two's complement of the 8-bit sum of the bytes."""
    return (-sum(data)) & 0xFF


def frame(address, tag, type_, payload=b"", multiplier=1):
    """One request frame as the host sends it."""
    payload = bytes(payload)
    if type_ == LONG_DATA:
        units = -(-len(payload) // multiplier)
        payload = payload.ljust(units * multiplier, b"\x00")
        length = units
    else:
        length = len(payload)
    if length > 255:
        raise ValueError("payload too long for one frame")
    header = bytes([0x55, 0xAA, address, length, (tag & 0xF) << 4 | type_])
    out = header + bytes([checksum(header)])
    if type_ in PAYLOAD_TYPES:
        out += payload + bytes([checksum(payload)])
    return out


class Reply:
    """One frame from the controller."""

    def __init__(self, raw, address, tag, type_, payload):
        self.raw, self.address, self.tag, self.type, self.payload = raw, address, tag, type_, payload

    def __repr__(self):
        return "Reply(type=%d, tag=%d, payload=%s)" % (self.type, self.tag, self.payload.hex())


class SerialTransport:
    """The slave side of a pseudo-terminal (or a serial device), raw."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def send(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.fd], [], 0.05)

    def receive(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return b""
        try:
            return os.read(self.fd, 4096)
        except (BlockingIOError, OSError):
            return b""

    def close(self):
        os.close(self.fd)


def end_modem_check(transport, timeout=30.0):
    """At station address 1 the controller first asks serial port 1 whether a modem is there:
    it sends "A" (of "AT\\r") and waits for the echo, about 2 s in all when nothing answers,
    reading whatever comes meanwhile as the answer. A byte that is no echo ends the asking at
    once; the controller then sends a line feed, and from then on the port carries Kest frames.
    True once the line feed came."""
    got = b""
    answered = False
    deadline = time.monotonic() + timeout
    while b"\n" not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        got += transport.receive(min(left, 0.1))
        if not answered and b"A" in got:
            transport.send(b"\x00")
            answered = True
    return True


def wait_for_port(host, port, timeout=60.0):
    """Waits until a TCP port accepts a connection (the controller opens its network ports a few
    seconds after it starts); raises TimeoutError when it has not within the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((host, port), timeout=1.0).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise TimeoutError("nothing accepts connections on %s:%d" % (host, port))
            time.sleep(0.1)


def wait_for_kest(host, port, timeout=60.0):
    """Waits until Kest answers a ping on a TCP port. A controller whose address is still
    settling (DHCP, then a link-local claim) takes no connection or answers none for a while,
    although its port may already accept one; raises TimeoutError after the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            client = KestClient(TcpTransport(host, port, timeout=2.0))
            try:
                if client.ping() is not None:
                    return
            finally:
                client.close()
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError("Kest does not answer on %s:%d" % (host, port))
        time.sleep(0.1)


class TcpTransport:
    """A TCP connection (loopback only in tests)."""

    def __init__(self, host, port, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def send(self, data):
        self.sock.sendall(data)

    def receive(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        return self.sock.recv(4096) if ready else b""

    def close(self):
        self.sock.close()


class KestClient:
    """Requests and replies over one transport, to one station."""

    def __init__(self, transport, address=1, multiplier=1, timeout=1.0, tries=3):
        self.transport = transport
        self.address = address
        self.multiplier = multiplier
        self.timeout = timeout
        self.tries = tries
        self.tag = 0xF  # the first request takes tag 0
        self.synced = False  # whether the controller has answered a ping of this client's
        self._buffer = b""

    def close(self):
        self.transport.close()

    def next_tag(self):
        self.tag = (self.tag + 1) & 0xF
        return self.tag

    def read_reply(self, timeout=None):
        """The next well-formed frame from the controller, or None after the time-out."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            reply = self._parse()
            if reply is not None:
                return reply
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._buffer += self.transport.receive(min(left, 0.1))

    def _parse(self):
        while True:
            start = self._buffer.find(b"\x55\xaa")
            if start < 0:
                self._buffer = self._buffer[-1:] if self._buffer.endswith(b"\x55") else b""
                return None
            self._buffer = self._buffer[start:]
            if len(self._buffer) < 6:
                return None
            header = self._buffer[:6]
            if checksum(header[:5]) != header[5]:
                self._buffer = self._buffer[1:]  # not a frame start after all
                continue
            address, length, control = header[2], header[3], header[4]
            type_ = control & 0xF
            if length == 0:
                self._buffer = self._buffer[6:]
                return Reply(header, address, control >> 4, type_, b"")
            size = length * self.multiplier if type_ == LONG_REPLY else length
            if len(self._buffer) < 6 + size + 1:
                return None
            payload = self._buffer[6:6 + size]
            raw = self._buffer[:6 + size + 1]
            if checksum(payload) != raw[-1]:
                self._buffer = self._buffer[1:]
                continue
            self._buffer = self._buffer[6 + size + 1:]
            return Reply(raw, address, control >> 4, type_, payload)

    def request(self, type_, payload=b"", expect_reply=True):
        """Sends a new request (next tag) and returns the controller's reply, sending the identical
        frame again after a time-out or a NAK (at most `tries` times). Without expect_reply the
        frame is sent once and None returned. The first request other than a ping starts with a
        ping (see the module's note on tags)."""
        if type_ != PING and not self.synced:
            self.request(PING)
        data = frame(self.address, self.next_tag(), type_, payload, self.multiplier)
        if not expect_reply:
            self.transport.send(data)
            return None
        reply = None
        for _ in range(self.tries):
            self.transport.send(data)
            reply = self.read_reply()
            # A late answer to an earlier request, or another client's, is passed over.
            while reply is not None and (reply.tag != self.tag or not answers(type_, reply.type)):
                reply = self.read_reply()
            if reply is not None and reply.type != NAK:
                if type_ == PING and reply.type == PING:
                    self.synced = True
                return reply
        return reply

    def send_raw(self, data):
        self.transport.send(bytes(data))

    # Link-level requests.
    def ping(self):
        return self.request(PING)

    def query_multiplier(self):
        reply = self.request(MULTIPLIER)
        if reply is not None and reply.type == MULTIPLIER and len(reply.payload) == 3:
            self.multiplier = reply.payload[2]
        return reply

    def change_baud(self, rate):
        return self.request(BAUD, struct.pack("<I", rate))

    def data(self, payload, long=False):
        return self.request(LONG_DATA if long else DATA, payload)

    # Log-in and log-out.
    def login(self, password, timeout_s, digest=True):
        """Logs in with the password (plain text, or its digest); returns the reply's status byte,
        or None without a well-formed 80 18 reply."""
        form = password_form(password)
        if digest:
            payload = bytes([0x80, 0x18, 1]) + struct.pack("<H", timeout_s) + hashlib.md5(form).digest()
        else:
            payload = bytes([0x80, 0x18, 0]) + struct.pack("<H", timeout_s) + form
        return _status(self.data(payload), 0x18)

    def logout(self):
        """Logs out (80 1A); returns the reply's status byte."""
        return _status(self.data(b"\x80\x1a"), 0x1A)


def password_form(password):
    """The 40-byte password form: UCS-2, low byte first, zero-filled (at most 20 characters)."""
    form = password.encode("utf-16-le")
    if len(form) > 40:
        raise ValueError("the password form holds 20 characters")
    return form.ljust(40, b"\x00")


def _status(reply, sub_command):
    if reply is None or reply.type not in (REPLY, LONG_REPLY) or len(reply.payload) < 3:
        return None
    if reply.payload[0] != 0x80 or reply.payload[1] != sub_command:
        return None
    return reply.payload[2]


# File management requests (extended sub-commands 3, 4 and 23). Names are ASCII, zero-padded to
# 110 bytes, folders separated by a backslash.
NAME_FIELD = 110


def name_field(name):
    data = name.encode("latin-1") if isinstance(name, str) else bytes(name)
    if len(data) > NAME_FIELD:
        raise ValueError("a name field holds 110 bytes")
    return data.ljust(NAME_FIELD, b"\x00")


def rename_request(old, new, option=0):
    return bytes([0x80, 3, option]) + name_field(old) + name_field(new)


def delete_request(name, option=0):
    return bytes([0x80, 4, option]) + name_field(name)


def rename(client, old, new, option=0):
    """Renames a file; the reply's status byte (None without a well-formed 80 03 reply)."""
    return _status(client.data(rename_request(old, new, option)), 3)


def delete(client, name, option=0):
    """Deletes a file; the reply's status byte (None without a well-formed 80 04 reply)."""
    return _status(client.data(delete_request(name, option)), 4)


def device_bootload(client, name, selector=0xFFFF, option=0):
    """Starts a module firmware load from the image name; the reply's status byte."""
    payload = bytes([0x80, 30, option]) + struct.pack("<H", selector) + name.encode("latin-1") + b"\x00"
    return _status(client.data(payload), 30)


def running_message(client):
    """The message showing: (name, playlist entry id, frame number), None without a 128-byte
    80 17 00 reply."""
    reply = client.data(bytes([0x80, 23]))
    if _status(reply, 23) != 0 or len(reply.payload) != 128:
        return None
    payload = reply.payload
    name = payload[3:113].split(b"\x00", 1)[0].decode("latin-1")
    entry, frame_number = struct.unpack_from("<IH", payload, 113)
    return name, entry, frame_number


# File retrieval (extended sub-commands 2 and 6).
class Retrieval:
    """The open reply of a retrieval: status, size, block count and size, time stamp, and the
    name echoed."""

    def __init__(self, payload):
        self.payload = payload
        self.name = payload[2:112].split(b"\x00", 1)[0].decode("latin-1")
        self.time = struct.unpack_from(">I", payload, 112)[0]
        low, self.block_size, self.size = struct.unpack_from("<HHI", payload, 116)
        self.status = payload[124]
        self.count = low | struct.unpack_from("<H", payload, 129)[0] << 16


def retrieve_open(client, name, mode=0):
    """Opens a retrieval (block mode 0 normal, 1 long); a Retrieval, None without a 152-byte
    80 02 reply."""
    reply = client.data(bytes([0x80, 2, mode]) + name_field(name))
    if reply is None or len(reply.payload) != 152 or reply.payload[:2] != b"\x80\x02":
        return None
    return Retrieval(reply.payload)


def retrieve_block(client, number, option=0):
    """Asks for one block: (status, the whole reply payload), None without an 80 06 reply."""
    reply = client.data(bytes([0x80, 6, option]) + struct.pack("<I", number))
    if reply is None or len(reply.payload) < 8 or reply.payload[:2] != b"\x80\x06":
        return None
    return reply.payload[2], reply.payload


def retrieve(client, name, mode=0):
    """Reads a whole file: (Retrieval, the file's bytes, the block replies' lengths); the bytes
    are None when the open or a block failed."""
    opened = retrieve_open(client, name, mode)
    if opened is None or opened.status != 0:
        return opened, None, []
    data = bytearray()
    lengths = []
    for number in range(1, opened.count + 1):
        block = retrieve_block(client, number)
        if block is None or block[0] != 0:
            return opened, None, lengths
        lengths.append(len(block[1]))
        # A long reply counts in whole units of the multiplier: what follows the block is padding.
        data += block[1][8:8 + opened.block_size]
    return opened, bytes(data[:opened.size]), lengths


# File upload (extended sub-commands 1, 20 and 5). The open request is 131 bytes: option, name,
# the host's time stamp, the block count in two halves, block size, size as sent and size after
# inflating; each block request carries its number and the block's bytes from offset 9.
def upload_open_request(name, size, block_size, count=None, stamp=0, inflated=None, compressed=False, option=0):
    if count is None:
        count = max(1, (size + block_size - 1) // block_size)
    sub_command = 20 if compressed else 1
    return (bytes([0x80, sub_command, option]) + name_field(name)
            + struct.pack("<IHHII", stamp, count & 0xFFFF, block_size, size, inflated or 0)
            + struct.pack("<H", count >> 16))


def upload_open(client, name, size, block_size, **fields):
    """Opens an upload; the reply's status byte (None without a well-formed reply)."""
    payload = upload_open_request(name, size, block_size, **fields)
    return _status(client.data(payload, long=len(payload) > 255), payload[1])


def upload_block_request(number, data, option=0):
    return bytes([0x80, 5, option]) + struct.pack("<I", number) + b"\x00\x00" + data


def upload_block(client, number, data, option=0):
    """Sends one block; the reply's status byte."""
    payload = upload_block_request(number, data, option)
    return _status(client.data(payload, long=len(payload) > 255), 5)


def upload(client, name, data, block_size=246, stamp=0, compressed_level=None):
    """Uploads a whole file (zlib-compressed at the level given); the statuses of the open and
    of each block, stopping at the first that is not 0."""
    import zlib
    sent = data if compressed_level is None else zlib.compress(data, compressed_level)
    statuses = [upload_open(client, name, len(sent), block_size, stamp=stamp, inflated=len(data),
                            compressed=compressed_level is not None)]
    if statuses[0] not in (0, 7):
        return statuses
    count = max(1, (len(sent) + block_size - 1) // block_size)
    for number in range(1, count + 1):
        statuses.append(upload_block(client, number, sent[(number - 1) * block_size:number * block_size]))
        if statuses[-1] != 0:
            break
    return statuses


# What the sign shows (extended sub-commands 7-17, 22, 27-29 and 32). Each answers 80, the
# sub-command and a status; the add's 16-byte reply also carries the entry's id (u32, little-endian).
def status_of(client, payload):
    """Sends an extended request; the reply's status byte (None without a well-formed reply)."""
    return _status(client.data(payload, long=len(payload) > 255), payload[1])


def add_request(name, option=0, runs=0, duration=0, priority=0, position=0, mode=1, owner=0, rotation=0):
    return (bytes([0x80, 7, option]) + name_field(name) + bytes([runs]) + struct.pack(">I", duration)
            + bytes([priority, position, mode, owner, rotation]))


def add_to_playlist(client, name, **fields):
    """Adds a message to the playlist: (status, id), None without a 16-byte 80 07 reply."""
    reply = client.data(add_request(name, **fields))
    if _status(reply, 7) is None or len(reply.payload) != 16:
        return None
    return reply.payload[2], struct.unpack_from("<I", reply.payload, 3)[0]


def remove_from_playlist(client, name, entry_id=0, option=0):
    return status_of(client, bytes([0x80, 8, option]) + name_field(name) + struct.pack("<I", entry_id))


def move_in_playlist(client, name, entry_id, position, option=0):
    return status_of(client, bytes([0x80, 9, option]) + name_field(name) + struct.pack("<IB", entry_id, position))


def set_time(client, seconds, option=0):
    return status_of(client, bytes([0x80, 15, option]) + struct.pack("<I", seconds))


def set_dimming(client, automatic, level):
    return status_of(client, bytes([0x80, 14, 1 if automatic else 0, level]))


def set_display_mode(client, mode, sub_value=0):
    return status_of(client, bytes([0x80, 16, mode, sub_value]))


def send_rtd(client, offset, data, deferred=False, length=None):
    """Writes real-time data; length overrides the count the request gives."""
    count = len(data) if length is None else length
    payload = (bytes([0x80, 17, 1 if deferred else 0]) + bytes(8) + struct.pack("<HH", offset, count) + bytes(10)
               + data)
    return status_of(client, payload)


def select_frame(client, frame_number, name="", mode=0):
    return status_of(client, bytes([0x80, 22, mode, 0]) + struct.pack("<H", frame_number)
                     + name.encode("latin-1") + b"\x00")


def reset_display(client, clean_up=0, clear_size=0):
    return status_of(client, bytes([0x80, 11, clear_size, clean_up]))


def starts_logged(client):
    """The controller's starts as its event log has them: the "RESET" lines of LOG.XML (each
    start appends one), None when LOG.XML cannot be read."""
    import re
    data = retrieve(client, "LOG.XML")[1]
    return None if data is None else re.findall(rb'<ENT sec="-?\d+" code="1" ds="RESET"/>', data)


def restart(client, host, port, timeout=60.0, **fields):
    """Restarts the controller over a TCP client (reset display, 80 0B; fields as there) and waits
    until the restarted controller accepts connections on host:port: the status of the reset.
    After its answer the controller serves its ports for about a second more and then none for a
    few seconds, so a wait for the port alone could still reach the controller before the
    restart: the restarted one is known by the new start in its LOG.XML, read over Kest at the
    client's own address."""
    kest_address = client.transport.sock.getpeername()[:2]
    before = starts_logged(client)
    if before is None:
        raise RuntimeError("LOG.XML cannot be read: the restart could not be told")
    status = reset_display(client, **fields)
    if status != 0:
        return status
    deadline = time.monotonic() + timeout
    while True:
        try:
            probe = KestClient(TcpTransport(*kest_address, timeout=2.0))
            try:
                if starts_logged(probe) not in (None, before):
                    break
            finally:
                probe.close()
        except OSError:
            pass  # the controller before the restart going, or the restarted one not serving yet
        if time.monotonic() > deadline:
            raise TimeoutError("no restarted controller at %s:%d" % kest_address)
        time.sleep(0.1)
    wait_for_port(host, port, max(deadline - time.monotonic(), 1.0))
    return status


# Schedules (extended sub-commands 12 and 13): the file's name from byte 3.
def run_schedule(client, name):
    """Runs a schedule file (the one running stops first); the reply's status byte: 0 running,
    1 the file is missing or does not load, 5 the clean-up screen shows."""
    return status_of(client, bytes([0x80, 12, 0]) + name_field(name))


def stop_schedule(client):
    """Stops the running schedule and removes the playlist entries it added; the status byte."""
    return status_of(client, bytes([0x80, 13]))


# The legacy command set: one command per first byte, names of 17 bytes (21 for stop-message) to
# which the controller adds ".OMS" (messages), ".OGR" (graphics) or ".OSC" (the schedule). Most
# replies are 8 bytes: the command byte, a status, six zero bytes. Files travel in blocks of the
# legacy set's own protocol; the controller serves 247-byte blocks.
LEGACY_BLOCK = 247


def legacy_name(name, size=17):
    data = name.encode("latin-1")
    if len(data) > size:
        raise ValueError("a legacy name holds %d bytes" % size)
    return data.ljust(size, b"\x00")


def legacy(client, payload):
    """Sends a legacy request; the reply's payload (None without a reply to that command)."""
    payload = bytes(payload)
    reply = client.data(payload, long=len(payload) > 255)
    if reply is None or reply.type not in (REPLY, LONG_REPLY) or not reply.payload or reply.payload[0] != payload[0]:
        return None
    return reply.payload


def legacy_status(client, payload):
    """The status byte of an 8-byte legacy reply (None without one)."""
    reply = legacy(client, payload)
    return reply[1] if reply is not None and len(reply) == 8 else None


def legacy_upload_open(client, command, name, size, block_size, count=None, first=0):
    """Opens a legacy upload (5 message, 11 schedule, 26 graphic); the reply's status."""
    if count is None:
        count = max(1, -(-size // block_size))
    payload = (bytes([command, first]) + legacy_name(name) + bytes(6)
               + struct.pack("<HHI", count, block_size, size))
    return legacy_status(client, payload)


def legacy_upload_block(client, number, data):
    return legacy_status(client, bytes([3, 0]) + struct.pack("<H", number) + bytes(4) + bytes(data))


def legacy_upload(client, command, name, data, block_size=200, order=None):
    """Uploads a whole file; the statuses of the open and of each block (in the order given)."""
    count = max(1, -(-len(data) // block_size))
    statuses = [legacy_upload_open(client, command, name, len(data), block_size, count)]
    for number in (order or range(1, count + 1)):
        statuses.append(legacy_upload_block(client, number, data[(number - 1) * block_size:number * block_size]))
    return statuses


def legacy_fetch(client, number):
    """One 247-byte block of the open retrieval: (status, block), None without a 255-byte reply."""
    reply = legacy(client, bytes([4, 0]) + struct.pack("<H", number))
    if reply is None or len(reply) != 8 + LEGACY_BLOCK:
        return None
    return reply[1], reply[8:]


def legacy_retrieve(client, command, name):
    """Opens the retrieval of a message (8) or graphic (0x25): (status, count, block size, size),
    None without a 64-byte reply echoing the name."""
    reply = legacy(client, bytes([command, 0]) + legacy_name(name))
    if reply is None or len(reply) != 64:
        return None
    count, block_size, size = struct.unpack_from("<HHI", reply, 24)
    return reply[32], count, block_size, size


def legacy_list(client, command):
    """Retrieves the message (9) or graphic (27) list: (records [(name, size)], playlist records,
    the blocks as fetched), None without a 16-byte reply."""
    reply = legacy(client, bytes([command]))
    if reply is None or len(reply) != 16:
        return None
    records, count, block_size = struct.unpack_from("<HHH", reply, 1)
    from_playlist = struct.unpack_from("<H", reply, 8)[0]
    blocks = []
    for number in range(1, count + 1):
        fetched = legacy_fetch(client, number)
        if fetched is None or fetched[0] != 0:
            return None
        blocks.append(fetched[1])
    names = []
    for index in range(records):
        block = blocks[index // 7]
        record = block[(index % 7) * 32:(index % 7) * 32 + 32]
        names.append((record[:21].split(b"\x00", 1)[0].decode("latin-1"), struct.unpack_from(">I", record, 23)[0]))
    return names, from_playlist, blocks
