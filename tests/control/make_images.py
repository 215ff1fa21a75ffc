"""Writes the logo test images into the directory named by the first argument, each made by a
real encoder so that the header reader meets what image tools actually produce."""
import os
import random
import sys

from PIL import Image

out = sys.argv[1]


def save(name, image, **options):
    image.save(os.path.join(out, name), **options)


save("rgb.png", Image.new("RGB", (40, 30), (255, 106, 0)))
save("gray16.png", Image.new("I;16", (17, 9), 40000))
save("palette.png", Image.new("P", (5, 5), 3))
save("baseline.jpg", Image.new("RGB", (64, 48), (10, 200, 30)), quality=90)
save("progressive.jpg", Image.new("RGB", (33, 21), (0, 0, 255)), progressive=True)
save("cmyk.jpg", Image.new("CMYK", (20, 10), (0, 100, 200, 0)))
save("gray.jpg", Image.new("L", (7, 3), 128))
save("wide.png", Image.new("L", (4096, 1), 0))
save("largest.png", Image.new("1", (2000, 2000), 0))
save("too_many_pixels.png", Image.new("1", (2048, 1954), 0))
rng = random.Random(7)
noise = Image.frombytes("RGB", (128, 128), bytes(rng.getrandbits(8) for _ in range(128 * 128 * 3)))
save("noise.png", noise)
