#!/usr/bin/env python3
"""Writes the editor's asset library (binary glTF) under assets/s3/: buildings and vehicles that
the Assets tab lists and Place copies into the world.

Each file holds one model: a root node tagged "--asset" (the prototype the editor lists, named
by the part before the tag) whose parts are child nodes tagged "-convcol", so a placed copy is
solid. Models stand on y = 0 with their origin at the centre of their footprint; vehicles face
-z (the engine's forward). Shapes and the glb writer are those of make_city_models.py.
"""
import math
import os
import sys

from make_city_models import box, glb, merge

ROOF = [0.35, 0.35, 0.38, 1.0]
GLASS = [0.25, 0.32, 0.40, 1.0]
TYRE = [0.08, 0.08, 0.08, 1.0]


def wheel(x, y, z, radius, width, sides=10):
    """Flat-shaded prism about the x axis, centred on (x, y, z)."""
    pos, nrm, idx = [], [], []
    x0, x1 = x - width / 2, x + width / 2
    ring = [(y + radius * math.cos(2 * math.pi * i / sides),
             z + radius * math.sin(2 * math.pi * i / sides)) for i in range(sides)]
    for i in range(sides):
        (y0, z0), (y1, z1) = ring[i], ring[(i + 1) % sides]
        am = 2 * math.pi * (i + 0.5) / sides
        n = (0.0, math.cos(am), math.sin(am))
        base = len(pos)
        pos += [(x0, y0, z0), (x0, y1, z1), (x1, y1, z1), (x1, y0, z0)]
        nrm += [n] * 4
        idx += [base, base + 1, base + 2, base, base + 2, base + 3]
    for cx, n in ((x0, (-1.0, 0.0, 0.0)), (x1, (1.0, 0.0, 0.0))):
        base = len(pos)
        pos += [(cx, yy, zz) for yy, zz in ring]
        nrm += [n] * sides
        for i in range(1, sides - 1):
            idx += [base, base + i, base + i + 1] if cx == x1 else [base, base + i + 1, base + i]
    return pos, nrm, idx


def house(width, depth, height, wall):
    hx, hz = width / 2, depth / 2
    return [("walls-convcol", box(-hx, hx, 0, height, -hz, hz), wall),
            ("roof-convcol", box(-hx * 1.05, hx * 1.05, height, height + 0.4, -hz * 1.05, hz * 1.05),
             ROOF),
            ("door-convcol", box(-0.6, 0.6, 0, 2.2, hz, hz + 0.05), [0.36, 0.22, 0.12, 1.0])]


def tower(width, depth, floors, wall):
    hx, hz = width / 2, depth / 2
    body = box(-hx, hx, 0, floors * 3.2, -hz, hz)
    bands = merge(*[box(-hx - 0.05, hx + 0.05, f * 3.2 + 1.0, f * 3.2 + 2.4, -hz - 0.05, hz + 0.05)
                    for f in range(floors)])
    top = floors * 3.2
    return [("body-convcol", body, wall), ("windows-convcol", bands, GLASS),
            ("plant-convcol", box(-hx * 0.4, hx * 0.4, top, top + 2.0, -hz * 0.4, hz * 0.4), ROOF)]


def vehicle(length, width, height, paint, cabin_from, cabin_to):
    """Body, cabin and four wheels; cabin_from/to are fractions of the length from the front."""
    hx, hz, r = width / 2, length / 2, 0.34
    body = box(-hx, hx, r * 0.8, height * 0.55, -hz, hz)
    cz0, cz1 = -hz + cabin_from * length, -hz + cabin_to * length
    cabin = box(-hx * 0.9, hx * 0.9, height * 0.55, height, cz0, cz1)
    axle = hz - 0.8
    wheels = merge(*[wheel(sx * (hx - 0.12), r, sz * axle, r, 0.24)
                     for sx in (-1, 1) for sz in (-1, 1)])
    return [("body-convcol", body, paint), ("cabin-convcol", cabin, GLASS),
            ("wheels-convcol", wheels, TYRE)]


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "s3")
    models = {
        "buildings/house.glb": ("House", house(8.0, 10.0, 6.0, [0.86, 0.80, 0.68, 1.0])),
        "buildings/shop.glb": ("Shop", house(12.0, 8.0, 4.5, [0.72, 0.48, 0.40, 1.0])),
        "buildings/office.glb": ("Office", tower(14.0, 14.0, 8, [0.66, 0.68, 0.72, 1.0])),
        "vehicles/car.glb": ("Car", vehicle(4.2, 1.8, 1.45, [0.70, 0.10, 0.10, 1.0], 0.3, 0.8)),
        "vehicles/van.glb": ("Van", vehicle(5.2, 2.0, 2.3, [0.92, 0.92, 0.90, 1.0], 0.05, 1.0)),
    }
    for path, (name, parts) in models.items():
        out = os.path.join(root, path)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "wb") as f:
            f.write(glb(parts, name + "--asset"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
