#pragma once
// A small glTF scene written by the tests: three named nodes in a hierarchy with extras, one
// textured quad mesh, one material, a 2x2 image.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "platform/render/image.hpp"

namespace render::test {

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out += table[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t v = bytes[i] << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    for (int s : {18, 12, 6}) out += table[(v >> s) & 63];
    out += '=';
  }
  return out;
}

template <typename T>
inline void append(std::vector<std::uint8_t>& out, const std::vector<T>& values) {
  auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
  out.insert(out.end(), p, p + values.size() * sizeof(T));
}

// A quad mesh: 4 positions, 4 UVs, 6 indices, in one buffer of 104 bytes.
inline std::vector<std::uint8_t> quad_buffer() {
  std::vector<std::uint8_t> buffer;
  append(buffer, std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  append(buffer, std::vector<float>{0, 0, 1, 0, 1, 1, 0, 1});
  append(buffer, std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3});
  return buffer;
}

inline std::string scene_json(const std::string& buffer_entry, const std::string& image_uri) {
  return R"({
  "asset": {"version": "2.0"},
  "scene": 0,
  "scenes": [{"nodes": [0, 2]}],
  "nodes": [
    {"name": "Building 12", "translation": [1, 2, 3], "children": [1],
     "extras": {"osmId": 42, "tags": ["roof", "wall"]}},
    {"name": "Window 3", "rotation": [0, 0.70710678, 0, 0.70710678], "scale": [2, 2, 2],
     "mesh": 0},
    {"name": "Tree 7", "matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 5,0,0,1], "mesh": 0,
     "extras": {"kind": "oak"}}
  ],
  "meshes": [{"name": "quad", "primitives": [{
    "attributes": {"POSITION": 0, "TEXCOORD_0": 1}, "indices": 2, "material": 0}]}],
  "materials": [{"name": "brick", "doubleSided": true,
    "pbrMetallicRoughness": {"baseColorFactor": [1, 0.5, 0.25, 1],
      "baseColorTexture": {"index": 0}, "metallicFactor": 0.0, "roughnessFactor": 0.75},
    "extras": {"surface": "brick"}}],
  "textures": [{"source": 0, "sampler": 0}],
  "samplers": [{"wrapS": 33071, "wrapT": 33648, "magFilter": 9728}],
  "images": [{"uri": ")" +
         image_uri + R"("}],
  "accessors": [
    {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
     "min": [0, 0, 0], "max": [1, 1, 0]},
    {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC2"},
    {"bufferView": 2, "componentType": 5123, "count": 6, "type": "SCALAR"}
  ],
  "bufferViews": [
    {"buffer": 0, "byteOffset": 0, "byteLength": 48},
    {"buffer": 0, "byteOffset": 48, "byteLength": 32},
    {"buffer": 0, "byteOffset": 80, "byteLength": 12}
  ],
  "buffers": [)" +
         buffer_entry + R"(]
})";
}

// A GLB file: the JSON chunk and the binary chunk, each padded to four bytes.
inline std::vector<std::uint8_t> glb(std::string json, std::vector<std::uint8_t> bin) {
  while (json.size() % 4) json += ' ';
  while (bin.size() % 4) bin.push_back(0);
  std::vector<std::uint8_t> out;
  auto u32 = [&](std::uint32_t v) { append(out, std::vector<std::uint32_t>{v}); };
  out.insert(out.end(), {'g', 'l', 'T', 'F'});
  u32(2);
  u32(std::uint32_t(12 + 8 + json.size() + 8 + bin.size()));
  u32(std::uint32_t(json.size()));
  out.insert(out.end(), {'J', 'S', 'O', 'N'});
  out.insert(out.end(), json.begin(), json.end());
  u32(std::uint32_t(bin.size()));
  out.insert(out.end(), {'B', 'I', 'N', '\0'});
  out.insert(out.end(), bin.begin(), bin.end());
  return out;
}

inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

inline Image checker() {
  Image image{2,
              2,
              PixelFormat::Rgba8,
              {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}};
  return image;
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace render::test
