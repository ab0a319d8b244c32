#!/usr/bin/env python3
"""Draws the launcher page's two images with ImageMagick.

    scripts/make-page-images.py [output-dir]   (default: launcher/page/assets)

bg_battle.jpg (1600 x 893): a dusk battlefield in dark violet, fires on the
plain, a fortress on the ridge and an army's spears against a burning sky.
kel_mark.png (520 x 248, alpha): the copper "Kel" mark.

Everything random comes from fixed seeds, so a run on the same ImageMagick
version reproduces the committed files. Needs: python3, imagemagick and the
URW base fonts (fonts-urw-base35, pulled in by imagemagick's ghostscript).
"""
import math
import os
import random
import subprocess
import sys
import tempfile

W, H = 1600, 893
MARK_W, MARK_H = 520, 248
SERIF_BOLD = "/usr/share/fonts/opentype/urw-base35/C059-Bold.otf"


def im(*args):
    subprocess.run(["convert", *map(str, args)], check=True)


def read(path):
    with open(path) as f:
        return f.read()


def ridge(rng, y_base, amplitude, roughness, step=8):
    """Points of a jagged ridge line across the image, left to right."""
    points = []
    y = y_base
    phase = rng.uniform(0, 6.28)
    for x in range(-step, W + 2 * step, step):
        y += rng.uniform(-roughness, roughness)
        y = y_base + max(-amplitude, min(amplitude, y - y_base))
        wave = math.sin(x / 230.0 + phase) * amplitude * 0.6
        points.append((x, y + wave))
    return points


def polygon(points, bottom=H + 10):
    pts = [(points[0][0], bottom)] + points + [(points[-1][0], bottom)]
    return "polygon " + " ".join(f"{x:.1f},{y:.1f}" for x, y in pts)


def ridge_y(points, x):
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if x0 <= x <= x1:
            return y0 + (y1 - y0) * (x - x0) / max(1, x1 - x0)
    return points[-1][1]


def fortress(rng, ground, cx, scale):
    """Walls and towers of a keep standing on the ridge at x = cx."""
    ops = []
    base = ridge_y(ground, cx) + 6
    wall_h = 46 * scale
    ops.append(f"rectangle {cx - 120 * scale:.1f},{base - wall_h:.1f} {cx + 130 * scale:.1f},{base + 40:.1f}")
    for i in range(-12, 13):  # battlements
        x = cx + i * 10 * scale
        if i % 2 == 0:
            ops.append(f"rectangle {x:.1f},{base - wall_h - 8 * scale:.1f} {x + 6 * scale:.1f},{base - wall_h:.1f}")
    towers = [(-120, 30, 120), (-40, 36, 190), (40, 26, 150), (128, 30, 110)]
    for dx, tw, th in towers:
        x0, x1 = cx + (dx - tw / 2) * scale, cx + (dx + tw / 2) * scale
        top = base - th * scale
        ops.append(f"rectangle {x0:.1f},{top:.1f} {x1:.1f},{base:.1f}")
        ops.append(f"polygon {x0 - 5 * scale:.1f},{top:.1f} {x1 + 5 * scale:.1f},{top:.1f} "
                   f"{(x0 + x1) / 2:.1f},{top - tw * 1.3 * scale:.1f}")
        ops.append(f"line {(x0 + x1) / 2:.1f},{top - tw * 1.3 * scale:.1f} {(x0 + x1) / 2:.1f},{top - tw * 1.3 * scale - 22 * scale:.1f}")
        fx = (x0 + x1) / 2
        fy = top - tw * 1.3 * scale - 22 * scale
        ops.append(f"polygon {fx:.1f},{fy:.1f} {fx + 16 * scale:.1f},{fy + 4 * scale:.1f} {fx:.1f},{fy + 8 * scale:.1f}")
    windows = []
    for dx, tw, th in towers:
        for k in range(2):
            wx = cx + (dx + rng.uniform(-tw / 4, tw / 4)) * scale
            wy = base - (th * (0.35 + 0.3 * k)) * scale
            windows.append(f"rectangle {wx:.1f},{wy:.1f} {wx + 3 * scale:.1f},{wy + 6 * scale:.1f}")
    return ops, windows


def army(rng, ground, x_from, x_to, count, height):
    """Silhouettes of soldiers with spears, shields and banners along a hill."""
    ops = []
    for i in range(count):
        x = x_from + (x_to - x_from) * (i + rng.uniform(-0.3, 0.3)) / count
        h = height * rng.uniform(0.85, 1.15)
        g = ridge_y(ground, x) + rng.uniform(2, 10)
        head_r = h * 0.09
        shoulders = g - h * 0.78
        hy = shoulders - head_r * 1.1
        # Round helm with a brim, some with a crest; pauldrons on the shoulders.
        ops.append(f"circle {x:.1f},{hy:.1f} {x + head_r * 1.1:.1f},{hy:.1f}")
        ops.append(f"rectangle {x - head_r * 1.5:.1f},{hy + head_r * 0.1:.1f} {x + head_r * 1.5:.1f},{hy + head_r * 0.45:.1f}")
        if rng.random() < 0.35:
            ops.append(f"polygon {x - head_r * 0.25:.1f},{hy - head_r:.1f} {x + head_r * 0.25:.1f},{hy - head_r:.1f} "
                       f"{x - head_r * 0.9:.1f},{hy - head_r * 2.4:.1f}")
        ops.append(f"ellipse {x:.1f},{shoulders + h * 0.03:.1f} {h * 0.17:.1f},{h * 0.06:.1f} 0,360")
        ops.append(f"polygon {x - h * 0.13:.1f},{shoulders:.1f} {x + h * 0.13:.1f},{shoulders:.1f} "
                   f"{x + h * 0.09:.1f},{g - h * 0.35:.1f} {x + h * 0.15:.1f},{g:.1f} {x - h * 0.15:.1f},{g:.1f} "
                   f"{x - h * 0.09:.1f},{g - h * 0.35:.1f}")
        if rng.random() < 0.5:  # cloak
            ops.append(f"polygon {x - h * 0.12:.1f},{shoulders:.1f} {x - h * 0.24:.1f},{g - h * 0.05:.1f} {x - h * 0.08:.1f},{g:.1f}")
        lean = rng.uniform(-0.12, 0.18)
        sx = x + h * 0.22
        top = g - h * rng.uniform(1.45, 1.75)
        ops.append(f"stroke-width {max(1.5, h * 0.035):.1f} line {sx:.1f},{g:.1f} {sx + lean * h:.1f},{top:.1f} stroke-width 1")
        ops.append(f"polygon {sx + lean * h - h * 0.03:.1f},{top + h * 0.02:.1f} {sx + lean * h + h * 0.03:.1f},{top + h * 0.02:.1f} "
                   f"{sx + lean * h:.1f},{top - h * 0.12:.1f}")
        if rng.random() < 0.5:
            ops.append(f"ellipse {x - h * 0.16:.1f},{g - h * 0.45:.1f} {h * 0.13:.1f},{h * 0.2:.1f} 0,360")
        if rng.random() < 0.22:
            bx, by = sx + lean * h, top + h * 0.05
            ops.append(f"polygon {bx:.1f},{by:.1f} {bx + h * 0.42:.1f},{by + h * 0.08:.1f} "
                       f"{bx + h * 0.3:.1f},{by + h * 0.16:.1f} {bx + h * 0.42:.1f},{by + h * 0.26:.1f} {bx:.1f},{by + h * 0.3:.1f}")
    return ops


def draw_background(out, tmp):
    rng = random.Random(1410)
    p = lambda name: os.path.join(tmp, name)

    # Sky: deep violet above a burning horizon. Soft shapes are drawn at a
    # quarter of the size and enlarged, which blurs them cheaply.
    q = f"{W // 4}x{H // 4}"
    im("-size", f"{W}x{H}", "gradient:#0b0611-#3a1646", p("sky.png"))
    im("-size", q, "xc:none", "-fill", "#a02c6a", "-draw", "ellipse 200,150 260,70 0,360",
       "-fill", "#ff7a36", "-draw", "ellipse 210,150 170,34 0,360",
       "-blur", "0x28", "-resize", f"{W}x{H}!", p("glow.png"))
    im(p("sky.png"), "(", p("glow.png"), "-channel", "A", "-evaluate", "multiply", "0.8", "+channel", ")",
       "-compose", "screen", "-composite", p("sky2.png"))

    # Clouds: fractal noise stretched sideways, lit violet and rose from below,
    # thickest in a band across the middle of the sky.
    # A tall noise field widened 18 times gives streaks; subtracting its blur
    # keeps the streaks and drops the large-scale shading.
    im("-seed", "77", "-size", "90x260", "plasma:fractal", "-colorspace", "gray", "-auto-level", "-blur", "0x3",
       "-resize", f"{W}x{H}!", "(", "+clone", "-blur", "0x100", ")", "+swap", "-compose", "mathematics",
       "-define", "compose:args=0,1,-1,0.5", "-composite", "-auto-level", "-sigmoidal-contrast", "7x58%",
       p("clouds.png"))
    im("-size", f"{W}x{H}", "xc:black", "-fill", "white",
       "-draw", f"ellipse {W // 2},{int(H * 0.5)} {W},{int(H * 0.2)} 0,360", "-blur", "0x90", p("band.png"))
    im(p("clouds.png"), p("band.png"), "-compose", "multiply", "-composite", p("cloud_a.png"))
    im("-size", f"{W}x{H}", "gradient:#6a3a86-#e0708a", p("cloud_a.png"), "-alpha", "off",
       "-compose", "copy-opacity", "-composite", "-channel", "A", "-evaluate", "multiply", "0.6", "+channel",
       p("clouds_t.png"))
    im(p("sky2.png"), p("clouds_t.png"), "-compose", "over", "-composite", p("sky4.png"))

    # Blood moon with a halo.
    mx, my, mr = 1190, 205, 78
    im("-size", f"{W}x{H}", "xc:none", "-fill", "#ff9a6a", "-draw", f"circle {mx},{my} {mx + mr + 60},{my}",
       "-blur", "0x60", p("halo.png"))
    im("-size", f"{W}x{H}", "xc:none", "-fill", "#f3c6a4", "-draw", f"circle {mx},{my} {mx + mr},{my}",
       "-fill", "#d99a86", "-draw", f"circle {mx - 22},{my - 14} {mx - 4},{my - 14}",
       "-draw", f"circle {mx + 28},{my + 24} {mx + 40},{my + 24}", "-blur", "0x1.2", p("moon.png"))
    im(p("sky4.png"), "(", p("halo.png"), "-channel", "A", "-evaluate", "multiply", "0.55", "+channel", ")",
       "-compose", "screen", "-composite", "(", p("moon.png"), "-channel", "A", "-evaluate", "multiply", "0.9",
       "+channel", ")", "-compose", "over", "-composite", p("sky5.png"))

    # Dragons crossing the moon.
    dragon = ("path 'M 0,55 Q 10,46 22,48 L 26,38 L 29,49 Q 50,50 70,55 Q 100,62 130,62 Q 165,64 205,86 "
              "Q 160,71 130,70 Q 100,72 70,64 Q 45,62 30,58 Q 14,60 0,55 Z' "
              "path 'M 70,57 L 98,10 L 128,0 Q 120,18 130,30 Q 114,32 114,44 Q 102,43 99,54 Q 88,52 80,61 Z' "
              "path 'M 74,57 L 62,12 L 38,2 Q 46,20 36,30 Q 52,31 52,42 Q 62,42 64,53 Z' "
              "path 'M 92,64 L 96,78 L 102,80 L 98,66 Z' path 'M 112,66 L 118,80 L 124,81 L 118,66 Z'")
    def place(x, y, scale, flip=False):
        sx = -scale if flip else scale
        return f"push graphic-context translate {x},{y} scale {sx},{scale} {dragon} pop graphic-context"
    im("-size", f"{W}x{H}", "xc:none", "-fill", "#140a16", "-stroke", "none",
       "-draw", place(1080, 140, 1.35), "-draw", place(640, 250, 0.42, flip=True), "-draw", place(330, 190, 0.28),
       "-blur", "0x0.7", p("dragons.png"))
    im(p("sky5.png"), "(", p("dragons.png"), "-channel", "A", "-evaluate", "multiply", "0.92", "+channel", ")",
       "-compose", "over", "-composite", p("sky6.png"))

    # Ridges, back to front, each darker; the fortress stands on the middle one.
    far = ridge(rng, 575, 40, 9)
    mid = ridge(rng, 650, 55, 12)
    near = ridge(rng, 790, 45, 10)
    keep_ops, windows = fortress(rng, mid, 360, 1.3)
    fires = []
    for _ in range(16):
        x = rng.uniform(80, W - 80)
        fires.append((x, ridge_y(mid, x) + rng.uniform(8, 60), rng.uniform(6, 16)))

    mvg = ["stroke none", "fill #2b1434", polygon(far),
           "fill #1a0c20", polygon(mid), *keep_ops]
    with open(p("land.mvg"), "w") as f:
        f.write("\n".join(mvg))
    im("-size", f"{W}x{H}", "xc:none", "-stroke", "#1a0c20", "-draw", read(p("land.mvg")), p("land.png"))
    # Haze over the far ridge, where the fires' light is.
    im(p("sky6.png"), p("land.png"), "-compose", "over", "-composite", p("scene1.png"))

    fire_mvg = ["stroke none"]
    for x, y, r in fires:
        fire_mvg.append(f"fill #ff7a2a circle {x:.1f},{y:.1f} {x + r:.1f},{y:.1f}")
    with open(p("fires.mvg"), "w") as f:
        f.write("\n".join(fire_mvg))
    im("-size", f"{W}x{H}", "xc:none", "-draw", read(p("fires.mvg")), "-blur", "0x14", p("fireglow.png"))
    core = ["stroke none"]
    for x, y, r in fires:
        core.append(f"fill #ffd28a circle {x:.1f},{y:.1f} {x + r * 0.3:.1f},{y:.1f}")
    core += ["fill #ffb45a"] + windows
    with open(p("firecore.mvg"), "w") as f:
        f.write("\n".join(core))
    im("-size", f"{W}x{H}", "xc:none", "-draw", read(p("firecore.mvg")), "-blur", "0x1.5", p("firecore.png"))
    # Smoke rising from the fires.
    smoke = ["stroke none", "fill #5a3a5e50"]
    for x, y, r in fires[:7]:
        for k in range(8):
            smoke.append(f"circle {x + k * 9:.1f},{y - k * 22:.1f} {x + k * 9 + r * (1 + k * 0.5):.1f},{y - k * 22:.1f}")
    with open(p("smoke.mvg"), "w") as f:
        f.write("\n".join(smoke))
    im("-size", f"{W}x{H}", "xc:none", "-draw", read(p("smoke.mvg")), "-blur", "0x12", p("smoke.png"))
    im(p("scene1.png"), p("smoke.png"), "-compose", "over", "-composite",
       p("fireglow.png"), "-compose", "screen", "-composite",
       p("firecore.png"), "-compose", "screen", "-composite", p("scene2.png"))

    # The army on the near hill.
    soldiers = army(rng, near, 640, 1620, 40, 62) + army(rng, near, -30, 640, 16, 84)
    front = ["stroke #07040a", "fill #07040a", polygon(near)] + soldiers
    with open(p("front.mvg"), "w") as f:
        f.write("\n".join(front))
    im("-size", f"{W}x{H}", "xc:none", "-draw", read(p("front.mvg")), p("front.png"))
    # Rim light from the fires along the near hill's crest.
    im(p("front.png"), "-alpha", "extract", "-morphology", "EdgeOut", "Disk:1.5", "-blur", "0x1",
       "-background", "#ff8a4a", "-alpha", "shape", "-channel", "A", "-evaluate", "multiply", "0.4", "+channel",
       p("rim.png"))
    im(p("scene2.png"), p("front.png"), "-compose", "over", "-composite",
       p("rim.png"), "-compose", "screen", "-composite", p("scene3.png"))

    # Embers drifting up through the smoke.
    embers = ["stroke none"]
    for _ in range(260):
        x = rng.uniform(0, W)
        y = H * (1 - rng.random() ** 1.7)
        r = rng.choice([0.8, 1.0, 1.2, 1.6, 2.2])
        c = rng.choice(["#ffcf8a", "#ff9a4a", "#ff7a2a", "#ffe0b0"])
        embers.append(f"fill {c} circle {x:.1f},{y:.1f} {x + r:.1f},{y:.1f}")
    with open(p("embers.mvg"), "w") as f:
        f.write("\n".join(embers))
    im("-size", f"{W}x{H}", "xc:none", "-draw", read(p("embers.mvg")), p("embers.png"))
    im(p("embers.png"), "-blur", "0x4", p("embers_glow.png"))

    # Vignette and a little film grain, then JPEG.
    im("-size", f"{W}x{H}", "radial-gradient:#00000000-#000000d8", "-resize", f"{int(W * 1.25)}x{int(H * 1.6)}!",
       "-gravity", "center", "-crop", f"{W}x{H}+0+0", "+repage", p("vignette.png"))
    im(p("scene3.png"), p("embers_glow.png"), "-compose", "screen", "-composite",
       p("embers.png"), "-compose", "screen", "-composite",
       p("vignette.png"), "-compose", "over", "-composite",
       "-seed", "5", "-attenuate", "0.15", "+noise", "Gaussian",
       "-strip", "-sampling-factor", "4:2:0", "-interlace", "JPEG", "-quality", "80",
       out)


def draw_mark(out, tmp):
    p = lambda name: os.path.join(tmp, name)
    text = ["-font", SERIF_BOLD, "-pointsize", "190", "-gravity", "center", "-annotate", "+0-14", "Kel"]
    # Letter shape as a mask, and the ornament beneath the letters.
    ornament = ("stroke none fill white "
                "polygon 260,200 276,212 260,224 244,212 "
                "rectangle 90,210 232,214 rectangle 288,210 430,214 "
                "polygon 90,208 70,212 90,216 polygon 430,208 450,212 430,216")
    im("-size", f"{MARK_W}x{MARK_H}", "xc:black", "-fill", "white", *text, "-draw", ornament, p("mask.png"))
    # Copper face: a bright band across the upper half over a darker base.
    im("-size", f"{MARK_W}x{MARK_H}", "gradient:#ffe2a8-#7a3416",
       "(", "-size", f"{MARK_W}x{MARK_H // 2}", "gradient:#ffcf8a-#d9773a", "-size", f"{MARK_W}x{MARK_H - MARK_H // 2}",
       "gradient:#b85a24-#5e2410", "-append", ")", "-compose", "multiply", "-composite", "-level", "0%,88%",
       p("face.png"))
    # Bevel: light from the upper left on a softened copy of the mask.
    im(p("mask.png"), "-blur", "0x3", "-shade", "135x40", "-auto-level", "-level", "25%,100%", p("bevel.png"))
    im(p("face.png"), p("bevel.png"), "-compose", "hardlight", "-composite", p("mask.png"), "-alpha", "off",
       "-compose", "copy-opacity", "-composite", p("letters.png"))
    # Dark outline and a warm outer glow behind the letters.
    im(p("mask.png"), "-morphology", "Dilate", "Disk:4", p("outline_mask.png"))
    im("-size", f"{MARK_W}x{MARK_H}", "xc:#1a0a08", p("outline_mask.png"), "-alpha", "off",
       "-compose", "copy-opacity", "-composite", p("outline.png"))
    im(p("mask.png"), "-morphology", "Dilate", "Disk:6", "-blur", "0x12", "-level", "0%,70%", p("glow_mask.png"))
    im("-size", f"{MARK_W}x{MARK_H}", "xc:#ff9a4a", p("glow_mask.png"), "-alpha", "off",
       "-compose", "copy-opacity", "-composite", "-channel", "A", "-evaluate", "multiply", "0.55", "+channel",
       p("glow.png"))
    im(p("glow.png"), p("outline.png"), "-compose", "over", "-composite", p("letters.png"), "-compose", "over",
       "-composite", "-strip", "-define", "png:color-type=6", out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "launcher", "page", "assets")
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        draw_background(os.path.join(out_dir, "bg_battle.jpg"), tmp)
        draw_mark(os.path.join(out_dir, "kel_mark.png"), tmp)
    for name in ("bg_battle.jpg", "kel_mark.png"):
        path = os.path.join(out_dir, name)
        print(f"{name}: {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    main()
