"""Small real media files for the GIF endpoints, made when the server starts: an animated GIF
(LZW-coded frames), a lossless WebP (a VP8L bitstream of one colour) and an MP4 (ISO base media
boxes: ftyp, moov with its movie header, mdat)."""

import struct


def _lzw(indices, min_code_size):
    """GIF's variable-width LZW, with a clear code at the start and whenever the table fills."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    out, acc, nbits = bytearray(), 0, 0
    width = min_code_size + 1

    def emit(code):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    table = {(i,): i for i in range(clear)}
    nxt = end + 1
    emit(clear)
    prefix = ()
    for px in indices:
        cand = prefix + (px,)
        if cand in table:
            prefix = cand
            continue
        emit(table[prefix])
        if nxt < 4096:
            table[cand] = nxt
            if nxt == (1 << width) and width < 12:
                width += 1
            nxt += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            nxt, width = end + 1, min_code_size + 1
        prefix = (px,)
    if prefix:
        emit(table[prefix])
    emit(end)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def animated_gif(w=16, h=12, frames=3):
    palette = bytes([0, 0, 0, 255, 255, 255, 255, 64, 64, 64, 128, 255])
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF1, 0, 0) + palette)
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for f in range(frames):
        out += b"\x21\xf9\x04\x04" + struct.pack("<H", 10) + b"\x00\x00"  # 100 ms a frame
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        pixels = [((x + y + f) // 3) % 4 for y in range(h) for x in range(w)]
        data = _lzw(pixels, 2)
        out.append(2)
        for i in range(0, len(data), 255):
            piece = data[i:i + 255]
            out += bytes([len(piece)]) + piece
        out.append(0)
    out.append(0x3B)
    return bytes(out)


class _Bits:
    def __init__(self):
        self.acc, self.n, self.out = 0, 0, bytearray()

    def put(self, value, count):
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def done(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def lossless_webp(w=8, h=8, argb=(255, 40, 160, 220)):
    """One colour: every prefix code is a simple code of one symbol, so the pixels take no bits."""
    a, r, g, b = argb
    bits = _Bits()
    bits.put(0x2F, 8)
    bits.put(w - 1, 14)
    bits.put(h - 1, 14)
    bits.put(0, 1)  # alpha is a hint only
    bits.put(0, 3)  # version
    bits.put(0, 1)  # no transform
    bits.put(0, 1)  # no colour cache
    bits.put(0, 1)  # no meta prefix codes
    for symbol in (g, r, b, a, 0):  # green, red, blue, alpha, distance
        bits.put(1, 1)  # simple code
        bits.put(0, 1)  # one symbol
        bits.put(1, 1)  # of 8 bits
        bits.put(symbol, 8)
    chunk = bits.done()
    body = b"VP8L" + struct.pack("<I", len(chunk)) + chunk + (b"\x00" if len(chunk) % 2 else b"")
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP" + body


def _box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def small_mp4(duration_ms=1000):
    ftyp = _box(b"ftyp", b"isom" + struct.pack(">I", 0x200) + b"isomiso2mp41")
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    mvhd = _box(b"mvhd", struct.pack(">BxxxIIII", 0, 0, 0, 1000, duration_ms) + struct.pack(">IH", 0x10000, 0x100)
                + b"\x00" * 10 + matrix + b"\x00" * 24 + struct.pack(">I", 1))
    return ftyp + _box(b"moov", mvhd) + _box(b"mdat", b"")
