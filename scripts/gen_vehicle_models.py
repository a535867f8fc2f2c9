#!/usr/bin/env python3
"""Writes the vehicle models assets/models/uav.gltf and ugv.gltf: boxes of their real size placed
by named nodes, which the vehicle scripts look up by name. Each part's size is in its own mesh,
not in its node: the simulator sets the transforms of rotor and wheel nodes while they spin, and
a node's scale would be lost then. Engine frame: y up, forward -z, left -x."""
import base64
import json
import struct
from pathlib import Path

UNIT_BOX = [(-0.5, -0.5, -0.5), (0.5, -0.5, -0.5), (0.5, 0.5, -0.5), (-0.5, 0.5, -0.5),
            (-0.5, -0.5, 0.5), (0.5, -0.5, 0.5), (0.5, 0.5, 0.5), (-0.5, 0.5, 0.5)]
BOX_INDICES = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
               3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5]


def model(name, parts):
    data = struct.pack(f"<{len(BOX_INDICES)}H", *BOX_INDICES)
    views = [{"buffer": 0, "byteOffset": 0, "byteLength": len(data)}]
    accessors = [{"bufferView": 0, "componentType": 5123, "count": len(BOX_INDICES),
                  "type": "SCALAR"}]
    nodes = [{"name": name, "children": list(range(1, len(parts) + 1))}]
    meshes = []
    for part, at, size, colour in parts:
        points = [tuple(c * s for c, s in zip(p, size)) for p in UNIT_BOX]
        block = b"".join(struct.pack("<3f", *p) for p in points)
        views.append({"buffer": 0, "byteOffset": len(data), "byteLength": len(block)})
        data += block
        accessors.append({"bufferView": len(views) - 1, "componentType": 5126,
                          "count": len(points), "type": "VEC3",
                          "min": [-0.5 * s for s in size], "max": [0.5 * s for s in size]})
        meshes.append({"name": part, "primitives": [
            {"attributes": {"POSITION": len(accessors) - 1}, "indices": 0, "material": colour}]})
        nodes.append({"name": part, "mesh": len(meshes) - 1, "translation": list(at)})
    materials = [{"pbrMetallicRoughness": {"baseColorFactor": c}} for c in
                 ([0.2, 0.2, 0.25, 1], [0.9, 0.4, 0.1, 1])]
    return {
        "asset": {"version": "2.0", "generator": "gen_vehicle_models.py"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": nodes,
        "meshes": meshes,
        "materials": materials,
        "buffers": [{"byteLength": len(data),
                     "uri": "data:application/octet-stream;base64," +
                            base64.b64encode(data).decode()}],
        "bufferViews": views,
        "accessors": accessors,
    }


def engine(forward, left, up):
    return (-left, up, -forward)


def main():
    out = Path(__file__).resolve().parent.parent / "assets" / "models"
    out.mkdir(parents=True, exist_ok=True)
    rotor = (0.05, 0.004, 0.05)
    uav = [("body", (0, 0, 0), (0.08, 0.02, 0.08), 0)]
    for part, f, l in (("rotor_fl", 1, 1), ("rotor_fr", 1, -1), ("rotor_rl", -1, 1),
                       ("rotor_rr", -1, -1)):
        uav.append((part, engine(0.03 * f, 0.03 * l, 0.01), rotor, 1))
    ugv = [("chassis", (0, 0, 0), (0.3, 0.1, 0.5), 0)]
    for part, f, l in (("wheel_fl", 1, 1), ("wheel_fr", 1, -1), ("wheel_rl", -1, 1),
                       ("wheel_rr", -1, -1)):
        ugv.append((part, engine(0.18 * f, 0.18 * l, -0.05), (0.04, 0.1, 0.1), 1))
    for name, parts in (("uav", uav), ("ugv", ugv)):
        (out / f"{name}.gltf").write_text(json.dumps(model(name, parts), indent=1) + "\n")


if __name__ == "__main__":
    main()
