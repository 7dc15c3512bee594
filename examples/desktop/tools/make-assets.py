#!/usr/bin/python3
"""Draws the pictures of the desktop demo host into examples/desktop/assets.

Each picture is written twice, at its normal size and as the "@2x" variant at double size, which a
host picks on screens with a device pixel ratio of 2. Shapes are drawn four times larger and scaled
down, so that their edges come out smooth. The output is the same on every run; the generated files
are committed, so building the demo does not need this script.

    scripts/install-deps.sh assets   # python3-pil
    /usr/bin/python3 examples/desktop/tools/make-assets.py [OUTPUT_DIR]
"""

import math
import os
import random
import sys

from PIL import Image, ImageDraw

BRAND = (0x28, 0x53, 0x80)       # the links' colour
BRAND_LIGHT = (0x9d, 0xb4, 0xcc)
GREY = (0x8a, 0x94, 0x9e)
GREY_LIGHT = (0xd5, 0xda, 0xdf)
AVATAR_BACK = (0xdf, 0xe8, 0xf2)
ALERT = (0xd0, 0x43, 0x3a)
WHITE = (0xff, 0xff, 0xff)
SUPERSAMPLE = 4


def canvas(size, background=(0, 0, 0, 0)):
    big = size * SUPERSAMPLE
    return Image.new("RGBA", (big, big), background)


def finish(image, size):
    return image.resize((size, size), Image.LANCZOS)


def spinner_frames(size, count=12):
    """A ring of dots whose brightest dot goes round once in count frames, on white."""
    frames = []
    for step in range(count):
        image = canvas(size, WHITE + (255,))
        draw = ImageDraw.Draw(image)
        big = size * SUPERSAMPLE
        centre = big / 2
        ring = big * 0.36
        dot = big * 0.075
        for i in range(count):
            # Dot i lags the head by (step - i) places; the tail fades out.
            age = (step - i) % count
            shade = max(0.15, 1.0 - age / (count * 0.75))
            colour = tuple(round(w + (b - w) * shade) for b, w in zip(BRAND, WHITE))
            angle = 2 * math.pi * i / count - math.pi / 2
            x = centre + ring * math.cos(angle)
            y = centre + ring * math.sin(angle)
            draw.ellipse((x - dot, y - dot, x + dot, y + dot), fill=colour + (255,))
        frames.append(finish(image, size).convert("RGB"))
    return frames


def save_gif(frames, path, shades=64):
    # Every pixel is a blend of white and the brand colour: one palette along that line, shared by
    # all frames, keeps the background pure white and the frames from flickering. The index comes
    # straight from the red channel, which spans most of the line (PIL's own palette matching is
    # coarser and turns white into the next shade).
    colours = []
    for i in range(shades):
        t = i / (shades - 1)
        colours += [round(w + (b - w) * t) for b, w in zip(BRAND, WHITE)]
    span = WHITE[0] - BRAND[0]
    converted = []
    for frame in frames:
        index = frame.getchannel("R").point(lambda v: round((WHITE[0] - v) * (shades - 1) / span))
        indexed = Image.frombytes("P", frame.size, index.tobytes())
        indexed.putpalette(colours)
        converted.append(indexed)
    converted[0].save(path, save_all=True, append_images=converted[1:], duration=80, loop=0,
                      optimize=False, disposal=1)


def qr_modules(modules=25, seed=1207):
    """A made-up QR-like grid: three finder squares and fixed random modules (no real code)."""
    rng = random.Random(seed)
    grid = [[rng.random() < 0.45 for _ in range(modules)] for _ in range(modules)]

    def finder(r0, c0):
        for r in range(-1, 8):
            for c in range(-1, 8):
                rr, cc = r0 + r, c0 + c
                if 0 <= rr < modules and 0 <= cc < modules:
                    ring = max(abs(r - 3), abs(c - 3))
                    grid[rr][cc] = ring in (0, 1, 3)

    finder(0, 0)
    finder(0, modules - 7)
    finder(modules - 7, 0)
    return grid


def stale_qr(size):
    """A faded QR code under a white veil, with a "reload" arrow on a disc in the middle."""
    image = canvas(size, WHITE + (255,))
    draw = ImageDraw.Draw(image)
    big = size * SUPERSAMPLE
    grid = qr_modules()
    margin = big * 0.08
    cell = (big - 2 * margin) / len(grid)
    for r, row in enumerate(grid):
        for c, dark in enumerate(row):
            if dark:
                x, y = margin + c * cell, margin + r * cell
                draw.rectangle((x, y, x + cell, y + cell), fill=GREY_LIGHT + (255,))

    centre = big / 2
    disc = big * 0.2
    draw.ellipse((centre - disc, centre - disc, centre + disc, centre + disc), fill=WHITE + (255,),
                 outline=BRAND_LIGHT + (255,), width=round(big * 0.012))
    radius = disc * 0.58
    width = round(big * 0.035)
    draw.arc((centre - radius, centre - radius, centre + radius, centre + radius), start=-60, end=250,
             fill=BRAND + (255,), width=width)
    # Arrow head at the open end of the arc (angle -60 degrees), pointing along the turn.
    end = math.radians(-60)
    tip_x = centre + radius * math.cos(end)
    tip_y = centre + radius * math.sin(end)
    head = big * 0.06
    tangent = end + math.pi / 2
    points = [
        (tip_x + head * math.cos(tangent), tip_y + head * math.sin(tangent)),
        (tip_x + head * 0.9 * math.cos(end), tip_y + head * 0.9 * math.sin(end)),
        (tip_x - head * 0.9 * math.cos(end), tip_y - head * 0.9 * math.sin(end)),
    ]
    draw.polygon(points, fill=BRAND + (255,))
    return finish(image, size)


def network_error(size):
    """A Wi-Fi fan in grey with a red badge and a white cross."""
    image = canvas(size)
    draw = ImageDraw.Draw(image)
    big = size * SUPERSAMPLE
    cx, cy = big * 0.45, big * 0.66
    width = round(big * 0.07)
    for radius in (big * 0.16, big * 0.29, big * 0.42):
        draw.arc((cx - radius, cy - radius, cx + radius, cy + radius), start=225, end=315, fill=GREY + (255,),
                 width=width)
    dot = big * 0.055
    draw.ellipse((cx - dot, cy - dot, cx + dot, cy + dot), fill=GREY + (255,))

    bx, by, br = big * 0.74, big * 0.74, big * 0.19
    draw.ellipse((bx - br - big * 0.025, by - br - big * 0.025, bx + br + big * 0.025, by + br + big * 0.025),
                 fill=WHITE + (255,))
    draw.ellipse((bx - br, by - br, bx + br, by + br), fill=ALERT + (255,))
    arm = br * 0.45
    stroke = round(big * 0.04)
    draw.line((bx - arm, by - arm, bx + arm, by + arm), fill=WHITE + (255,), width=stroke)
    draw.line((bx - arm, by + arm, bx + arm, by - arm), fill=WHITE + (255,), width=stroke)
    return finish(image, size)


def close_cross(size):
    """The guide frame's close button: a grey cross."""
    image = canvas(size)
    draw = ImageDraw.Draw(image)
    big = size * SUPERSAMPLE
    inset = big * 0.28
    stroke = round(big * 0.09)
    draw.line((inset, inset, big - inset, big - inset), fill=GREY + (255,), width=stroke)
    draw.line((inset, big - inset, big - inset, inset), fill=GREY + (255,), width=stroke)
    return finish(image, size)


def avatar(size):
    """A neutral head-and-shoulders picture for the user-centre panel."""
    image = canvas(size)
    draw = ImageDraw.Draw(image)
    big = size * SUPERSAMPLE
    draw.ellipse((0, 0, big - 1, big - 1), fill=AVATAR_BACK + (255,))
    # Only the part inside the circle of the shoulders is kept.
    body = canvas(size)
    body_draw = ImageDraw.Draw(body)
    head = big * 0.18
    body_draw.ellipse((big / 2 - head, big * 0.22, big / 2 + head, big * 0.22 + 2 * head), fill=BRAND_LIGHT + (255,))
    body_draw.ellipse((big * 0.18, big * 0.62, big * 0.82, big * 1.2), fill=BRAND_LIGHT + (255,))
    mask = Image.new("L", image.size, 0)
    ImageDraw.Draw(mask).ellipse((0, 0, big - 1, big - 1), fill=255)
    image.paste(body, (0, 0), Image.composite(body, Image.new("RGBA", image.size), mask))
    return finish(image, size)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "assets")
    os.makedirs(out, exist_ok=True)
    for scale, suffix in ((1, ""), (2, "@2x")):
        save_gif(spinner_frames(64 * scale), os.path.join(out, f"wait{suffix}.gif"))
        # PNG metadata stays out, so the same drawing gives the same bytes.
        stale_qr(200 * scale).save(os.path.join(out, f"qrcode-stale{suffix}.png"), optimize=True)
        network_error(120 * scale).save(os.path.join(out, f"network-error{suffix}.png"), optimize=True)
        close_cross(24 * scale).save(os.path.join(out, f"close{suffix}.png"), optimize=True)
        avatar(48 * scale).save(os.path.join(out, f"avatar{suffix}.png"), optimize=True)


if __name__ == "__main__":
    main()
