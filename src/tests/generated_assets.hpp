#pragma once
// Mesh and scene files written at run time, for tests and benchmarks that must not keep large
// files in the repository.

#include <cstdint>
#include <sstream>
#include <string>

namespace generated {

// A .glb: the JSON chunk (padded with spaces) and a binary chunk.
inline std::string glb(std::string json_text, const std::string& bin) {
  while (json_text.size() % 4) json_text += ' ';
  std::string out = "glTF";
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  u32(2);
  u32(std::uint32_t(12 + 8 + json_text.size() + 8 + bin.size()));
  u32(std::uint32_t(json_text.size()));
  out += "JSON" + json_text;
  u32(std::uint32_t(bin.size()));
  out += std::string("BIN\0", 4) + bin;
  return out;
}

// A scene of `nodes` nodes on one mesh of `primitives` primitives over `vertices` positions, with
// `materials` materials; `extras` is the first node's extras.
inline std::string counted(int nodes, int primitives, int vertices, int materials,
                           const std::string& extras = "null") {
  std::ostringstream out;
  out << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[)";
  for (int i = 0; i < nodes; ++i) {
    out << (i ? "," : "") << R"({"mesh":0)";
    if (i == 0) out << R"(,"extras":)" << extras;
    if (i == 0 && nodes > 1) {
      out << R"(,"children":[)";
      for (int c = 1; c < nodes; ++c) out << (c > 1 ? "," : "") << c;
      out << ']';
    }
    out << '}';
  }
  out << R"(],"meshes":[{"primitives":[)";
  for (int p = 0; p < primitives; ++p) out << (p ? "," : "") << R"({"attributes":{"POSITION":0}})";
  out << R"(]}],"materials":[)";
  for (int m = 0; m < materials; ++m) out << (m ? "," : "") << "{}";
  out << R"(],"buffers":[{"byteLength":)" << vertices * 12 << R"(}],)"
      << R"("bufferViews":[{"buffer":0,"byteLength":)" << vertices * 12 << R"(}],)"
      << R"("accessors":[{"bufferView":0,"componentType":5126,"count":)" << vertices
      << R"(,"type":"VEC3","min":[0,0,0],"max":[1,1,1]}]})";
  return glb(out.str(), std::string(std::size_t(vertices) * 12, '\0'));
}

// A binary STL of `n` small triangles scattered through a unit cube.
inline std::string scattered_stl(std::uint32_t n) {
  std::string out(80, '\0');
  out.append(reinterpret_cast<const char*>(&n), 4);
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return float(seed >> 8) / float(1u << 24);
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const float x = next(), y = next(), z = next();
    const float t[12] = {0, 0, 1, x, y, z, x + 0.01f, y, z, x, y + 0.01f, z};
    out.append(reinterpret_cast<const char*>(t), sizeof t);
    out.append(2, '\0');
  }
  return out;
}

}  // namespace generated
