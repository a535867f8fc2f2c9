#include "platform/render/gltf.hpp"

#include <fmt/format.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <span>

#include "platform/render/asset_path.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/nesting.hpp"

namespace render {

namespace {

namespace fs = std::filesystem;

struct LoadContext {
  fs::path root;
  std::string path;     // the scene, as asked for
  std::string refused;  // the first path that left the asset folder
  // Images by the file they come from: one decode for every image that names it.
  std::map<std::string, std::size_t> first_image;
  std::size_t image_bytes = 0;
  std::size_t images_in_all = std::numeric_limits<std::size_t>::max();  // what the others left
  std::string over_budget;
};

// File access for the files a scene names: confined to the asset folder, no path expansion.
bool file_exists(const std::string& path, void* user) {
  auto* ctx = static_cast<LoadContext*>(user);
  auto resolved = resolve_asset_path(ctx->root, path);
  if (!resolved) {
    if (ctx->refused.empty()) ctx->refused = resolved.error();
    return false;
  }
  std::error_code ec;
  return fs::is_regular_file(*resolved, ec);
}

std::string expand_file_path(const std::string& path, void*) { return path; }

bool read_whole_file(std::vector<unsigned char>* out, std::string* err, const std::string& path,
                     void* user) {
  auto* ctx = static_cast<LoadContext*>(user);
  auto resolved = resolve_asset_path(ctx->root, path);
  if (!resolved) {
    if (ctx->refused.empty()) ctx->refused = resolved.error();
    if (err) *err += resolved.error() + "\n";
    return false;
  }
  auto bytes = read_input_file(*resolved, kMaxSceneBytes, "scene file");
  if (!bytes) {
    if (err) *err += bytes.error() + "\n";
    return false;
  }
  out->assign(bytes->begin(), bytes->end());
  return true;
}

bool write_whole_file(std::string* err, const std::string&, const std::vector<unsigned char>&,
                      void*) {
  if (err) *err += "scenes are read only\n";
  return false;
}

bool load_image_data(tinygltf::Image* image, const int index, std::string* err, std::string*, int,
                     int, const unsigned char* bytes, int size, void* user) {
  auto* ctx = static_cast<LoadContext*>(user);
  std::span<const std::uint8_t> data{bytes, std::size_t(size > 0 ? size : 0)};
  const std::string name = image->uri.empty() ? fmt::format("image {}", index) : image->uri;
  // Decoded once per file: the scene shares the pixels among the images that name it.
  if (!image->uri.empty() && ctx->first_image.contains(image->uri)) {
    image->width = image->height = 0;
    return true;
  }
  auto size_of = image_dimensions(data, name);
  if (!size_of) {
    if (err) *err += size_of.error() + "\n";
    return false;
  }
  if (auto ok = check_image_size(size_of->first, size_of->second, fmt::format("image `{}`", name));
      !ok) {
    if (err) *err += ok.error() + "\n";
    return false;
  }
  const std::size_t pixels = std::size_t(size_of->first) * size_of->second * 4;
  if (ctx->image_bytes + pixels > kMaxSceneImageBytes || ctx->image_bytes + pixels > ctx->images_in_all) {
    const bool scene_budget = ctx->image_bytes + pixels > kMaxSceneImageBytes;
    ctx->over_budget = fmt::format(
        "image `{}` ({}x{}) takes the decoded images above the budget of {} bytes {}", name,
        size_of->first, size_of->second,
        scene_budget ? kMaxSceneImageBytes : kMaxImageBytesInAll,
        scene_budget ? "per scene" : "for all loaded scenes");
    if (err) *err += ctx->over_budget + "\n";
    return false;
  }
  auto decoded = decode_image(data, name);
  if (!decoded) {
    if (err) *err += decoded.error() + "\n";
    return false;
  }
  ctx->image_bytes += pixels;
  if (!image->uri.empty()) ctx->first_image.emplace(image->uri, std::size_t(index));
  image->width = int(decoded->width);
  image->height = int(decoded->height);
  image->component = 4;
  image->bits = 8;
  image->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
  image->image = std::move(decoded->pixels);
  return true;
}

std::size_t component_size(int type) {
  switch (type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
      return 2;
    case TINYGLTF_COMPONENT_TYPE_INT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT:
      return 4;
    default:
      return 0;
  }
}

float component_value(const unsigned char* p, int type, bool normalized) {
  switch (type) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return normalized ? float(*p) / 255.0f : float(*p);
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
      auto v = float(std::int8_t(*p));
      return normalized ? std::max(v / 127.0f, -1.0f) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? float(v) / 65535.0f : float(v);
    }
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? std::max(float(v) / 32767.0f, -1.0f) : float(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return float(v);
    }
    default:
      return 0.0f;
  }
}

// Where an accessor's elements lie, checked against the bytes that exist before anything is
// allocated for them. Accessors without a view are all zeros.
struct AccessorData {
  const unsigned char* base = nullptr;  // null: zeros
  std::size_t stride = 0;
  std::size_t count = 0;
  int type = 0;
  bool normalized = false;
};

std::expected<AccessorData, std::string> check_accessor(const tinygltf::Model& model, int index,
                                                        int want_components) {
  if (index < 0 || std::size_t(index) >= model.accessors.size())
    return std::unexpected(fmt::format("accessor {} does not exist", index));
  const auto& acc = model.accessors[std::size_t(index)];
  int components = tinygltf::GetNumComponentsInType(std::uint32_t(acc.type));
  if (components != want_components)
    return std::unexpected(fmt::format("accessor {} has {} components, expected {}", index,
                                       components, want_components));
  std::size_t csize = component_size(acc.componentType);
  if (csize == 0) return std::unexpected(fmt::format("accessor {} has an unknown type", index));
  if (acc.sparse.isSparse)
    return std::unexpected(fmt::format("accessor {} is sparse, which is not supported", index));
  std::size_t elem = csize * std::size_t(components);
  AccessorData out{nullptr, elem, acc.count, acc.componentType, acc.normalized};
  if (acc.bufferView < 0) {
    // Nothing bounds the count of an accessor without data but this.
    if (acc.count > (std::size_t(1) << 24))
      return std::unexpected(fmt::format("accessor {} has too many elements", index));
    return out;
  }
  if (std::size_t(acc.bufferView) >= model.bufferViews.size())
    return std::unexpected(fmt::format("accessor {} names a missing buffer view", index));
  const auto& view = model.bufferViews[std::size_t(acc.bufferView)];
  if (view.buffer < 0 || std::size_t(view.buffer) >= model.buffers.size())
    return std::unexpected(fmt::format("buffer view {} names a missing buffer", acc.bufferView));
  const auto& data = model.buffers[std::size_t(view.buffer)].data;
  std::size_t stride = view.byteStride ? view.byteStride : elem;
  if (stride < elem) return std::unexpected(fmt::format("accessor {} has a short stride", index));
  if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset)
    return std::unexpected(fmt::format("buffer view {} lies outside its buffer", acc.bufferView));
  if (acc.count > 0) {
    if (acc.byteOffset > view.byteLength || (acc.count - 1) > view.byteLength / stride ||
        acc.byteOffset + stride * (acc.count - 1) + elem > view.byteLength)
      return std::unexpected(fmt::format("accessor {} reads past its buffer view", index));
  }
  out.base = data.data() + view.byteOffset + acc.byteOffset;
  out.stride = stride;
  return out;
}

// Calls `element(i, bytes, type, normalized)` for each element of a checked accessor.
template <class F>
void for_each_element(const AccessorData& a, F&& element) {
  static const unsigned char zeros[16] = {};
  for (std::size_t i = 0; i < a.count; ++i)
    element(i, a.base ? a.base + i * a.stride : zeros, a.type, a.normalized);
}

// What a scene may decode: its geometry and its images, per scene and, for images, in all.
struct DecodeBudget {
  std::size_t geometry_left = kMaxSceneGeometryBytes;
  // Charges `bytes` of decoded geometry, or says why not.
  std::expected<void, std::string> take(std::size_t count, std::size_t element_bytes) {
    if (count > geometry_left / std::max<std::size_t>(element_bytes, 1))
      return std::unexpected(fmt::format("decoded geometry above the budget of {} bytes",
                                         kMaxSceneGeometryBytes));
    geometry_left -= count * element_bytes;
    return {};
  }
};

std::expected<std::vector<float>, std::string> read_floats(const tinygltf::Model& model, int index,
                                                           int components, bool normalize_ints,
                                                           DecodeBudget& budget) {
  auto acc = check_accessor(model, index, components);
  if (!acc) return std::unexpected(acc.error());
  if (auto ok = budget.take(acc->count, sizeof(float) * std::size_t(components)); !ok)
    return std::unexpected(ok.error());
  std::vector<float> out;
  out.reserve(acc->count * std::size_t(components));
  const std::size_t csize = component_size(acc->type);
  for_each_element(*acc, [&](std::size_t, const unsigned char* p, int type, bool normalized) {
    for (int c = 0; c < components; ++c)
      out.push_back(component_value(p + std::size_t(c) * csize, type, normalized || normalize_ints));
  });
  return out;
}

std::expected<MeshData, std::string> read_primitive(const tinygltf::Model& model,
                                                    const tinygltf::Primitive& prim,
                                                    DecodeBudget& budget) {
  MeshData mesh;
  auto attr = [&](const char* name) {
    auto it = prim.attributes.find(name);
    return it == prim.attributes.end() ? -1 : it->second;
  };
  int pos = attr("POSITION");
  if (pos < 0) return std::unexpected(std::string("primitive has no POSITION"));
  auto positions = read_floats(model, pos, 3, false, budget);
  if (!positions) return std::unexpected(positions.error());
  // Each attribute is reserved at its size: a decoded mesh holds what it needs and no more.
  mesh.positions.reserve(positions->size() / 3);
  for (std::size_t i = 0; i + 2 < positions->size(); i += 3)
    mesh.positions.push_back({(*positions)[i], (*positions)[i + 1], (*positions)[i + 2]});
  std::size_t n = mesh.positions.size();
  auto check_count = [&](std::size_t count, const char* name) -> std::expected<void, std::string> {
    if (count != n)
      return std::unexpected(fmt::format("{} count {} differs from {} positions", name, count, n));
    return {};
  };
  if (int a = attr("NORMAL"); a >= 0) {
    auto v = read_floats(model, a, 3, false, budget);
    if (!v) return std::unexpected(v.error());
    if (auto ok = check_count(v->size() / 3, "NORMAL"); !ok) return std::unexpected(ok.error());
    mesh.normals.reserve(n);
    for (std::size_t i = 0; i < v->size(); i += 3)
      mesh.normals.push_back({(*v)[i], (*v)[i + 1], (*v)[i + 2]});
  }
  if (int a = attr("TEXCOORD_0"); a >= 0) {
    auto v = read_floats(model, a, 2, true, budget);
    if (!v) return std::unexpected(v.error());
    if (auto ok = check_count(v->size() / 2, "TEXCOORD_0"); !ok) return std::unexpected(ok.error());
    mesh.uvs.reserve(n);
    for (std::size_t i = 0; i < v->size(); i += 2) mesh.uvs.push_back({(*v)[i], (*v)[i + 1]});
  }
  if (int a = attr("COLOR_0"); a >= 0 && std::size_t(a) < model.accessors.size()) {
    int components =
        tinygltf::GetNumComponentsInType(std::uint32_t(model.accessors[std::size_t(a)].type));
    if (components != 3 && components != 4)
      return std::unexpected(std::string("COLOR_0 must have 3 or 4 components"));
    auto v = read_floats(model, a, components, true, budget);
    if (!v) return std::unexpected(v.error());
    if (auto ok = check_count(v->size() / std::size_t(components), "COLOR_0"); !ok)
      return std::unexpected(ok.error());
    mesh.colors.reserve(n);
    for (std::size_t i = 0; i < v->size(); i += std::size_t(components))
      mesh.colors.push_back(
          {(*v)[i], (*v)[i + 1], (*v)[i + 2], components == 4 ? (*v)[i + 3] : 1.0f});
  }
  std::vector<std::uint32_t> order;
  if (prim.indices >= 0) {
    auto acc = check_accessor(model, prim.indices, 1);
    if (!acc) return std::unexpected(acc.error());
    if (auto ok = budget.take(acc->count, 3 * sizeof(std::uint32_t)); !ok)
      return std::unexpected(ok.error());
    const std::size_t csize = component_size(acc->type);
    order.reserve(acc->count);
    for_each_element(*acc, [&](std::size_t, const unsigned char* p, int, bool) {
      std::uint32_t v = 0;
      if (csize == 1) {
        v = *p;
      } else if (csize == 2) {
        std::uint16_t s;
        std::memcpy(&s, p, 2);
        v = s;
      } else {
        std::memcpy(&v, p, 4);
      }
      order.push_back(v);
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) order.push_back(std::uint32_t(i));
  }
  // Strips and fans become lists.
  int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
  if (mode == TINYGLTF_MODE_TRIANGLES) {
    mesh.indices = std::move(order);
    mesh.indices.resize(mesh.indices.size() / 3 * 3);
  } else if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
    for (std::size_t i = 2; i < order.size(); ++i)
      if (i % 2 == 0)
        mesh.indices.insert(mesh.indices.end(), {order[i - 2], order[i - 1], order[i]});
      else
        mesh.indices.insert(mesh.indices.end(), {order[i - 1], order[i - 2], order[i]});
  } else if (mode == TINYGLTF_MODE_TRIANGLE_FAN) {
    for (std::size_t i = 2; i < order.size(); ++i)
      mesh.indices.insert(mesh.indices.end(), {order[0], order[i - 1], order[i]});
  } else {
    return MeshData{};  // points and lines are not drawn as meshes
  }
  if (auto ok = mesh.validate(); !ok) return std::unexpected(ok.error());
  return mesh;
}

// Node names from the root down to `node`.
// Empty for nodes deeper than kMaxAnimatedDepth.
std::vector<std::string> name_path(const GltfScene& scene, std::size_t node) {
  std::vector<std::string> path;
  for (std::optional<std::size_t> n = node; n; n = scene.nodes[*n].parent) {
    if (path.size() == kMaxAnimatedDepth) return {};
    path.push_back(scene.nodes[*n].name);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::expected<AnimationClip, std::string> read_animation(const tinygltf::Model& model,
                                                         const tinygltf::Animation& a,
                                                         const GltfScene& scene,
                                                         DecodeBudget& budget) {
  AnimationClip clip;
  clip.name = a.name;
  for (const auto& ch : a.channels) {
    AnimationChannel out;
    if (ch.target_path == "translation")
      out.path = AnimationPath::Translation;
    else if (ch.target_path == "rotation")
      out.path = AnimationPath::Rotation;
    else if (ch.target_path == "scale")
      out.path = AnimationPath::Scale;
    else
      continue;  // morph-target weights: no morph targets here
    if (ch.target_node < 0 || std::size_t(ch.target_node) >= scene.nodes.size())
      return std::unexpected("a channel targets a missing node");
    if (ch.sampler < 0 || std::size_t(ch.sampler) >= a.samplers.size())
      return std::unexpected("a channel names a missing sampler");
    const auto& sampler = a.samplers[std::size_t(ch.sampler)];
    out.interpolation = sampler.interpolation == "STEP"          ? Interpolation::Step
                        : sampler.interpolation == "CUBICSPLINE" ? Interpolation::CubicSpline
                                                                 : Interpolation::Linear;
    auto times = read_floats(model, sampler.input, 1, false, budget);
    if (!times) return std::unexpected(times.error());
    auto values = read_floats(model, sampler.output, components(out.path), true, budget);
    if (!values) return std::unexpected(values.error());
    const std::size_t per_key = std::size_t(components(out.path)) *
                                (out.interpolation == Interpolation::CubicSpline ? 3 : 1);
    if (times->empty() || values->size() != times->size() * per_key)
      return std::unexpected("key times and values do not match");
    for (std::size_t i = 0; i < times->size(); ++i)
      if (!std::isfinite((*times)[i]) || (i > 0 && (*times)[i] < (*times)[i - 1]))
        return std::unexpected("key times are not finite and non-decreasing");
    out.target = name_path(scene, std::size_t(ch.target_node));
    if (out.target.empty()) continue;  // deeper than animated nodes go
    out.times = std::move(*times);
    out.values = std::move(*values);
    clip.duration = std::max(clip.duration, out.times.back());
    clip.channels.push_back(std::move(out));
  }
  return clip;
}

Mat4 node_matrix(const tinygltf::Node& node) {
  if (node.matrix.size() == 16) {
    Mat4 m;
    for (int i = 0; i < 16; ++i) m.m[std::size_t(i)] = float(node.matrix[std::size_t(i)]);
    return m;
  }
  Vec3 t{}, s{1, 1, 1};
  Quat r{};
  if (node.translation.size() == 3)
    t = {float(node.translation[0]), float(node.translation[1]), float(node.translation[2])};
  if (node.rotation.size() == 4)
    r = {float(node.rotation[0]), float(node.rotation[1]), float(node.rotation[2]),
         float(node.rotation[3])};
  if (node.scale.size() == 3)
    s = {float(node.scale[0]), float(node.scale[1]), float(node.scale[2])};
  return Mat4::trs(t, r, s);
}

// The counts a scene declares, against their budgets, and its nesting: read from the JSON text
// in one pass before the glTF library builds its tree (which recurses on nesting).
std::expected<void, std::string> check_scene_json(std::string_view json) {
  struct CountBudget {
    std::string_view array;  // a member of the top-level object
    std::string_view inner;  // an array member of its elements; empty: the array itself
    std::size_t limit;
    std::string_view what;
  };
  static constexpr CountBudget kBudgets[] = {
      {"nodes", {}, kMaxSceneNodes, "nodes"},
      {"meshes", {}, kMaxSceneMeshes, "meshes"},
      {"meshes", "primitives", kMaxScenePrimitives, "primitives"},
      {"materials", {}, kMaxSceneMaterials, "materials"},
      {"accessors", {}, kMaxSceneAccessors, "accessors"},
      {"bufferViews", {}, kMaxSceneAccessors, "buffer views"},
      {"buffers", {}, kMaxSceneBuffers, "buffers"},
      {"images", {}, kMaxSceneImages, "images"},
      {"textures", {}, kMaxSceneImages, "textures"},
      {"samplers", {}, kMaxSceneImages, "samplers"},
      {"animations", {}, kMaxSceneAnimations, "animations"},
      {"animations", "channels", kMaxSceneChannels, "animation channels"},
      {"animations", "samplers", kMaxSceneChannels, "animation samplers"},
  };
  std::size_t counts[std::size(kBudgets)] = {};
  auto element = [&](std::span<const std::string_view> names) -> std::expected<void, std::string> {
    if (names.empty() || names.size() > 2) return {};
    for (std::size_t i = 0; i < std::size(kBudgets); ++i) {
      const auto& b = kBudgets[i];
      if (names[0] != b.array || (names.size() == 2 ? names[1] != b.inner : !b.inner.empty()))
        continue;
      if (++counts[i] > b.limit)
        return std::unexpected(fmt::format("more than {} {}, above the budget of {} {} per scene",
                                           b.limit, b.what, b.limit, b.what));
    }
    return {};
  };
  return check_json_nesting(json, {kMaxJsonNesting, kMaxSceneJsonValues}, element);
}

// The JSON text of a .gltf file, or the JSON chunk of a .glb (as much of it as the file holds).
std::string_view json_text(std::string_view file, bool binary) {
  if (!binary) return file;
  if (file.size() < 20) return {};
  std::uint32_t length = 0;
  std::memcpy(&length, file.data() + 12, 4);
  return file.substr(20, std::min<std::size_t>(length, file.size() - 20));
}

AddressMode address_mode(int wrap) {
  if (wrap == TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE) return AddressMode::ClampToEdge;
  if (wrap == TINYGLTF_TEXTURE_WRAP_MIRRORED_REPEAT) return AddressMode::MirroredRepeat;
  return AddressMode::Repeat;
}

}  // namespace

StandardMaterial GltfMaterial::standard(std::optional<TextureHandle> texture) const {
  StandardMaterial m;
  m.base_color = base_color;
  m.base_color_texture = texture;
  m.metallic = metallic;
  m.roughness = roughness;
  m.emissive = emissive;
  m.unlit = unlit;
  m.double_sided = double_sided;
  m.blend = blend;
  return m;
}

std::size_t image_bytes(const GltfScene& scene) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < scene.images.size(); ++i)
    if (scene.images[i] && std::find(scene.images.begin(), scene.images.begin() + i,
                                     scene.images[i]) == scene.images.begin() + i)
      total += scene.images[i]->pixels.size();
  return total;
}

namespace {

std::expected<GltfScene, std::string> load_checked(const fs::path& asset_root,
                                                   std::string_view path, ImageBudget* images) {
  auto resolved = resolve_asset_path(asset_root, path);
  if (!resolved) return std::unexpected(resolved.error());
  LoadContext ctx{asset_root, std::string(path), {}, {}, 0,
                  images ? (images->limit > images->held ? images->limit - images->held : 0)
                         : std::numeric_limits<std::size_t>::max(),
                  {}};
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(&load_image_data, &ctx);
  loader.SetFsCallbacks(
      {&file_exists, &expand_file_path, &read_whole_file, &write_whole_file, &ctx});
  loader.SetStoreOriginalJSONForExtrasAndExtensions(true);
  tinygltf::Model model;
  std::string err, warn;
  auto text = read_input_file(*resolved, kMaxSceneBytes, "scene file");
  if (!text) return std::unexpected(fmt::format("cannot load scene `{}`: {}", path, text.error()));
  const auto* bytes = reinterpret_cast<const unsigned char*>(text->data());
  std::string base_dir = resolved->parent_path().string();
  bool binary = text->size() >= 4 && std::memcmp(bytes, "glTF", 4) == 0;
  if (auto checked = check_scene_json(json_text(*text, binary)); !checked)
    return std::unexpected(fmt::format("cannot load scene `{}`: {}", path, checked.error()));
  bool ok;
  try {
    ok = binary ? loader.LoadBinaryFromMemory(&model, &err, &warn, bytes, unsigned(text->size()),
                                              base_dir)
                : loader.LoadASCIIFromString(&model, &err, &warn,
                                             text->data(), unsigned(text->size()), base_dir);
  } catch (const std::bad_alloc&) {
    throw;  // reported with the budgets
  } catch (const std::exception& e) {
    ok = false;
    err = e.what();
  }
  // A file outside the asset folder is the reason, whatever tinygltf made of it.
  if (!ctx.refused.empty())
    return std::unexpected(fmt::format("cannot load scene `{}`: {}", path, ctx.refused));
  if (!ctx.over_budget.empty())
    return std::unexpected(fmt::format("cannot load scene `{}`: {}", path, ctx.over_budget));
  if (!ok) {
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return std::unexpected(fmt::format("cannot load scene `{}`: {}", path, err));
  }

  GltfScene scene;
  DecodeBudget budget;
  for (auto& image : model.images) {
    if (auto first = ctx.first_image.find(image.uri);
        !image.uri.empty() && first != ctx.first_image.end() &&
        first->second < scene.images.size() && image.image.empty()) {
      scene.images.push_back(scene.images[first->second]);
      continue;
    }
    if (image.image.empty())
      return std::unexpected(fmt::format("scene `{}`: image `{}` has no data", path, image.uri));
    scene.images.push_back(std::make_shared<const Image>(
        Image{std::uint32_t(image.width), std::uint32_t(image.height), PixelFormat::Rgba8,
              std::move(image.image)}));
  }
  for (const auto& m : model.materials) {
    GltfMaterial out;
    out.name = m.name;
    const auto& pbr = m.pbrMetallicRoughness;
    if (pbr.baseColorFactor.size() == 4)
      out.base_color = {float(pbr.baseColorFactor[0]), float(pbr.baseColorFactor[1]),
                        float(pbr.baseColorFactor[2]), float(pbr.baseColorFactor[3])};
    out.metallic = float(pbr.metallicFactor);
    out.roughness = float(pbr.roughnessFactor);
    if (m.emissiveFactor.size() == 3)
      out.emissive = {float(m.emissiveFactor[0]), float(m.emissiveFactor[1]),
                      float(m.emissiveFactor[2]), 1};
    out.double_sided = m.doubleSided;
    out.blend = m.alphaMode == "BLEND";
    out.unlit = m.extensions.count("KHR_materials_unlit") > 0;
    out.extras = m.extras_json_string;
    int t = pbr.baseColorTexture.index;
    if (t >= 0 && std::size_t(t) < model.textures.size()) {
      const auto& texture = model.textures[std::size_t(t)];
      if (texture.source >= 0 && std::size_t(texture.source) < scene.images.size())
        out.base_color_image = std::size_t(texture.source);
      if (texture.sampler >= 0 && std::size_t(texture.sampler) < model.samplers.size()) {
        const auto& s = model.samplers[std::size_t(texture.sampler)];
        out.base_color_sampler.address_u = address_mode(s.wrapS);
        out.base_color_sampler.address_v = address_mode(s.wrapT);
        if (s.magFilter == TINYGLTF_TEXTURE_FILTER_NEAREST)
          out.base_color_sampler.filter = Filter::Nearest;
      }
    }
    scene.materials.push_back(std::move(out));
  }
  for (const auto& m : model.meshes) {
    GltfMesh out{m.name, {}, m.extras_json_string};
    for (const auto& prim : m.primitives) {
      auto data = read_primitive(model, prim, budget);
      if (!data)
        return std::unexpected(
            fmt::format("scene `{}`: mesh `{}`: {}", path, m.name, data.error()));
      if (data->positions.empty()) continue;
      std::optional<std::size_t> material;
      if (prim.material >= 0 && std::size_t(prim.material) < scene.materials.size())
        material = std::size_t(prim.material);
      out.primitives.push_back({std::move(*data), material});
    }
    scene.meshes.push_back(std::move(out));
  }
  for (const auto& n : model.nodes) {
    GltfNode out;
    out.name = n.name;
    out.local = node_matrix(n);
    out.extras = n.extras_json_string;
    if (n.mesh >= 0 && std::size_t(n.mesh) < scene.meshes.size()) out.mesh = std::size_t(n.mesh);
    for (int c : n.children) {
      if (c < 0 || std::size_t(c) >= model.nodes.size())
        return std::unexpected(
            fmt::format("scene `{}`: node `{}` has a missing child", path, n.name));
      out.children.push_back(std::size_t(c));
    }
    scene.nodes.push_back(std::move(out));
  }
  for (std::size_t i = 0; i < scene.nodes.size(); ++i)
    for (auto c : scene.nodes[i].children) {
      if (scene.nodes[c].parent || c == i)
        return std::unexpected(
            fmt::format("scene `{}`: node {} has more than one parent", path, c));
      scene.nodes[c].parent = i;
    }
  if (!model.scenes.empty()) {
    std::size_t which =
        model.defaultScene >= 0 && std::size_t(model.defaultScene) < model.scenes.size()
            ? std::size_t(model.defaultScene)
            : 0;
    for (int r : model.scenes[which].nodes)
      if (r >= 0 && std::size_t(r) < scene.nodes.size() && !scene.nodes[std::size_t(r)].parent)
        scene.roots.push_back(std::size_t(r));
  } else {
    for (std::size_t i = 0; i < scene.nodes.size(); ++i)
      if (!scene.nodes[i].parent) scene.roots.push_back(i);
  }
  // World transforms from the roots down; a cycle has no root and is refused.
  std::vector<bool> seen(scene.nodes.size(), false);
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    if (scene.nodes[i].parent) continue;
    scene.nodes[i].world = scene.nodes[i].local;
    stack.push_back(i);
  }
  while (!stack.empty()) {
    auto i = stack.back();
    stack.pop_back();
    seen[i] = true;
    for (auto c : scene.nodes[i].children) {
      scene.nodes[c].world = scene.nodes[i].world * scene.nodes[c].local;
      stack.push_back(c);
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (!seen[i])
      return std::unexpected(fmt::format("scene `{}`: node {} is part of a cycle", path, i));
  // Every node spawns its own copy of its mesh: what the scene costs once placed counts too.
  std::vector<std::size_t> mesh_bytes;
  for (const auto& m : scene.meshes) {
    std::size_t bytes = 0;
    for (const auto& p : m.primitives)
      bytes += p.mesh.positions.size() * sizeof(Vec3) + p.mesh.normals.size() * sizeof(Vec3) +
               p.mesh.uvs.size() * sizeof(Vec2) + p.mesh.colors.size() * sizeof(Vec4) +
               p.mesh.indices.size() * sizeof(std::uint32_t);
    mesh_bytes.push_back(bytes);
  }
  std::size_t placed = 0;
  for (const auto& n : scene.nodes) {
    if (!n.mesh) continue;
    placed += mesh_bytes[*n.mesh];
    if (placed > kMaxSceneGeometryBytes)
      return std::unexpected(fmt::format(
          "cannot load scene `{}`: the geometry its nodes place is above the budget of {} bytes",
          path, kMaxSceneGeometryBytes));
  }
  for (const auto& a : model.animations) {
    auto clip = read_animation(model, a, scene, budget);
    if (!clip)
      return std::unexpected(
          fmt::format("scene `{}`: animation `{}`: {}", path, a.name, clip.error()));
    scene.animations.push_back(std::move(*clip));
  }
  if (images) images->held += image_bytes(scene);
  return scene;
}

}  // namespace

std::expected<GltfScene, std::string> load_gltf(const fs::path& asset_root, std::string_view path,
                                                ImageBudget* images) {
  // The budgets keep an accepted scene within memory; should memory still run out, the error
  // names the budgets the scene was read under rather than the bare exception.
  try {
    return load_checked(asset_root, path, images);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format(
        "cannot load scene `{}`: out of memory while reading it within its budgets ({} bytes "
        "per file, {} bytes of decoded geometry, {} bytes of decoded images)",
        path, kMaxSceneBytes, kMaxSceneGeometryBytes, kMaxSceneImageBytes));
  }
}

}  // namespace render
