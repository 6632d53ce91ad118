#!/usr/bin/env python3
"""How Icecast2 re-pages a Vorbis stream for its listeners, and when each listener page goes
out: a source of our own sends an Ogg Vorbis file's packets at real-time pace, in pages of a
chosen shape, to a private Icecast2; a listener notes when each of its pages arrives.

    bench/icecast_pages/icecast_pages.py FILE.ogg SHAPE [SECONDS]

Shapes: half (pages ending at the first packet past half a second, sent as each ends: how
streamsend~ writes), size (libogg's own pages, ending past 4 KiB), packet (a page per packet,
sent as each is made), packet-burst (a page per packet, sent a half second at a time).
For each listener page: its arrival, its end in the stream, how late it came after the end
of its audio, and how many of the source's pages had been sent after that end.

What it shows of Icecast2 2.4.4 (its format_vorbis.c, format_ogg.c and source.c say why):
a listener page ends at the first packet past half a second since the page before, or
once libogg's paging finds it past 4 KiB; a packet goes into the server's pages only as the
next one comes, a 4 KiB page only once a packet past it is in, and the server makes one
listener page for each time the source's socket is readable, so a page completed by one
write goes out with a later one. Music at usual bitrates shows 4 KiB pages that go out a
write or two late. A stream whose first audio page holds one packet gets a page for every
packet from then on (a page costs 27 bytes and more), which go out with the next packet.
"""
import base64
import bisect
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "pd"))
import netharness  # noqa: E402
from streamsend_support import PageTimes  # noqa: E402

RATE = 44100


def crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
        table.append(r & 0xFFFFFFFF)
    return table


CRC = crc_table()


def crc(data):
    c = 0
    for b in data:
        c = ((c << 8) ^ CRC[((c >> 24) ^ b) & 0xFF]) & 0xFFFFFFFF
    return c


class Pager:
    def __init__(self, serial=1234):
        self.serial, self.sequence = serial, 0

    def page(self, packets, granule, bos=False):
        lacing = b"".join(b"\xff" * (len(p) // 255) + bytes([len(p) % 255]) for p in packets)
        header = (b"OggS" + bytes([0, 2 if bos else 0])
                  + struct.pack("<qIIIB", granule, self.serial, self.sequence, 0, len(lacing))
                  + lacing)
        self.sequence += 1
        raw = bytearray(header + b"".join(packets))
        raw[22:26] = struct.pack("<I", crc(raw))
        return bytes(raw)


def packets_of(path):
    """(granule or -1 for a header, bytes) of every packet, through packets.c."""
    here = Path(__file__).resolve().parent
    work = Path(tempfile.mkdtemp(prefix="icecast-pages-"))
    tool = work / "packets"
    subprocess.run(["gcc", "-O2", "-o", str(tool), str(here / "packets.c"), "-logg", "-lvorbis"],
                   check=True)
    subprocess.run([str(tool), str(path), str(work / "packets.bin")], check=True)
    data, i, out = (work / "packets.bin").read_bytes(), 0, []
    while i < len(data):
        granule, n = struct.unpack("<qi", data[i:i + 12])
        out.append((granule, data[i + 12:i + 12 + n]))
        i += 12 + n
    return out


def grouped(audio, ends):
    out, current, last = [], [], 0
    for granule, packet in audio:
        current.append((granule, packet))
        if ends(current, granule, last):
            out.append((granule, [p for _, p in current], granule))
            current, last = [], granule
    return out


SHAPES = {
    # (when to send, packets, page granule) for each page
    "half": lambda audio: grouped(audio, lambda c, g, last: g - last > RATE // 2),
    "size": lambda audio: grouped(
        audio, lambda c, g, last: sum(len(p) for _, p in c) > 4096 and len(c) >= 4),
    "packet": lambda audio: [(g, [p], g) for g, p in audio],
    "packet-burst": lambda audio: [(end, [p], g) for end, burst in grouped_bursts(audio)
                                   for g, p in burst],
}


def grouped_bursts(audio):
    """(the granule that ends it, its packets) of each half second, as streamsend~ encodes."""
    out, current, last = [], [], 0
    for granule, packet in audio:
        current.append((granule, packet))
        if granule - last > RATE // 2:
            out.append((granule, current))
            current, last = [], granule
    return out


def run(path, shape, seconds):
    ice = netharness.Icecast(password="pages").start()
    everything = packets_of(path)
    headers = [p for g, p in everything if g < 0]
    audio = [(g, p) for g, p in everything if 0 <= g < seconds * RATE]
    pager = Pager()
    source = socket.create_connection(("127.0.0.1", ice.port))
    auth = base64.b64encode(b"source:pages").decode()
    source.sendall(f"PUT /pages.ogg HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
                   f"Content-Type: application/ogg\r\nExpect: 100-continue\r\n\r\n".encode())
    time.sleep(0.3)
    source.recv(4096)
    source.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    source.sendall(pager.page(headers[:1], 0, bos=True) + pager.page(headers[1:], 0))
    listener = PageTimes(ice, "pages.ogg", seconds + 3)
    listener.start()
    time.sleep(0.2)
    start, sent = time.monotonic(), []
    for due, packets, granule in SHAPES[shape](audio):
        while time.monotonic() < start + due / RATE:
            time.sleep(0.0005)
        source.sendall(pager.page(packets, granule))
        sent.append(time.monotonic())
    listener.join()
    source.close()
    ice.stop()
    return start, sent, [g for _, _, g in SHAPES[shape](audio)], listener.pages


def main():
    path, shape = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    start, sent, sent_granules, arrivals = run(path, shape, seconds)
    total = 0
    for at, granule, size in arrivals:
        if granule <= 0:
            continue
        k = bisect.bisect_right(sent, at)
        past = sum(1 for g in sent_granules[:k] if g > granule)
        total += size
        print(f"at {at - start:7.3f} s  ends {granule:8d} ({granule / RATE:7.3f} s)  "
              f"{size:5d} bytes  late {at - start - granule / RATE:6.3f} s  "
              f"source pages since {past}")
    print(f"{len(arrivals)} listener pages, {total * 8 / seconds / 1000:.1f} kbit/s")


if __name__ == "__main__":
    main()
