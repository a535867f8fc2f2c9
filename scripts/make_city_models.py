#!/usr/bin/env python3
"""Writes the city generator's low-poly building and tree models (binary glTF) under assets/.

Each model stands on y = 0 with its origin at the centre of its footprint. A building's width
(the side along the road) runs along z, its depth along x, as the generator's footprints expect.
Every part is a node of its own below the model's root node; the "-convcol" tag in a part's name
gives it a solid (convex-hull) collider when the simulator places the model.
"""
import json
import math
import os
import struct
import sys


def box(x0, x1, y0, y1, z0, z1):
    """Flat-shaded box: (positions, normals, indices)."""
    faces = [
        ((1, 0, 0), [(x1, y0, z1), (x1, y0, z0), (x1, y1, z0), (x1, y1, z1)]),
        ((-1, 0, 0), [(x0, y0, z0), (x0, y0, z1), (x0, y1, z1), (x0, y1, z0)]),
        ((0, 1, 0), [(x0, y1, z1), (x1, y1, z1), (x1, y1, z0), (x0, y1, z0)]),
        ((0, -1, 0), [(x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1)]),
        ((0, 0, 1), [(x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]),
        ((0, 0, -1), [(x1, y0, z0), (x0, y0, z0), (x0, y1, z0), (x1, y1, z0)]),
    ]
    return quads(faces)


def quads(faces):
    pos, nrm, idx = [], [], []
    for n, corners in faces:
        base = len(pos)
        pos += corners
        nrm += [n] * 4
        idx += [base, base + 1, base + 2, base, base + 2, base + 3]
    return pos, nrm, idx


def cone(radius, y0, y1, sides):
    """Flat-shaded cone (a crown) with its base closed."""
    pos, nrm, idx = [], [], []
    apex = (0.0, y1, 0.0)
    h = y1 - y0
    for i in range(sides):
        a0, a1 = 2 * math.pi * i / sides, 2 * math.pi * (i + 1) / sides
        p0 = (radius * math.cos(a0), y0, radius * math.sin(a0))
        p1 = (radius * math.cos(a1), y0, radius * math.sin(a1))
        am = (a0 + a1) / 2
        n = (h * math.cos(am), radius, h * math.sin(am))
        ln = math.sqrt(sum(c * c for c in n))
        n = tuple(c / ln for c in n)
        base = len(pos)
        pos += [p1, p0, apex]
        nrm += [n] * 3
        idx += [base, base + 1, base + 2]
        base = len(pos)
        pos += [(0.0, y0, 0.0), p0, p1]
        nrm += [(0, -1, 0)] * 3
        idx += [base, base + 1, base + 2]
    return pos, nrm, idx


def merge(*parts):
    pos, nrm, idx = [], [], []
    for p, n, i in parts:
        base = len(pos)
        pos += p
        nrm += n
        idx += [base + k for k in i]
    return pos, nrm, idx


def glb(parts, name):
    """parts: list of (node name, (positions, normals, indices), rgba), one mesh each."""
    blob = b""
    views, accessors, meshes, materials = [], [], [], []
    nodes = [{"name": name, "children": list(range(1, len(parts) + 1))}]
    for part, (pos, nrm, idx), color in parts:
        def add_view(data, target):
            nonlocal blob
            while len(blob) % 4:
                blob += b"\0"
            views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(data),
                          "target": target})
            blob += data
            return len(views) - 1

        pv = add_view(b"".join(struct.pack("<3f", *p) for p in pos), 34962)
        nv = add_view(b"".join(struct.pack("<3f", *n) for n in nrm), 34962)
        iv = add_view(b"".join(struct.pack("<I", i) for i in idx), 34963)
        lo = [min(p[k] for p in pos) for k in range(3)]
        hi = [max(p[k] for p in pos) for k in range(3)]
        accessors.append({"bufferView": pv, "componentType": 5126, "count": len(pos),
                          "type": "VEC3", "min": lo, "max": hi})
        accessors.append({"bufferView": nv, "componentType": 5126, "count": len(nrm),
                          "type": "VEC3"})
        accessors.append({"bufferView": iv, "componentType": 5125, "count": len(idx),
                          "type": "SCALAR"})
        materials.append({"pbrMetallicRoughness": {"baseColorFactor": color,
                                                   "metallicFactor": 0.0,
                                                   "roughnessFactor": 0.9}})
        meshes.append({"name": part, "primitives": [
            {"attributes": {"POSITION": len(accessors) - 3, "NORMAL": len(accessors) - 2},
             "indices": len(accessors) - 1, "material": len(materials) - 1}]})
        nodes.append({"name": part, "mesh": len(meshes) - 1})
    while len(blob) % 4:
        blob += b"\0"
    doc = {"asset": {"version": "2.0", "generator": "vastrel city models"},
           "scene": 0, "scenes": [{"nodes": [0]}], "nodes": nodes,
           "meshes": meshes, "materials": materials,
           "accessors": accessors, "bufferViews": views, "buffers": [{"byteLength": len(blob)}]}
    js = json.dumps(doc, separators=(",", ":")).encode()
    while len(js) % 4:
        js += b" "
    body = struct.pack("<II", len(js), 0x4E4F534A) + js + struct.pack("<II", len(blob), 0x004E4942) + blob
    return struct.pack("<III", 0x46546C67, 2, 12 + len(body)) + body


def building(width, depth, height, color):
    hx, hz = depth / 2, width / 2
    body = box(-hx, hx, 0, height, -hz, hz)
    roof = box(-hx * 0.5, hx * 0.5, height, height + 1.5, -hz * 0.4, hz * 0.4)
    return [("body-convcol", body, color), ("roof-convcol", roof, [0.35, 0.35, 0.38, 1.0])]


def tree(kind):
    trunk = box(-0.25, 0.25, 0, 2.0, -0.25, 0.25)
    brown, green = [0.40, 0.26, 0.13, 1.0], [0.16, 0.45, 0.16, 1.0]
    if kind == "a":
        crown = cone(2.0, 1.5, 7.0, 8)
    else:
        crown = merge(cone(2.0, 1.5, 4.5, 6), cone(1.5, 3.5, 6.5, 6))
        green = [0.22, 0.52, 0.20, 1.0]
    return [("trunk-convcol", trunk, brown), ("crown-convcol", crown, green)]


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets")
    models = {
        "buildings/building1.glb": building(12.4346, 35.438, 18.0, [0.76, 0.72, 0.64, 1.0]),
        "buildings/building2.glb": building(9.65812, 37.788, 24.0, [0.62, 0.66, 0.72, 1.0]),
        "buildings/building31.glb": building(16.0061, 23.2295, 12.0, [0.78, 0.55, 0.45, 1.0]),
        "buildings/building32.glb": building(16.0061, 23.2295, 15.0, [0.70, 0.70, 0.66, 1.0]),
        "trees/tree_a.glb": tree("a"),
        "trees/tree_b.glb": tree("b"),
    }
    for path, prims in models.items():
        out = os.path.join(root, path)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "wb") as f:
            f.write(glb(prims, os.path.splitext(os.path.basename(path))[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
