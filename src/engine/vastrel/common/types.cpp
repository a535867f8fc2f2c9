#include "engine/vastrel/common/types.hpp"

#include <charconv>
#include <cmath>

#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "platform/utils/base64.hpp"

namespace tb = exec_graph_toolbox;

namespace exec_graph_toolbox {

template <>
struct JsonRead<vastrel::types::SimStatus> {
  static Result<vastrel::types::SimStatus> read(Json& v) {
    using vastrel::types::SimStatus;
    return read_record<SimStatus>(v, "SimStatus", required_field("agents", &SimStatus::agents),
                                  required_field("speed", &SimStatus::speed));
  }
};

template <>
struct JsonRead<vastrel::types::SimSensors> {
  static Result<vastrel::types::SimSensors> read(Json& v) {
    using vastrel::types::SimSensors;
    return read_record<SimSensors>(
        v, "SimSensors", required_field("cont", &SimSensors::cont),
        required_field("pos", &SimSensors::pos), required_field("att", &SimSensors::att),
        required_field("lvel", &SimSensors::lvel), required_field("avel", &SimSensors::avel),
        required_field("acc", &SimSensors::acc));
  }
};

}  // namespace exec_graph_toolbox

namespace vastrel::types {

namespace {

constexpr std::uint64_t kKindBit = 1ull << 63;

// The shortest text of a 32-bit float, held as the double it spells, so that the JSON writer
// and the debug form both write that text.
double f32_as_f64(float value) {
  if (!std::isfinite(value)) return value;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

tb::Json f32_json(float v) { return std::isfinite(v) ? tb::Json(f32_as_f64(v)) : tb::Json(); }

// The text the JSON writer gives f32_json(v), written straight into `out`.
void f32_json_to(float v, std::string& out) {
  if (std::isfinite(v))
    tb::format_f64_to(f32_as_f64(v), out);
  else
    out += "null";
}

void vec_json_to(const Vec3f& v, std::string& out) {
  out += '[';
  f32_json_to(v[0], out);
  out += ',';
  f32_json_to(v[1], out);
  out += ',';
  f32_json_to(v[2], out);
  out += ']';
}

std::string f32_debug(float v) { return tb::format_f64(f32_as_f64(v)); }

// Writes "Name {" / "Name(" forms with the fields given as already-formatted texts.
struct DebugWriter {
  bool pretty;
  int depth = 0;
  std::string out;

  void indent() { out.append(static_cast<std::size_t>(depth) * 4, ' '); }
};

// A tuple-like form: Name(a, b) / Name(\n    a,\n    b,\n)
std::string tuple_debug(std::string_view name, const std::vector<std::string>& items, bool pretty,
                        int depth) {
  std::string out(name);
  out += '(';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (pretty) {
      out += '\n';
      out.append(static_cast<std::size_t>(depth + 1) * 4, ' ');
      out += items[i];
      out += ',';
    } else {
      if (i) out += ", ";
      out += items[i];
    }
  }
  if (pretty && !items.empty()) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
  }
  out += ')';
  return out;
}

std::string struct_debug(std::string_view name,
                         const std::vector<std::pair<std::string_view, std::string>>& fields,
                         bool pretty) {
  std::string out(name);
  if (pretty) {
    out += " {";
    for (const auto& [key, value] : fields) {
      out += "\n    ";
      out += key;
      out += ": ";
      out += value;
      out += ',';
    }
    out += "\n}";
    return out;
  }
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
  }
  out += " }";
  return out;
}

std::string vec_debug(const Vec3f& v, bool pretty, int depth) {
  return tuple_debug("Vec3", {f32_debug(v[0]), f32_debug(v[1]), f32_debug(v[2])}, pretty, depth);
}

template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
  auto r = tb::from_json_text<T>(text);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace

SimEntity SimEntity::from_entity(framework::Entity e) {
  return {(static_cast<std::uint64_t>(e.generation & 0x7FFF'FFFFu) << 32) | e.index};
}

framework::Entity SimEntity::entity() const {
  return {static_cast<std::uint32_t>(bits),
          static_cast<std::uint32_t>((bits >> 32) & 0x7FFF'FFFFu)};
}

std::expected<SimEntity, std::string> sim_entity_from_bits(std::uint64_t bits) {
  if (bits & kKindBit)
    return std::unexpected(
        std::string("Attempted to initialise invalid bits: the kind flag is set"));
  if ((bits >> 32) == 0)
    return std::unexpected(
        std::string("Attempted to initialise invalid bits: the generation is zero"));
  return SimEntity{bits};
}

std::string_view image_format_name(CameraImageFormat f) {
  switch (f) {
    case CameraImageFormat::Png:
      return "png";
    case CameraImageFormat::Jpeg:
      return "jpeg";
    case CameraImageFormat::Webp:
      return "webp";
    case CameraImageFormat::Tiff:
      return "tiff";
    case CameraImageFormat::Bmp:
      return "bmp";
  }
  return "tiff";
}

// ---- JSON --------------------------------------------------------------------------------

std::string to_json(const SimEntity& v) { return std::to_string(v.bits); }

std::string to_json(const SimStatus& v) {
  tb::Json j = tb::Json::object();
  j["agents"] = v.agents;
  j["speed"] = f32_json(v.speed);
  return tb::write_json(j);
}

std::string to_json(const SimGraphHandle& v) {
  return tb::write_json(v.graph ? tb::Json(*v.graph) : tb::Json());
}

// Written as text, not built as a JSON value first: every vehicle sends one ten times a second.
std::string to_json(const SimSensors& v) {
  std::string out;
  out.reserve(256);
  out += R"({"cont":)";
  f32_json_to(v.cont, out);
  for (const auto& [key, vec] :
       {std::pair{R"(,"pos":)", &v.pos}, std::pair{R"(,"att":)", &v.att},
        std::pair{R"(,"lvel":)", &v.lvel}, std::pair{R"(,"avel":)", &v.avel},
        std::pair{R"(,"acc":)", &v.acc}}) {
    out += key;
    vec_json_to(*vec, out);
  }
  out += '}';
  return out;
}

// A data URL holds no character JSON escapes, so it is written between quotes as it is.
std::string to_json(const CameraImage& v) {
  const std::string mime = fmt::format("image/{}", image_format_name(v.format));
  std::string out;
  out.reserve(utils::data_url_size(mime, v.data.size()) + 2);
  out += '"';
  utils::append_data_url(out, mime, v.data);
  out += '"';
  return out;
}

template <>
std::expected<SimEntity, std::string> from_json<SimEntity>(std::string_view text) {
  auto bits = from_text<std::uint64_t>(text);
  if (!bits) return std::unexpected(bits.error());
  return sim_entity_from_bits(*bits);
}

template <>
std::expected<SimStatus, std::string> from_json<SimStatus>(std::string_view text) {
  return from_text<SimStatus>(text);
}

template <>
std::expected<SimGraphHandle, std::string> from_json<SimGraphHandle>(std::string_view text) {
  auto graph = from_text<std::optional<std::string>>(text);
  if (!graph) return std::unexpected(graph.error());
  return SimGraphHandle{std::move(*graph)};
}

template <>
std::expected<SimSensors, std::string> from_json<SimSensors>(std::string_view text) {
  return from_text<SimSensors>(text);
}

template <>
std::expected<CameraImage, std::string> from_json<CameraImage>(std::string_view text) {
  auto url = from_text<std::string>(text);
  if (!url) return std::unexpected(url.error());
  const auto comma = url->find(',');
  if (comma == std::string::npos) return std::unexpected(std::string("Invalid image format"));
  const std::string_view prefix = std::string_view(*url).substr(0, comma);
  CameraImage image;
  bool known = false;
  for (auto f : {CameraImageFormat::Png, CameraImageFormat::Jpeg, CameraImageFormat::Webp,
                 CameraImageFormat::Tiff, CameraImageFormat::Bmp}) {
    if (prefix == fmt::format("data:image/{};base64", image_format_name(f))) {
      image.format = f;
      known = true;
    }
  }
  if (!known) return std::unexpected(std::string("Invalid image format"));
  auto bytes = utils::base64_decode(std::string_view(*url).substr(comma + 1));
  if (!bytes) return std::unexpected(bytes.error());
  image.data = std::move(*bytes);
  return image;
}

// ---- Debug -------------------------------------------------------------------------------

std::string debug(const SimEntity& v, bool pretty) {
  const std::string inner =
      v.bits == SimEntity::kPlaceholderBits
          ? std::string("PLACEHOLDER")
          : fmt::format("{}v{}#{}", v.bits & 0xFFFF'FFFFu, (v.bits >> 32) & 0x7FFF'FFFFu, v.bits);
  return tuple_debug("SimEntity", {inner}, pretty, 0);
}

std::string debug(const SimStatus& v, bool pretty) {
  return struct_debug(
      "SimStatus", {{"agents", std::to_string(v.agents)}, {"speed", f32_debug(v.speed)}}, pretty);
}

std::string debug(const SimGraphHandle& v, bool pretty) {
  if (!v.graph) return tuple_debug("SimGraphHandle", {"None"}, pretty, 0);
  std::string quoted;
  tb::debug_quoted_to(*v.graph, quoted);
  return tuple_debug("SimGraphHandle", {tuple_debug("Some", {quoted}, pretty, 1)}, pretty, 0);
}

std::string debug(const SimSensors& v, bool pretty) {
  const int d = 1;
  return struct_debug("SimSensors",
                      {{"cont", f32_debug(v.cont)},
                       {"pos", vec_debug(v.pos, pretty, d)},
                       {"att", vec_debug(v.att, pretty, d)},
                       {"lvel", vec_debug(v.lvel, pretty, d)},
                       {"avel", vec_debug(v.avel, pretty, d)},
                       {"acc", vec_debug(v.acc, pretty, d)}},
                      pretty);
}

std::string debug(const CameraImage& v, bool) {
  static constexpr std::string_view names[] = {"Png", "Jpeg", "Webp", "Tiff", "Bmp"};
  return fmt::format("<{}, {} bytes>", names[static_cast<int>(v.format)], v.data.size());
}

// ---- Registration ------------------------------------------------------------------------

namespace {

template <class T>
char* serialize_value(void* object, VSR_StringFreeFn* free_slot) noexcept {
  return vastrel_engine::guard_callback<char*>(nullptr, [&]() -> char* {
    char* text = vastrel_engine::make_host_string(to_json(*static_cast<const T*>(object)));
    if (free_slot != nullptr) *free_slot = vastrel_engine::free_host_string;
    return text;
  });
}

template <class T>
EngineResult<FfiDataType> register_type(const vastrel_engine::Registry& registry,
                                        std::string_view name, std::string_view description) {
  return registry.register_opaque_type(
      {std::string(name), std::string(description), &vastrel_engine::opaque_default<T>,
       &serialize_value<T>, &vastrel_engine::opaque_deserialize<T>,
       &vastrel_engine::opaque_debug<T>, &vastrel_engine::opaque_dispose<T>});
}

}  // namespace

EngineResult<FfiDataType> register_entity_type(const vastrel_engine::Registry& r) {
  return register_type<SimEntity>(r, "entity", "Simulated entity identifier.");
}
EngineResult<FfiDataType> register_agent_type(const vastrel_engine::Registry& r) {
  return register_type<SimGraphHandle>(r, "agent", "Agent execution graph.");
}
EngineResult<FfiDataType> register_image_type(const vastrel_engine::Registry& r) {
  return register_type<CameraImage>(r, "image", "An image from a camera sensor.");
}
EngineResult<FfiDataType> register_sim_status_type(const vastrel_engine::Registry& r) {
  return register_type<SimStatus>(r, "sim_status", "Current simulation status.");
}
EngineResult<FfiDataType> register_sim_sensors_type(const vastrel_engine::Registry& r) {
  return register_type<SimSensors>(r, "sim_sensors", "Agent sensor data to display as telemetry.");
}

}  // namespace vastrel::types
