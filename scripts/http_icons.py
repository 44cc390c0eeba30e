#!/usr/bin/env python3
# Draws the built-in pictures of the HTTP pages and prints them as C++
# arrays for src/fileserv/http_resources.cpp. GIFs are padded to their fixed
# sizes with a comment extension.
import struct, sys

def lzw(indices, mcs):
    clear, eoi = 1 << mcs, (1 << mcs) + 1
    size = mcs + 1
    table = {(i,): i for i in range(clear)}
    nxt = eoi + 1
    bits, nbits, out = 0, 0, bytearray()
    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits; nbits += size
        while nbits >= 8:
            out.append(bits & 255); bits >>= 8; nbits -= 8
    emit(clear)
    w = ()
    for k in indices:
        wk = w + (k,)
        if wk in table:
            w = wk; continue
        emit(table[w])
        if nxt < 4096:
            table[wk] = nxt; nxt += 1
            if nxt > (1 << size) and size < 12: size += 1
        w = (k,)
    if w: emit(table[w])
    emit(eoi)
    if nbits: out.append(bits & 255)
    return bytes(out)

def unlzw(data, mcs):
    clear, eoi = 1 << mcs, (1 << mcs) + 1
    pos = 0; bits = 0; nbits = 0
    size = mcs + 1; table = None; prev = None; out = []
    def read():
        nonlocal pos, bits, nbits
        while nbits < size:
            bits |= data[pos] << nbits; pos += 1; nbits += 8
        c = bits & ((1 << size) - 1); bits >>= size; nbits -= size; return c
    while True:
        c = read()
        if c == clear:
            table = {i: (i,) for i in range(clear)}; size = mcs + 1; prev = None; continue
        if c == eoi: return out
        if prev is None:
            out += table[c]; prev = table[c]; continue
        entry = table[c] if c in table else prev + (prev[0],)
        out += entry
        table[len(table) + 2] = prev + (entry[0],)
        if len(table) + 2 == (1 << size) and size < 12: size += 1
        prev = entry

def gif(rows, palette, target, transparent=None):
    w, h = 16, 16
    indices = [palette_index for row in rows for palette_index in row]
    ncolors = 1
    while (1 << ncolors) < len(palette): ncolors += 1
    ncolors = max(ncolors, 1)
    pal = list(palette) + [(0, 0, 0)] * ((1 << ncolors) - len(palette))
    mcs = max(2, ncolors)
    data = lzw(indices, mcs)
    assert unlzw(data, mcs) == indices
    out = bytearray(b'GIF89a' + struct.pack('<HHBBB', w, h, 0x80 | ((ncolors - 1) << 4) | (ncolors - 1), 0, 0))
    for c in pal: out += bytes(c)
    if transparent is not None:
        out += bytes([0x21, 0xF9, 4, 1, 0, 0, transparent, 0])
    out += b',' + struct.pack('<HHHHB', 0, 0, w, h, 0)
    out.append(mcs)
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]; out.append(len(chunk)); out += chunk
    out.append(0)
    # Pad to the fixed size with a comment extension.
    left = target - len(out) - 1
    assert left >= 3, (target, len(out))
    comment = bytearray([0x21, 0xFE])
    text_len = left - 3
    blocks = []
    while text_len > 0:
        n = min(255, text_len - 1)
        if n <= 0: break
        blocks.append(n); text_len -= n + 1
    assert text_len == 0, text_len
    for n in blocks:
        comment.append(n); comment += b' ' * n
    comment.append(0)
    out += comment
    out.append(0x3B)
    assert len(out) == target, (len(out), target)
    return bytes(out)

def grid(art, key):
    return [[key[c] for c in line] for line in art]

FILE = [
    "................",
    "..########......",
    "..#     # #.....",
    "..#     #  #....",
    "..#     ####....",
    "..#        #....",
    "..# ====== #....",
    "..#        #....",
    "..# ====== #....",
    "..#        #....",
    "..# ====== #....",
    "..#        #....",
    "..# ====== #....",
    "..#        #....",
    "..##########....",
    "................",
]
FOLDER = [
    "................",
    "................",
    ".#####..........",
    "#ooooo#.........",
    "#oooooo#######..",
    "#ooooooooooooo#.",
    "#=============#.",
    "#yyyyyyyyyyyyy#.",
    "#yyyyyyyyyyyyy#.",
    "#yyyyyyyyyyyyy#.",
    "#yyyyyyyyyyyyy#.",
    "#yyyyyyyyyyyyy#.",
    "#yyyyyyyyyyyyy#.",
    "###############.",
    "................",
    "................",
]
UP = [
    "................",
    "................",
    ".#####..........",
    "#ooooo#.........",
    "#oooooo#######..",
    "#ooooooooooooo#.",
    "#======g======#.",
    "#yyyyyggg yyyy#.",
    "#yyyyggggg yyy#.",
    "#yyyggggggg yy#.",
    "#yyyyyggg yyyy#.",
    "#yyyyyggg yyyy#.",
    "#yyyyyggg yyyy#.",
    "###############.",
    "................",
    "................",
]

file_gif = gif(grid(FILE, {'.': 0, '#': 1, ' ': 2, '=': 3}),
               [(255, 255, 255), (64, 64, 80), (255, 255, 255), (136, 136, 170)], 97)
folder_gif = gif(grid(FOLDER, {'.': 0, '#': 1, 'o': 2, '=': 3, 'y': 4}),
                 [(255, 255, 255), (160, 120, 16), (255, 236, 150), (230, 190, 60), (255, 214, 90)], 562, transparent=0)
up_gif = gif(grid(UP, {'.': 0, '#': 1, 'o': 2, '=': 3, 'y': 4, 'g': 5, ' ': 6}),
             [(255, 255, 255), (160, 120, 16), (255, 236, 150), (230, 190, 60), (255, 214, 90), (40, 150, 40), (20, 90, 20)],
             578, transparent=0)

def favicon():
    w = h = 16
    pixels = bytearray()
    for y in range(h - 1, -1, -1):  # bottom-up
        for x in range(w):
            dx, dy = x - 7.5, y - 7.5
            r2 = dx * dx + dy * dy
            if r2 <= 7.5 ** 2:
                if 3.2 ** 2 <= r2 <= 5.2 ** 2 or (x >= 9 and y >= 9 and x - y in (0, 1)):
                    pixels += bytes([255, 255, 255, 255])
                else:
                    pixels += bytes([220, 80, 0, 255])  # BGRA: blue
            else:
                pixels += bytes([0, 0, 0, 0])
    mask = bytes(4 * h)
    header = struct.pack('<IiiHHIIiiII', 40, w, h * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    return struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', w, h, 0, 0, 1, 32, len(image), 22) + image

ico = favicon()
assert len(ico) == 1150, len(ico)

def array(name, data):
    lines = [f"extern const unsigned char {name}[{len(data)}] = {{"]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02X}" for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)

print(array("kImgUpFolder", up_gif)); print()
print(array("kImgFolder", folder_gif)); print()
print(array("kImgFile", file_gif)); print()
print(array("kFavicon", ico))
