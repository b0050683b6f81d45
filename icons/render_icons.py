#!/usr/bin/env python3
"""Renders the application icons and the logo: a microphone in the brand gradient.

Writes icons/32x32.png, 128x128.png, 128x128@2x.png, icon.ico, logo.png, the 32 x 32 RGBA pixels
as a C++ include (src/lib/default_icon_rgba.inc) and a copy of the logo for the web build.
"""
import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BRAND_1 = (0x2E, 0x9B, 0xE6)
BRAND_2 = (0x22, 0xD3, 0xEE)
BRAND_3 = (0x2D, 0xD4, 0xBF)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def rounded_square_distance(px, py, half, radius):
    qx = abs(px - 0.5) - half + radius
    qy = abs(py - 0.5) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def gradient(px, py, stops):
    t = max(0.0, min(1.0, (px + py) / 2.0))
    if t < 0.5:
        a, b, u = stops[0], stops[1], t * 2
    else:
        a, b, u = stops[1], stops[2], (t - 0.5) * 2
    return tuple(a[i] + (b[i] - a[i]) * u for i in range(3))


def microphone_stroke(px, py, width):
    """Distance test of the microphone's outline: capsule, holder, stem and base."""
    capsule = abs(segment_distance(px, py, 0.5, 0.27, 0.5, 0.47) - 0.13) - width
    holder = 1.0
    if py >= 0.47:
        holder = abs(math.hypot(px - 0.5, py - 0.47) - 0.23) - width
    else:
        for ex in (0.27, 0.73):
            holder = min(holder, math.hypot(px - ex, py - 0.47) - width)
    stem = segment_distance(px, py, 0.5, 0.70, 0.5, 0.82) - width
    base = segment_distance(px, py, 0.37, 0.82, 0.63, 0.82) - width
    return min(capsule, holder, stem, base)


def level_bars(px, py, width):
    bars = ((0.44, 0.06), (0.50, 0.11), (0.56, 0.07))
    return min(segment_distance(px, py, x, 0.40 - h, x, 0.40 + h) - width for x, h in bars)


def shade_icon(px, py, scale):
    """App icon: white microphone on a gradient rounded square."""
    if rounded_square_distance(px, py, 0.47, 0.2) > 0:
        return (0, 0, 0, 0)
    width = max(0.035, 0.9 / scale)
    if microphone_stroke(px, py, width) <= 0 or level_bars(px, py, width * 0.8) <= 0:
        return (255, 255, 255, 255)
    r, g, b = gradient(px, py, (BRAND_1, BRAND_2, BRAND_3))
    return (r, g, b, 255)


def shade_logo(px, py, scale):
    """Logo: the microphone's outline in the gradient, level bars inside, transparent ground."""
    if microphone_stroke(px, py, 0.028) <= 0 or level_bars(px, py, 0.022) <= 0:
        r, g, b = gradient(px, py, (BRAND_1, BRAND_2, BRAND_3))
        return (r, g, b, 255)
    return (0, 0, 0, 0)


def render(size, shade, samples=4):
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    px = (x + (sx + 0.5) / samples) / size
                    py = (y + (sy + 0.5) / samples) / size
                    r, g, b, a = shade(px, py, size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (samples * samples)
            if acc[3] == 0:
                row += bytes((0, 0, 0, 0))
            else:
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha)))
        rows.append(bytes(row))
    return rows


def png_bytes(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico_bytes(images):
    """An ICO file whose entries are PNG images (sizes up to 256)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dimension = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    icons = os.path.join(ROOT, "icons")
    rendered = {}
    for size in (32, 128, 256):
        rendered[size] = png_bytes(size, render(size, shade_icon))
    write(os.path.join(icons, "32x32.png"), rendered[32])
    write(os.path.join(icons, "128x128.png"), rendered[128])
    write(os.path.join(icons, "128x128@2x.png"), rendered[256])
    write(os.path.join(icons, "icon.ico"), ico_bytes([(32, rendered[32]), (256, rendered[256])]))

    logo = png_bytes(256, render(256, shade_logo, samples=3))
    write(os.path.join(icons, "logo.png"), logo)
    write(os.path.join(ROOT, "web", "src", "assets", "logo.png"), logo)

    pixels = b"".join(render(32, shade_icon))
    assert len(pixels) == 4096
    lines = ["// Generated by icons/render_icons.py: the pixels of icons/32x32.png, RGBA, row by row from the top."]
    for start in range(0, len(pixels), 16):
        lines.append(", ".join(f"0x{byte:02x}" for byte in pixels[start:start + 16]) + ",")
    write(os.path.join(ROOT, "src", "lib", "default_icon_rgba.inc"), ("\n".join(lines) + "\n").encode())


if __name__ == "__main__":
    main()
