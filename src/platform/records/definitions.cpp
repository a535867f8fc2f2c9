#include "platform/records/definitions.hpp"

#include <fmt/format.h>

#include <array>
#include <numbers>
#include <utility>

#include "platform/render/asset_path.hpp"

namespace records {

namespace {

std::optional<Error> check_asset_path(const std::string& path) {
  // An empty path names nothing; the operation reports what it makes of it.
  if (path.empty()) return std::nullopt;
  auto resolved = render::resolve_asset_path(std::filesystem::path(kAssetFolder), path);
  if (!resolved) return Error(std::move(resolved.error()));
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, ImageFormat>, 21> kMimeTypes = {{
    {"image/png", ImageFormat::Png},
    {"image/jpeg", ImageFormat::Jpeg},
    {"image/gif", ImageFormat::Gif},
    {"image/webp", ImageFormat::WebP},
    {"image/x-portable-bitmap", ImageFormat::Pnm},
    {"image/x-portable-graymap", ImageFormat::Pnm},
    {"image/x-portable-pixmap", ImageFormat::Pnm},
    {"image/x-portable-anymap", ImageFormat::Pnm},
    {"image/tiff", ImageFormat::Tiff},
    {"image/x-targa", ImageFormat::Tga},
    {"image/x-tga", ImageFormat::Tga},
    {"image/vnd-ms.dds", ImageFormat::Dds},
    {"image/bmp", ImageFormat::Bmp},
    {"image/x-icon", ImageFormat::Ico},
    {"image/vnd.microsoft.icon", ImageFormat::Ico},
    {"image/vnd.radiance", ImageFormat::Hdr},
    {"image/x-exr", ImageFormat::OpenExr},
    {"image/avif", ImageFormat::Avif},
    {"image/x-qoi", ImageFormat::Qoi},
    {"image/x-pcx", ImageFormat::Pcx},
    {"image/vnd.zbrush.pcx", ImageFormat::Pcx},
}};

constexpr std::array<std::string_view, 2> kDirections = {"cw", "ccw"};
constexpr std::array<std::string_view, 3> kAxes = {"x", "y", "z"};
constexpr std::array<std::string_view, 5> kShapes = {"ball", "cylinder", "cone", "cuboid",
                                                     "capsule"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// A unit variant given as a one-entry table {name = ...}: for an axis the value must be an
// empty table; a spin direction takes no table at all.
template <class E, std::size_t N>
Result<E> read_unit_variant_table(const ScriptValue& v,
                                  const std::array<std::string_view, N>& names,
                                  bool accept_empty_payload) {
  if (v.entries.size() != 1) {
    return fail(Error("invalid value: map, expected map with a single key"));
  }
  const auto& entry = v.entries.front();
  if (auto bad = script_check_plain(entry.value)) return fail(std::move(*bad));
  if (entry.key.kind != ScriptValue::Kind::String) {
    return fail(script_invalid_type(entry.key, "variant identifier"));
  }
  const auto i = index_of(names, entry.key.text);
  if (!i) return fail(tb::json_unknown_variant(entry.key.text, names));
  const bool empty_table =
      entry.value.kind == ScriptValue::Kind::Table && entry.value.entries.empty();
  if (!accept_empty_payload || !empty_table) {
    return fail(Error("invalid type: newtype variant, expected unit variant"));
  }
  return static_cast<E>(*i);
}

// Positional form of a record: items[offset..] are its fields in declaration order, all
// present.
template <class T>
Result<T> read_positional(const std::vector<const ScriptValue*>& items, std::size_t offset) {
  constexpr std::size_t n = std::tuple_size_v<decltype(RecordDecl<T>::fields())>;
  T out{};
  std::optional<Error> error;
  std::size_t index = 0;
  auto visit = [&](const auto& f) {
    const std::size_t i = index++;
    if (error) return;
    if (offset + i >= items.size()) {
      error = tb::json_invalid_length(
          i, tb::json_detail::record_array_expectation(RecordDecl<T>::name, n));
      return;
    }
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto item = read_script_element<M>(*items[offset + i]);
    if (!item) {
      error = std::move(item.error());
      return;
    }
    out.*(f.member) = std::move(*item);
  };
  std::apply([&](const auto&... f) { (visit(f), ...); }, RecordDecl<T>::fields());
  if (error) return fail(std::move(*error));
  if (items.size() - offset > n) {
    return fail(tb::json_invalid_length(items.size() - offset, "fewer elements in array"));
  }
  return out;
}

template <class V>
Result<ShapeDefinition> shape_variant(const ScriptValue& v, bool positional,
                                      const std::vector<const ScriptValue*>& items) {
  auto r = positional ? read_positional<V>(items, 1) : read_script_record<V>(v);
  if (!r) return fail(std::move(r.error()));
  return ShapeDefinition{std::move(*r)};
}

}  // namespace

std::expected<ImageFormat, std::string> image_format_from_mime(std::string_view mime) {
  for (const auto& [text, format] : kMimeTypes) {
    if (text == mime) return format;
  }
  return std::unexpected(fmt::format("invalid image format: {}", mime));
}

std::optional<Error> RecordDecl<UrdfRobotDefinition>::check(const UrdfRobotDefinition& v) {
  if (auto bad = check_asset_path(v.urdf_path)) return bad;
  return check_asset_path(v.mesh_dir);
}

std::optional<Error> RecordDecl<ObjectDefinition>::check(const ObjectDefinition& v) {
  return check_asset_path(v.mesh);
}

std::optional<Error> RecordDecl<CameraSize>::check(const CameraSize& v) {
  if (v.w == 0 || v.h == 0 || v.w > kMaxCameraSide || v.h > kMaxCameraSide) {
    return Error(fmt::format("camera size {}x{} is out of range: each side must be 1 to {} pixels",
                             v.w, v.h, kMaxCameraSide));
  }
  return std::nullopt;
}

std::optional<Error> RecordDecl<CameraDefinition>::check(const CameraDefinition& v) {
  if (v.fov && !(*v.fov > 0.0f && *v.fov < std::numbers::pi_v<float>)) {
    return Error(fmt::format(
        "camera field of view {} is out of range: it must lie strictly between 0 and pi", *v.fov));
  }
  return std::nullopt;
}

Result<ImageFormat> ScriptRead<ImageFormat>::read(const ScriptValue& v) {
  auto text = ScriptRead<std::string>::read(v);
  if (!text) return fail(std::move(text.error()));
  auto format = image_format_from_mime(*text);
  if (!format) return fail(Error(std::move(format.error())));
  return *format;
}

Result<PropellerDirection> ScriptRead<PropellerDirection>::read(const ScriptValue& v) {
  if (v.kind == ScriptValue::Kind::String) {
    if (auto i = index_of(kDirections, v.text)) return static_cast<PropellerDirection>(*i);
    return fail(tb::json_unknown_variant(v.text, kDirections));
  }
  if (v.kind == ScriptValue::Kind::Table) {
    return read_unit_variant_table<PropellerDirection>(v, kDirections, false);
  }
  return fail(Error("bad enum value"));
}

Result<ShapeAxis> ScriptRead<ShapeAxis>::read(const ScriptValue& v) {
  if (v.kind == ScriptValue::Kind::String) {
    if (auto i = index_of(kAxes, v.text)) return static_cast<ShapeAxis>(*i);
    return fail(tb::json_unknown_variant(v.text, kAxes));
  }
  if (v.kind == ScriptValue::Kind::Table) return read_unit_variant_table<ShapeAxis>(v, kAxes, true);
  return fail(Error("bad enum value"));
}

// Positional form when the table is a sequence: tag first, then every field of the variant.
// Key form otherwise: the tag under "type", the variant's fields beside it.
Result<ShapeDefinition> ScriptRead<ShapeDefinition>::read(const ScriptValue& v) {
  if (v.kind != ScriptValue::Kind::Table) {
    return fail(script_invalid_type(v, "internally tagged enum ShapeDefinition"));
  }
  const auto items = v.sequence_items();
  const bool positional = !items.empty() || v.sequence;
  const ScriptValue* tag = nullptr;
  if (positional) {
    if (items.empty()) return fail(tb::json_missing_field("type"));
    tag = items.front();
  } else {
    // Everything is walked before the tag is looked at, as a buffered read would.
    for (const auto& entry : v.entries) {
      if (auto bad = script_check_plain(entry.key)) return fail(std::move(*bad));
      if (auto bad = script_check_plain(entry.value)) return fail(std::move(*bad));
    }
    tag = v.find("type");
    if (!tag) return fail(tb::json_missing_field("type"));
  }
  if (tag->is_unsupported()) return fail(script_unsupported(*tag));
  if (tag->kind != ScriptValue::Kind::String) {
    return fail(script_invalid_type(*tag, "variant identifier"));
  }
  const auto i = index_of(kShapes, tag->text);
  if (!i) return fail(tb::json_unknown_variant(tag->text, kShapes));
  switch (*i) {
    case 0:
      return shape_variant<ShapeBall>(v, positional, items);
    case 1:
      return shape_variant<ShapeCylinder>(v, positional, items);
    case 2:
      return shape_variant<ShapeCone>(v, positional, items);
    case 3:
      return shape_variant<ShapeCuboid>(v, positional, items);
    default:
      return shape_variant<ShapeCapsule>(v, positional, items);
  }
}

}  // namespace records

namespace exec_graph_toolbox {

Result<records::ImageFormat> JsonRead<records::ImageFormat>::read(Json& value) {
  auto text = JsonRead<std::string>::read(value);
  if (!text) return fail(std::move(text.error()));
  auto format = records::image_format_from_mime(*text);
  if (!format) return fail(std::move(format.error()));
  return *format;
}

}  // namespace exec_graph_toolbox
