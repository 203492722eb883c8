#!/usr/bin/env python3
"""genimages - draws the administration's 36 built-in images as GIF files.

Each image is drawn here from a few shapes: the tool-bar icons are a bevelled
button with a 16 x 16 glyph (drawn once, doubled for the large 40 x 39
variants), "left" and "right" are the rounded ends of the tool bar, "click"
is the bullet of the main menu and "logo96c" the footer logo.  Every image is
written as a GIF89a file into admin/images/ and, with the header lines the
administration sends before it, as a byte array into admin/tvadmimg.cpp, which
is compiled into the server.

Each GIF is brought to the byte size that the administration's image table
gives it by a comment extension ("Tarvex/Pro administration image ...", filled
out with dots); the pixels do not depend on it.  The output is checked in;
run this again after changing a drawing (from anywhere):

    python3 tools/genimages.py          # rewrites the files
    python3 tools/genimages.py --check  # exits 1 when a file differs

The output depends on nothing but this script, so a second run gives
identical files.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE_DIR = os.path.join("admin", "images")
SOURCE = os.path.join("admin", "tvadmimg.cpp")

# The header lines sent before every image.
HEADER = b"Content-Type: image/gif\r\nLast-Modified: Tue, 15 Dec 1998 15:37:38 GMT\r\n\r\n"

# name -> (GIF size in bytes, width, height)
TABLE = {
    "back.gif": (165, 24, 23), "clear.gif": (165, 24, 23), "click.gif": (1438, 36, 36),
    "console.gif": (207, 24, 23), "default.gif": (171, 24, 23), "delete.gif": (186, 24, 23),
    "exit.gif": (171, 24, 23), "first.gif": (161, 24, 23), "halt.gif": (176, 24, 23),
    "help.gif": (146, 24, 23), "logo96c.gif": (4763, 96, 36), "lback.gif": (239, 40, 39),
    "lclear.gif": (239, 40, 39), "lconsole.gif": (293, 40, 39), "ldefault.gif": (260, 40, 39),
    "ldelete.gif": (269, 40, 39), "left.gif": (133, 12, 23), "lexit.gif": (234, 40, 39),
    "lfirst.gif": (231, 40, 39), "lhalt.gif": (247, 40, 39), "lhelp.gif": (213, 40, 39),
    "lleft.gif": (179, 20, 39), "lnew.gif": (220, 40, 39), "lnext.gif": (208, 40, 39),
    "lrefresh.gif": (254, 40, 39), "lrestart.gif": (274, 40, 39), "lright.gif": (182, 20, 39),
    "lsave.gif": (232, 40, 39), "lundo.gif": (230, 40, 39), "new.gif": (155, 24, 23),
    "next.gif": (138, 24, 23), "refresh.gif": (165, 24, 23), "restart.gif": (191, 24, 23),
    "right.gif": (146, 22, 23), "save.gif": (169, 24, 23), "undo.gif": (158, 24, 23),
}

# Colours by role.
BAR = (0xC8, 0xD0, 0xD8)
LIGHT = (0xFF, 0xFF, 0xFF)
SHADOW = (0x80, 0x88, 0x90)
INK = (0x1F, 0x3A, 0x5F)
RED = (0xC0, 0x10, 0x10)
GREEN = (0x20, 0x80, 0x30)
WHITE = (0xFF, 0xFF, 0xFF)

# 16 x 16 glyphs: '#' ink, 'r' red, 'g' green, 'w' white, '.' nothing.
GLYPHS = {
    "back": [
        "................", "................", ".......#........", "......##........",
        ".....###........", "....############", "...#############", "..##############",
        "...#############", "....############", ".....###........", "......##........",
        ".......#........", "................", "................", "................"],
    "next": [
        "................", "................", "........#.......", "........##......",
        "........###.....", "############....", "#############...", "##############..",
        "#############...", "############....", "........###.....", "........##......",
        "........#.......", "................", "................", "................"],
    "first": [
        "................", "................", "##.......#......", "##......##......",
        "##.....###......", "##....#########.", "##...##########.", "##..###########.",
        "##...##########.", "##....#########.", "##.....###......", "##......##......",
        "##.......#......", "................", "................", "................"],
    "clear": [
        "................", "................", "......######....", ".....#wwwwww#...",
        "....#wwwwwww#...", "...#wwwwwww#....", "..#wwwwwww#.....", ".#########......",
        ".#rrrrrrr#......", ".#rrrrrr#.......", ".########.......", "................",
        "..############..", "................", "................", "................"],
    "console": [
        "................", ".##############.", ".#############..", ".#wwwwwwwwwww#..",
        ".#w#w##wwwwww#..", ".#wwwwwwwwwww#..", ".#w###w##wwww#..", ".#wwwwwwwwwww#..",
        ".#w##w###wwww#..", ".#wwwwwwwwwww#..", ".#############..", "......###.......",
        "....#######.....", "...#########....", "................", "................"],
    "default": [
        "................", "....########....", "...##########...", "...##......##...",
        "...##......##...", "...##......##...", "...##......##...", "...##......##...",
        "...##......##...", "...##......##...", "...##......##...", "...##########...",
        "....########....", "................", ".###.###.###.###", "................"],
    "delete": [
        "................", "..rr........rr..", "..rrr......rrr..", "...rrr....rrr...",
        "....rrr..rrr....", ".....rrrrrr.....", "......rrrr......", "......rrrr......",
        ".....rrrrrr.....", "....rrr..rrr....", "...rrr....rrr...", "..rrr......rrr..",
        "..rr........rr..", "................", "................", "................"],
    "exit": [
        "................", ".#########......", ".#.......#......", ".#.......#......",
        ".#.......#..#...", ".#.......#..##..", ".#....########..", ".#....#########.",
        ".#....########..", ".#.......#..##..", ".#.......#..#...", ".#.......#......",
        ".#########......", "................", "................", "................"],
    "halt": [
        "................", ".....rrrrrr.....", "....rrrrrrrr....", "...rrrrrrrrrr...",
        "..rrrrrrrrrrrr..", "..rrwwwwwwwwrr..", "..rrwwwwwwwwrr..", "..rrwwwwwwwwrr..",
        "..rrrrrrrrrrrr..", "...rrrrrrrrrr...", "....rrrrrrrr....", ".....rrrrrr.....",
        "................", "................", "................", "................"],
    "help": [
        "................", ".....######.....", "....##....##....", "...##......##...",
        "...........##...", "..........##....", ".........##.....", "........##......",
        ".......##.......", ".......##.......", "................", ".......##.......",
        ".......##.......", "................", "................", "................"],
    "new": [
        "................", "...########.....", "...#......##....", "...#......#.#...",
        "...#......####..", "...#.........#..", "...#....#....#..", "...#....#....#..",
        "...#..#####..#..", "...#....#....#..", "...#....#....#..", "...#.........#..",
        "...#.........#..", "...###########..", "................", "................"],
    "refresh": [
        "................", ".....######..#..", "....##....##.##.", "...##......####.",
        "..##.......####.", "..##......#####.", "..##............", "..##............",
        "............##..", "............##..", ".#####......##..", ".####.......##..",
        ".####......##...", ".##.##....##....", ".#..######......", "................"],
    "restart": [
        "................", ".......gg.......", "...gg..gg..gg...", "..gg...gg...gg..",
        ".gg....gg....gg.", ".gg....gg....gg.", ".gg....gg....gg.", ".gg..........gg.",
        ".gg..........gg.", "..gg........gg..", "...gg......gg...", "....gggggggg....",
        "......gggg......", "................", "................", "................"],
    "save": [
        "................", ".##############.", ".#..########..#.", ".#..#......#..#.",
        ".#..#......#..#.", ".#..#......#..#.", ".#..########..#.", ".#............#.",
        ".#..########..#.", ".#..#..###.#..#.", ".#..#..###.#..#.", ".#..#..###.#..#.",
        ".##############.", "................", "................", "................"],
    "undo": [
        "................", "................", "....#...........", "...##...........",
        "..#########.....", ".###########....", "..##########....", "...##.....###...",
        "....#......###..", "............##..", "............##..", "...........###..",
        "......#######...", "......######....", "................", "................"],
}

INK_OF = {"#": INK, "r": RED, "g": GREEN, "w": WHITE}


class Canvas:
    def __init__(self, width, height, colour):
        self.width = width
        self.height = height
        self.pixels = [[colour] * width for _ in range(height)]

    def put(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.put(x, y, colour)

    def bevel(self):
        w, h = self.width, self.height
        for x in range(w):
            self.put(x, 0, LIGHT)
            self.put(x, h - 1, SHADOW)
        for y in range(h):
            self.put(0, y, LIGHT)
            self.put(w - 1, y, SHADOW)

    def glyph(self, rows, scale):
        size = 16 * scale
        left = (self.width - size) // 2
        top = (self.height - size) // 2 + 1
        for gy, row in enumerate(rows):
            for gx, mark in enumerate(row):
                if mark in INK_OF:
                    self.rect(left + gx * scale, top + gy * scale, left + (gx + 1) * scale,
                              top + (gy + 1) * scale, INK_OF[mark])


def icon(name, scale, width, height):
    canvas = Canvas(width, height, BAR)
    canvas.bevel()
    canvas.glyph(GLYPHS[name], scale)
    return canvas


def bar_end(width, height, side):
    """A rounded end of the tool bar: a quarter circle bulging outwards."""
    canvas = Canvas(width, height, WHITE)
    radius = height / 2.0
    for y in range(height):
        for x in range(width):
            dx = (width - 0.5 - x) if side == "left" else (x + 0.5)
            dy = abs(y + 0.5 - radius)
            inside = dx * dx + dy * dy <= radius * radius or dx <= width - radius
            if inside:
                canvas.put(x, y, BAR)
    return canvas


def ball(size):
    """The main menu's bullet: a shaded blue ball on white."""
    canvas = Canvas(size, size, WHITE)
    centre = size / 2.0
    radius = size / 2.0 - 2
    for y in range(size):
        for x in range(size):
            dx, dy = x + 0.5 - centre, y + 0.5 - centre
            if dx * dx + dy * dy <= radius * radius:
                light = ((x + 0.5 - centre * 0.7) ** 2 + (y + 0.5 - centre * 0.7) ** 2) ** 0.5
                level = max(0.0, 1.0 - light / (radius * 1.6))
                shade = int(level * 7)
                colour = (0x10 + shade * 0x1C, 0x30 + shade * 0x1A, 0x70 + shade * 0x12)
                canvas.put(x, y, colour)
    return canvas


# 5 x 7 letters of the logo.
LETTERS = {
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "a": [".....", ".....", ".###.", "....#", ".####", "#...#", ".####"],
    "r": [".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."],
    "v": [".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "e": [".....", ".....", ".###.", "#...#", "#####", "#....", ".###."],
    "x": [".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"],
}


def logo(width, height):
    """"Tarvex" in white on a blue gradient."""
    canvas = Canvas(width, height, WHITE)
    for y in range(height):
        step = y * 7 // height
        colour = (0x10 + step * 0x0C, 0x28 + step * 0x10, 0x60 + step * 0x14)
        canvas.rect(0, y, width, y + 1, colour)
    scale = 2
    text = "Tarvex"
    left = (width - (len(text) * 6 - 1) * scale) // 2
    top = (height - 7 * scale) // 2
    for index, letter in enumerate(text):
        for gy, row in enumerate(LETTERS[letter]):
            for gx, mark in enumerate(row):
                if mark == "#":
                    x0 = left + (index * 6 + gx) * scale
                    canvas.rect(x0, top + gy * scale, x0 + scale, top + (gy + 1) * scale, WHITE)
    canvas.rect(4, height - 5, width - 4, height - 4, (0xE0, 0xB0, 0x00))
    return canvas


def draw(name, width, height):
    stem = name[:-4]
    if stem == "click":
        return ball(width)
    if stem == "logo96c":
        return logo(width, height)
    if stem in ("left", "right"):
        return bar_end(width, height, stem)
    if stem in ("lleft", "lright"):
        return bar_end(width, height, stem[1:])
    if stem.startswith("l") and stem[1:] in GLYPHS:
        return icon(stem[1:], 2, width, height)
    return icon(stem, 1, width, height)


# ---- GIF writing --------------------------------------------------------------------------------

def lzw(indexes, min_code_size):
    """GIF LZW compression of a list of palette indexes; returns the bytes."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bit_buffer = 0
    bit_count = 0

    def emit(code, width):
        nonlocal bit_buffer, bit_count
        bit_buffer |= code << bit_count
        bit_count += width
        while bit_count >= 8:
            out.append(bit_buffer & 0xFF)
            bit_buffer >>= 8
            bit_count -= 8

    def fresh():
        return {(i,): i for i in range(clear)}

    table = fresh()
    next_code = end + 1
    width = min_code_size + 1
    emit(clear, width)
    current = ()
    for index in indexes:
        candidate = current + (index,)
        if candidate in table:
            current = candidate
            continue
        emit(table[current], width)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table = fresh()
            next_code = end + 1
            width = min_code_size + 1
        current = (index,)
    if current:
        emit(table[current], width)
    emit(end, width)
    if bit_count:
        out.append(bit_buffer & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for start in range(0, len(data), 255):
        chunk = data[start:start + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def comment_block(name, size):
    """A comment extension of exactly `size` bytes (at least 3)."""
    text = ("Tarvex/Pro administration image %s, drawn by tools/genimages.py " % name).encode("ascii")
    # 2 bytes introducer, 1 terminator, and one length byte per 255 bytes of text.
    for chunks in range(0, size // 255 + 2):
        length = size - 3 - chunks
        if length >= 0 and (length + 254) // 255 == chunks:
            body = (text + b"." * length)[:length]
            return b"\x21\xfe" + sub_blocks(body)[:-1] + b"\x00" if length else b"\x21\xfe\x00"
    raise ValueError("no comment of %d bytes" % size)


def gif(canvas, name, target):
    colours = []
    for row in canvas.pixels:
        for colour in row:
            if colour not in colours:
                colours.append(colour)
    bits = 1
    while (1 << bits) < len(colours):
        bits += 1
    palette = colours + [(0, 0, 0)] * ((1 << bits) - len(colours))
    indexes = [colours.index(c) for row in canvas.pixels for c in row]
    min_code_size = max(2, bits)
    head = bytearray(b"GIF89a")
    head += canvas.width.to_bytes(2, "little") + canvas.height.to_bytes(2, "little")
    head += bytes([0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0])
    for colour in palette:
        head += bytes(colour)
    image = bytearray(b"\x2c\x00\x00\x00\x00")
    image += canvas.width.to_bytes(2, "little") + canvas.height.to_bytes(2, "little") + b"\x00"
    image += bytes([min_code_size]) + sub_blocks(lzw(indexes, min_code_size))
    natural = len(head) + len(image) + 1
    padding = target - natural
    if padding < 3:
        raise SystemExit("genimages: %s needs %d bytes, more than its %d" % (name, natural + 3, target))
    return bytes(head) + comment_block(name, padding) + bytes(image) + b"\x3b"


def c_bytes(data):
    lines = []
    for start in range(0, len(data), 16):
        lines.append("    " + " ".join("0x%02x," % b for b in data[start:start + 16]))
    return "\n".join(lines)


def outputs():
    images = []
    for name in sorted(TABLE):
        size, width, height = TABLE[name]
        data = gif(draw(name, width, height), name, size)
        assert len(data) == size
        images.append((name, data))
        yield os.path.join(IMAGE_DIR, name), data
    text = ["// tvadmimg - the administration's built-in images, with their header lines.",
            "//",
            "// Generated by tools/genimages.py (which also writes them to admin/images/):",
            "// do not edit.",
            '#include "admin/tvadmimg.h"', "", "namespace {", ""]
    for index, (name, data) in enumerate(images):
        text.append("// %s: %d x %d" % (name, TABLE[name][1], TABLE[name][2]))
        text.append("constexpr unsigned char kImage%d[] = {" % index)
        text.append(c_bytes(HEADER + data))
        text.append("};")
    text.append("")
    text.append("constexpr AdminImage kImages[] = {")
    for index, (name, data) in enumerate(images):
        text.append('    {"%s", kImage%d, sizeof kImage%d, %d, %d},' %
                    (name, index, index, TABLE[name][1], TABLE[name][2]))
    text.append("};")
    text.append("")
    text.append("}  // namespace")
    text.append("")
    text.append("std::span<const AdminImage> admin_images() {")
    text.append("    return kImages;")
    text.append("}")
    yield SOURCE, ("\n".join(text) + "\n").encode("ascii")


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    os.makedirs(os.path.join(ROOT, IMAGE_DIR), exist_ok=True)
    for relative, data in outputs():
        path = os.path.join(ROOT, relative)
        try:
            with open(path, "rb") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current == data:
            continue
        stale.append(relative)
        if not check:
            with open(path, "wb") as f:
                f.write(data)
    if check and stale:
        print("genimages: out of date (run tools/genimages.py): %s" % ", ".join(stale),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
