#!/usr/bin/env python3
"""Makes Nimbal patches for the tests with tools other than our own: messages encoded by protoc --encode,
payloads compressed by xz, gzip and python's zlib, encrypted by openssl enc (AES) and python's
cryptography (Blowfish), the CRC from zlib.crc32.

usage: patch_maker.py SOURCE_DIR OUT_DIR GENERIC_KEY_HEX

For every case NAME it writes NAME.patch, NAME.base when the case has a base file, and NAME.expected, the
file the patch describes, computed here by placing each area's bytes in a bytearray. A manifest lists the
names."""

import os
import struct
import subprocess
import sys
import warnings
import zlib

warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

SOURCE, OUT = sys.argv[1], sys.argv[2]
PROTO = "corvath/nimbal/nimbal.proto"
MAGIC = bytes([0x3C, 0x3E, 0x51, 0x16, 0x92, 0x59, 0xDC, 0xD9, 0x85, 0x44])
# The same keys as the C++ side.
AES_KEY = bytes(range(32))
BLOWFISH_KEY = bytes(range(100, 156))
GENERIC_KEY = bytes.fromhex(sys.argv[3])


def encode(message, text):
    return subprocess.run(["protoc", "--encode=nimbal." + message, "-I" + SOURCE, PROTO], input=text.encode(),
                          check=True, capture_output=True).stdout


def tool(argv, data):
    return subprocess.run(argv, input=data, check=True, capture_output=True).stdout


def compress(kind, data):
    if kind == "xz":
        return tool(["xz", "-c", "-T1"], data)
    if kind == "gzip":
        return tool(["gzip", "-c", "-n"], data)
    if kind == "deflate":
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    return data


def pkcs7(data, block):
    n = block - len(data) % block
    return data + bytes([n]) * n


def encrypt(kind, data):
    if kind == "riv":  # AES-256-CBC with the IV in front
        iv = os.urandom(16)
        return iv + tool(["openssl", "enc", "-aes-256-cbc", "-K", AES_KEY.hex(), "-iv", iv.hex()], data)
    if kind == "aes":  # CBC restarted every 4096 bytes, the sector number as the IV's low half
        padded = pkcs7(data, 16)
        out = b""
        for sector, at in enumerate(range(0, len(padded), 4096)):
            iv = bytes(8) + struct.pack(">Q", sector)
            out += tool(["openssl", "enc", "-aes-256-cbc", "-nopad", "-K", AES_KEY.hex(), "-iv", iv.hex()],
                        padded[at:at + 4096])
        return out
    if kind in ("blowfish", "shared", "blowfish-wrong"):
        key = {"blowfish": BLOWFISH_KEY, "shared": GENERIC_KEY, "blowfish-wrong": bytes(56)}[kind]
        e = Cipher(algorithms.Blowfish(key), modes.ECB()).encryptor()
        return e.update(pkcs7(data, 8)) + e.finalize()
    return data


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def areas_text(areas):
    text = ""
    for a in areas:
        text += "area { disk_offset: %d disk_size: %d" % (a[0], a[1])
        if len(a) > 2:
            text += " chunk_offset: %d" % a[2]
        text += " }\n"
    return text


def place(target, data, areas):
    """The oracle: copies each area's bytes of `data` into the file image."""
    pos = 0
    for a in areas:
        if len(a) > 2:
            pos = a[2]
        piece = data[pos:pos + a[1]]
        assert len(piece) == a[1]
        if len(target) < a[0] + a[1]:  # a patch without a file size: the runs make the length
            target.extend(bytes(a[0] + a[1] - len(target)))
        target[a[0]:a[0] + a[1]] = piece
        pos += a[1]


def sample(n, seed):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += ("line %d of sample %d: %08x\n" % (len(out), seed, x)).encode()
    return bytes(out[:n])


class Patch:
    def __init__(self, file_size, encryption=None, base=b""):
        self.file_size = file_size
        self.encryption = encryption
        self.base = base
        self.toc_chunks = ""
        self.chunks = b""
        self.image = bytearray(file_size or 0)

    def zeroes(self, areas):
        self.toc_chunks += "chunk { compression: COMPRESS_ZEROES\n" + areas_text(areas) + "}\n"
        place(self.image, bytes(sum(a[1] for a in areas) + max([a[2] for a in areas if len(a) > 2] + [0])), areas)

    def reference(self, offset, areas):
        self.toc_chunks += "chunk { compression: REFERENCE offset: %d\n%s}\n" % (offset, areas_text(areas))
        place(self.image, self.base[offset:], areas)

    def chunk(self, data, areas, compression="none", encryption="none", message=None, payload=None, oracle=True):
        """A wire chunk; `message` and `payload` replace the encoded message or the payload when given."""
        if payload is None:
            payload = encrypt(encryption, compress(compression, data))
        names = {"none": "COMPRESS_NONE", "xz": "COMPRESS_LZMA", "gzip": "COMPRESS_GZIP",
                 "deflate": "COMPRESS_DEFLATE", "bzip2": "COMPRESS_BZIP2", "zeroes": "COMPRESS_ZEROES"}
        if message is None:
            message = encode("CompressedChunk", "compression: %s size: %d FileKeyIndex: 7\n%s" % (
                names[compression], len(payload), areas_text(areas)))
        self.chunks += varint(len(message)) + message + payload
        if oracle:
            place(self.image, data, areas)

    def toc(self):
        text = self.toc_chunks
        if self.file_size is not None:
            text += "file_size: %d\n" % self.file_size
        if self.encryption:
            text += "encryption: %s\n" % self.encryption
        return encode("FilePatchTrailer", text)

    def header(self, toc, crc=None, product=b"NIMBAL0001", magic=MAGIC, length=None):
        crc = zlib.crc32(toc) if crc is None else crc
        return (struct.pack(">I", crc) + product + magic + struct.pack("<Q", len(toc) if length is None else length))

    def build(self, terminator=True):
        toc = self.toc()
        return self.header(toc) + toc + self.chunks + (b"\0" if terminator else b"")


cases = {}


def case(name, patch_bytes, patch=None):
    cases[name] = (patch_bytes, patch)


# --- Patches that rebuild a file ---

data = sample(50000, 1)
p = Patch(len(data), "ENCRYPT_NONE")
p.chunk(data, [(0, 30000), (30000, 20000)])  # the second run continues where the first ended
case("plain", p.build(), p)

for kind in ("xz", "gzip", "deflate"):
    d = sample(70000, 2)
    p = Patch(len(d), "ENCRYPT_NONE")
    p.chunk(d, [(0, len(d))], compression=kind)
    case("compressed-" + kind, p.build(), p)

for kind, encryption, compression in (("riv", "ENCRYPT_AES_RIV", "xz"), ("aes", "ENCRYPT_AES_CORVATH", "none"),
                                      ("blowfish", "ENCRYPT_BLOWFISH_CORVATH", "deflate"),
                                      ("shared", None, "gzip")):
    d = sample(10000, 3)  # several AES sectors
    p = Patch(len(d) + 100, encryption)
    p.chunk(d[:4000], [(0, 4000)], compression=compression, encryption=kind)
    p.chunk(d[4000:], [(4100, 6000)], compression="none", encryption=kind)
    case("encrypted-" + kind, p.build(), p)

base = sample(20000, 4)
p = Patch(30000, "ENCRYPT_NONE", base)
p.reference(100, [(0, 500, 20), (1000, 300)])  # base bytes 120.., then 620.. continuing
p.zeroes([(600, 100)])
p.reference(0, [(5000, 15000)])
new = sample(7310, 5)
p.chunk(new, [(400, 300, 10), (20000, 7000)], compression="xz")  # overwrites part of what came before
case("reference", p.build(), p)

p = Patch(0)
case("empty-toc", Patch(0).header(b"") + b"\0", p)

p = Patch(3000, "ENCRYPT_NONE")
p.chunk(b"", [], compression="xz")  # decodes to nothing: not the end of the patch
p.chunk(sample(1000, 6), [(2000, 1000)], compression="gzip")
case("empty-chunk-first", p.build(), p)

p = Patch(1 << 20, "ENCRYPT_NONE")
p.zeroes([(0, 4096)])
p.chunk(sample(100, 7), [(5000, 100)])
case("sparse", p.build(), p)

# Without a file size the runs decide the length.
p = Patch(None, "ENCRYPT_NONE")
p.zeroes([(100, 50)])
p.chunk(sample(5000, 12), [(0, 3000), (6000, 2000)], compression="gzip")
case("no-file-size", p.build(), p)

# Runs of one chunk that overlap in the output (the later wins) and read its data out of order, across
# pieces of the decoded data.
MIB = 1 << 20
p = Patch(6 * MIB, "ENCRYPT_NONE")
p.chunk(sample(3 * MIB, 13), [(0, 2 * MIB, MIB), (MIB, 2 * MIB, 0), (4 * MIB, 100), (5 * MIB, 10, 5),
                              (5 * MIB + 5, 10, 3 * MIB - 10), (2 * MIB - 3, 7, 17)], compression="gzip")
case("runs-out-of-order", p.build(), p)

# 80 MiB of zeros from a payload of a few kilobytes.
p = Patch(0, "ENCRYPT_NONE")
p.file_size = 80 * MIB
zeros = subprocess.run("head -c %d /dev/zero | xz -c -0 -T1" % (80 * MIB), shell=True, check=True,
                       capture_output=True).stdout
p.chunk(b"", [(0, 80 * MIB)], compression="xz", payload=zeros, oracle=False)
case("expands-to-80mib", p.build())

# --- Damaged patches (no expected file) ---

good = Patch(100, "ENCRYPT_NONE")
good.chunk(sample(100, 8), [(0, 100)])
toc = good.toc()
body = toc + good.chunks + b"\0"
case("short-header", good.header(toc)[:20])
case("bad-product-and-magic", good.header(toc, product=b"NIMBAL0002", magic=bytes(10)) + body)
case("bad-magic", good.header(toc, magic=bytes(10)) + body)
case("crc-little-endian", struct.pack("<I", zlib.crc32(toc)) + good.header(toc)[4:] + body)
case("toc-cut", good.header(toc) + toc[:-3])
garbage = b"\xff\xff\xff"
case("toc-garbage", good.header(garbage) + garbage + b"\0")
case("toc-length-huge", good.header(toc, length=1 << 40) + body)
case("no-terminator", good.build(terminator=False))
case("varint-too-long", good.header(toc) + toc + b"\x80" * 10 + b"\x01")
case("chunk-length-huge", good.header(toc) + toc + varint(1 << 33) + b"\x08\x00")
case("chunk-cut", good.header(toc) + toc + varint(1 << 20) + b"\x08\x00")
case("chunk-garbage", good.header(toc) + toc + varint(3) + b"\xff\xff\xff" + b"\0")
payload_cut = good.build(terminator=False)[:-10]
case("payload-cut", payload_cut)


def wire(name, chunk_args, file_size=100, encryption="ENCRYPT_NONE", toc_extra=""):
    p = Patch(file_size, encryption)
    p.toc_chunks = toc_extra
    p.chunk(oracle=False, **chunk_args)
    case(name, p.build())


wire("bzip2", dict(data=b"x" * 100, areas=[(0, 100)], compression="bzip2", payload=b"BZh9"))
wire("zeroes-in-stream", dict(data=b"", areas=[(0, 100)], compression="zeroes", payload=b""))
xz = compress("xz", sample(100, 9))
wire("xz-corrupt", dict(data=b"", areas=[(0, 100)], compression="xz",
                        payload=xz[:20] + bytes(b ^ 0x55 for b in xz[20:40]) + xz[40:]))
gz = compress("gzip", sample(100, 9))
wire("gzip-corrupt", dict(data=b"", areas=[(0, 100)], compression="gzip",
                          payload=gz[:12] + bytes(b ^ 0x55 for b in gz[12:30]) + gz[30:]))
wire("area-beyond-size", dict(data=sample(100, 9), areas=[(50, 100)]))
wire("zero-area-beyond-size", dict(data=sample(10, 9), areas=[(0, 10)]), toc_extra="chunk { compression: "
     "COMPRESS_ZEROES area { disk_offset: 90 disk_size: 20 } }\n")
wire("decodes-larger", dict(data=bytes(10), areas=[(0, 10)], compression="xz",
                            payload=compress("xz", bytes(20 << 20))))
wire("area-beyond-data", dict(data=b"", areas=[(0, 100)], payload=sample(50, 9)))
wire("area-beyond-largest-offset", dict(data=sample(100, 9), areas=[((1 << 63) - 50, 100)]), file_size=None)
# Base offsets that no stream position can reach.
for name, offset in (("reference-at-2^63-1", (1 << 63) - 1), ("reference-at-2^63", 1 << 63),
                     ("reference-at-2^64-1", (1 << 64) - 1)):
    wire(name, dict(data=sample(10, 9), areas=[(0, 10)]), toc_extra="chunk { compression: REFERENCE offset: %d "
         "area { disk_offset: 20 disk_size: 10 chunk_offset: 5 } }\n" % offset)
wire("reference-reaching-2^63", dict(data=sample(10, 9), areas=[(0, 10)]), toc_extra="chunk { compression: "
     "REFERENCE offset: %d area { disk_offset: 20 disk_size: 10 } }\n" % ((1 << 63) - 5))
wire("reference-without-base", dict(data=sample(10, 9), areas=[(0, 10)]),
     toc_extra="chunk { compression: REFERENCE area { disk_offset: 0 disk_size: 10 } }\n")
wire("gzip-in-toc", dict(data=sample(10, 9), areas=[(0, 10)]),
     toc_extra="chunk { compression: COMPRESS_GZIP area { disk_offset: 0 disk_size: 10 } }\n")
wire("blowfish-wrong-key", dict(data=sample(100, 9), areas=[(0, 100)], encryption="blowfish-wrong"),
     encryption="ENCRYPT_BLOWFISH_CORVATH")
for name, encryption in (("needs-key-blowfish", "ENCRYPT_BLOWFISH_CORVATH"), ("needs-key-aes", "ENCRYPT_AES_CORVATH"),
                         ("needs-key-riv", "ENCRYPT_AES_RIV")):
    wire(name, dict(data=b"", areas=[(0, 10)], payload=bytes(16)), encryption=encryption)

# Compression 9 is no CompressionType: protobuf keeps it aside and the field reads as COMPRESS_NONE.
d = sample(100, 10)
area = b"\x08\x00\x10" + varint(len(d))
raw = b"\x08\x09" + b"\x18" + varint(len(d)) + b"\x22" + varint(len(area)) + area
p = Patch(len(d), "ENCRYPT_NONE")
p.chunk(d, [(0, len(d))], message=raw, payload=d)
case("compression-nine", p.build(), p)
# A ten-byte varint whose last byte ends it is still a varint: the chunk length 5 in ten bytes.
d = sample(7, 11)
msg = encode("CompressedChunk", "size: 7 area { disk_offset: 0 disk_size: 7 }")
p = Patch(7, "ENCRYPT_NONE")
ten = bytes([(len(msg) & 0x7F) | 0x80]) + b"\x80" * 8 + b"\x00"
p.image[:] = d
case("ten-byte-varint", p.header(p.toc()) + p.toc() + ten + msg + d + b"\0", p)

os.makedirs(OUT, exist_ok=True)
for name, (patch_bytes, patch) in cases.items():
    with open(os.path.join(OUT, name + ".patch"), "wb") as f:
        f.write(patch_bytes)
    if patch is not None:
        with open(os.path.join(OUT, name + ".expected"), "wb") as f:
            f.write(bytes(patch.image))
        if patch.base:
            with open(os.path.join(OUT, name + ".base"), "wb") as f:
                f.write(patch.base)
with open(os.path.join(OUT, "manifest"), "w") as f:
    f.write("\n".join(cases) + "\n")
