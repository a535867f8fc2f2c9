#include "exec_graph_runner/connector_values.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "exec_graph_toolbox/json_record.hpp"

// Readers of the MAVLink records out of their JSON forms; the frame's parts are read in the
// object or the positional array form.
namespace exec_graph_toolbox {

namespace mav = exec_graph_runner::connector;

template <>
struct JsonRead<mav::MavlinkVersion> {
  static Result<mav::MavlinkVersion> read(Json& value) {
    return read_unit_enum<mav::MavlinkVersion>(
        value, {{"V1", mav::MavlinkVersion::V1}, {"V2", mav::MavlinkVersion::V2}});
  }
};

template <>
struct JsonRead<mav::MavlinkPayload> {
  static Result<mav::MavlinkPayload> read(Json& value) {
    // The length is a size; any non-negative integer reads, its use clamps it.
    auto read_size = [](Json& v) -> Result<std::size_t> {
      if (v.is_number_unsigned()) return static_cast<std::size_t>(v.get<std::uint64_t>());
      if (v.is_number_integer()) return fail(json_invalid_value(v, "usize"));
      return fail(json_invalid_type(v, "usize"));
    };
    return read_record<mav::MavlinkPayload>(
        value, "Payload", required_field("id", &mav::MavlinkPayload::id),
        required_field("payload", &mav::MavlinkPayload::payload),
        required_field("length", &mav::MavlinkPayload::length, read_size),
        required_field("version", &mav::MavlinkPayload::version));
  }
};

template <>
struct JsonRead<mav::MavlinkFrameHeader> {
  // The written form carries a trailing "_marker_version": null; it may be left out.
  struct Form : mav::MavlinkFrameHeader {
    std::nullptr_t marker = nullptr;
  };
  static Result<mav::MavlinkFrameHeader> read(Json& value) {
    auto read_null = [](Json& v) -> Result<std::nullptr_t> {
      if (!v.is_null()) return fail(json_invalid_type(v, "unit"));
      return nullptr;
    };
    using H = mav::MavlinkFrameHeader;
    auto form = read_record<Form>(
        value, "MavlinkFrameHeader", required_field("version", &H::version),
        required_field("payload_length", &H::payload_length),
        required_field("incompat_flags", &H::incompat_flags),
        required_field("compat_flags", &H::compat_flags), required_field("sequence", &H::sequence),
        required_field("system_id", &H::system_id),
        required_field("component_id", &H::component_id),
        required_field("message_id", &H::message_id),
        defaulted_field("_marker_version", &Form::marker, read_null));
    if (!form) return fail(std::move(form.error()));
    return static_cast<H>(*form);
  }
};

template <>
struct JsonRead<mav::MavlinkSignature> {
  struct Timestamp {
    std::uint64_t raw = 0;
  };
  static Result<mav::MavlinkSignature> read(Json& value) {
    auto read_timestamp = [](Json& v) -> Result<std::uint64_t> {
      auto t =
          read_record<Timestamp>(v, "MavlinkTimestamp", required_field("raw", &Timestamp::raw));
      if (!t) return fail(std::move(t.error()));
      return t->raw;
    };
    return read_record<mav::MavlinkSignature>(
        value, "MavlinkSignature", required_field("link_id", &mav::MavlinkSignature::link_id),
        required_field("timestamp", &mav::MavlinkSignature::timestamp, read_timestamp),
        required_field("value", &mav::MavlinkSignature::value));
  }
};

template <>
struct JsonRead<mav::MavlinkFrame> {
  static Result<mav::MavlinkFrame> read(Json& value) {
    return read_record<mav::MavlinkFrame>(
        value, "MavlinkFrame", required_field("header", &mav::MavlinkFrame::header),
        required_field("payload", &mav::MavlinkFrame::payload),
        required_field("checksum", &mav::MavlinkFrame::checksum),
        optional_field("signature", &mav::MavlinkFrame::signature));
  }
};

template <>
struct JsonRead<mav::MavlinkPayloadWithCrc> {
  static Result<mav::MavlinkPayloadWithCrc> read(Json& value) {
    // Named so that a short array reads "struct variant MavlinkFrameOrPayload::Payload with
    // 2 elements".
    return read_record<mav::MavlinkPayloadWithCrc>(
        value, "variant MavlinkFrameOrPayload::Payload",
        required_field("payload", &mav::MavlinkPayloadWithCrc::payload),
        required_field("crc_extra", &mav::MavlinkPayloadWithCrc::crc_extra));
  }
};

}  // namespace exec_graph_toolbox

namespace exec_graph_runner::connector {

namespace {

namespace tb = exec_graph_toolbox;
namespace tbj = exec_graph_toolbox::json_detail;

bool valid_task_name(std::string_view name) {
  if (name.empty() || name.size() > 99) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Json bytes_to_json(const std::vector<std::uint8_t>& bytes) {
  Json out = Json::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

template <class T, auto Text>
Result<bool> typed_eq(DataRef a, DataRef b) {
  const T* x = a.downcast_ref<T>();
  const T* y = b.downcast_ref<T>();
  if (x == nullptr || y == nullptr) return tb::fail(nodes::operators::kInvalidType);
  return *x == *y;
}
template <class T>
Result<bool> typed_ne(DataRef a, DataRef b) {
  Result<bool> eq = typed_eq<T, 0>(a, b);
  if (!eq) return eq;
  return !*eq;
}
template <class T>
ReflectEq eq_record() {
  return ReflectEq{&typed_eq<T, 0>, &typed_ne<T>};
}

template <class T>
Result<std::string> name_text(DataRef value) {
  const T* v = value.downcast_ref<T>();
  if (v == nullptr) return tb::fail(nodes::operators::kInvalidType);
  if constexpr (std::is_same_v<T, TaskId>) {
    return v->name.value_or("");
  } else {
    return v->name;
  }
}

std::string_view version_name(MavlinkVersion version) {
  return version == MavlinkVersion::V1 ? "V1" : "V2";
}

Json payload_to_json(const MavlinkPayload& payload) {
  Json out = Json::object();
  out["id"] = payload.id;
  out["payload"] = bytes_to_json(payload.payload);
  out["length"] = payload.length;
  out["version"] = version_name(payload.version);
  return out;
}

}  // namespace

bool QosPolicies::operator==(const QosPolicies& other) const {
  for (std::size_t i = 0; i < policies.size(); ++i) {
    if (policies[i].has_value() != other.policies[i].has_value()) return false;
    if (policies[i] && *policies[i] != *other.policies[i]) return false;
  }
  return true;
}

Result<Json> task_id_to_json(const TaskId& value) {
  if (!value.name) return Json(nullptr);
  return Json(*value.name);
}

Result<TaskId> task_id_from_json(const Json& json) {
  if (json.is_null()) return TaskId{};
  if (!json.is_string()) return std::unexpected(json_invalid_type(json, "a string"));
  const std::string& text = json.get_ref<const std::string&>();
  if (text.empty()) return TaskId{};
  if (!valid_task_name(text)) {
    return std::unexpected(
        json_invalid_value(json, "a string matching the pattern \"[a-zA-Z0-9_-]{1, 99}\""));
  }
  return TaskId{text};
}

Result<Json> qos_to_json(const QosPolicies& value) {
  Json out = Json::object();
  for (std::size_t i = 0; i < value.policies.size(); ++i) {
    if (value.policies[i]) out[std::string(QosPolicies::kNames[i])] = *value.policies[i];
  }
  return out;
}

Result<QosPolicies> qos_from_json(const Json& json) {
  if (!json.is_object()) return std::unexpected(json_invalid_type(json, "struct QosPolicies"));
  QosPolicies out;
  for (auto it = json.begin(); it != json.end(); ++it) {
    std::size_t index = QosPolicies::kNames.size();
    for (std::size_t i = 0; i < QosPolicies::kNames.size(); ++i) {
      if (QosPolicies::kNames[i] == it.key()) index = i;
    }
    if (index == QosPolicies::kNames.size()) {
      return tb::fail(fmt::format("unknown field `{}`, expected one of `{}`", it.key(),
                                  fmt::join(QosPolicies::kNames, "`, `")));
    }
    if (out.policies[index]) return tb::fail(fmt::format("duplicate field `{}`", it.key()));
    if (!it.value().is_null()) out.policies[index] = it.value();
  }
  return out;
}

Result<Json> mavlink_header_to_json(const MavlinkHeader& value) {
  Json out = Json::object();
  out["system_id"] = value.system_id;
  out["component_id"] = value.component_id;
  out["message_id"] = value.message_id;
  out["sequence"] = value.sequence;
  return out;
}

Result<MavlinkHeader> mavlink_header_from_json(const Json& json) {
  Json copy = json;
  return tb::read_record<MavlinkHeader>(
      copy, "MavlinkHeader", tb::required_field("system_id", &MavlinkHeader::system_id),
      tb::required_field("component_id", &MavlinkHeader::component_id),
      tb::required_field("message_id", &MavlinkHeader::message_id),
      tb::required_field("sequence", &MavlinkHeader::sequence));
}

MavlinkPayload make_mavlink_payload(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                    MavlinkVersion version) {
  std::size_t length = std::min<std::size_t>(bytes.size(), 255);
  MavlinkPayload out;
  out.id = id;
  out.version = version;
  if (version == MavlinkVersion::V2) {
    while (length > 1 && bytes[length - 1] == 0) --length;
    if (length == 0) {
      out.payload = {0};
      out.length = 1;
      return out;
    }
  }
  out.payload.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  out.length = length;
  return out;
}

std::span<const std::uint8_t> significant_bytes(const MavlinkPayload& payload) {
  return std::span<const std::uint8_t>(payload.payload)
      .first(std::min(payload.length, payload.payload.size()));
}

const MavlinkPayload& payload_of(const MavlinkFrameOrPayload& value) {
  if (const auto* frame = std::get_if<MavlinkFrame>(&value.value)) return frame->payload;
  return std::get<MavlinkPayloadWithCrc>(value.value).payload;
}

Result<Json> mavlink_message_to_json(const MavlinkFrameOrPayload& value) {
  Json out = Json::object();
  if (const auto* frame = std::get_if<MavlinkFrame>(&value.value)) {
    const MavlinkFrameHeader& h = frame->header;
    Json header = Json::object();
    header["version"] = version_name(h.version);
    header["payload_length"] = h.payload_length;
    header["incompat_flags"] = h.incompat_flags;
    header["compat_flags"] = h.compat_flags;
    header["sequence"] = h.sequence;
    header["system_id"] = h.system_id;
    header["component_id"] = h.component_id;
    header["message_id"] = h.message_id;
    header["_marker_version"] = nullptr;
    Json body = Json::object();
    body["header"] = std::move(header);
    body["payload"] = payload_to_json(frame->payload);
    body["checksum"] = frame->checksum;
    if (frame->signature) {
      const MavlinkSignature& sig = *frame->signature;
      Json signature = Json::object();
      signature["link_id"] = sig.link_id;
      signature["timestamp"] = Json::object({{"raw", sig.timestamp}});
      Json bytes = Json::array();
      for (std::uint8_t b : sig.value) bytes.push_back(b);
      signature["value"] = std::move(bytes);
      body["signature"] = std::move(signature);
    } else {
      body["signature"] = nullptr;
    }
    out["Frame"] = std::move(body);
    return out;
  }
  const auto& unframed = std::get<MavlinkPayloadWithCrc>(value.value);
  Json body = Json::object();
  body["payload"] = payload_to_json(unframed.payload);
  body["crc_extra"] = unframed.crc_extra;
  out["Payload"] = std::move(body);
  return out;
}

Result<MavlinkFrameOrPayload> mavlink_message_from_json(const Json& json) {
  Json copy = json;
  auto tag = tbj::split_enum(copy);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (tag->name == "Frame") {
    if (auto bad = tbj::check_variant_payload(tb::VariantKind::kNewtype, tag->payload)) {
      return std::unexpected(std::move(*bad));
    }
    auto frame = tb::read_json<MavlinkFrame>(*tag->payload);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return MavlinkFrameOrPayload{std::move(*frame)};
  }
  if (tag->name == "Payload") {
    // A struct variant: its body is a map or, by position, a sequence.
    if (tag->payload == nullptr) {
      return std::unexpected(tb::json_invalid_type_text("unit variant", "struct variant"));
    }
    Json& body = *tag->payload;
    if (!body.is_object() && !body.is_array()) {
      return std::unexpected(tb::json_invalid_type(body, "struct variant"));
    }
    auto unframed = tb::read_json<MavlinkPayloadWithCrc>(body);
    if (!unframed) return std::unexpected(std::move(unframed.error()));
    return MavlinkFrameOrPayload{std::move(*unframed)};
  }
  static constexpr std::array<std::string_view, 2> kVariants = {"Frame", "Payload"};
  return std::unexpected(tb::json_unknown_variant(tag->name, kVariants));
}

void debug_qos(const QosPolicies& value, std::string& out, bool) {
  out += "QosPolicies { ";
  bool first = true;
  for (std::size_t i = 0; i < value.policies.size(); ++i) {
    if (!first) out += ", ";
    first = false;
    out += QosPolicies::kNames[i];
    out += ": ";
    // A policy may hold any string it was read with; replace bytes that are not UTF-8
    // instead of throwing.
    out += value.policies[i]
               ? fmt::format("Some({})", value.policies[i]->dump(-1, ' ', false,
                                                                 Json::error_handler_t::replace))
               : "None";
  }
  out += " }";
}

void debug_mavlink_message(const MavlinkFrameOrPayload& value, std::string& out, bool pretty) {
  const MavlinkPayload& payload = payload_of(value);
  std::span<const std::uint8_t> shown;
  if (payload.version == MavlinkVersion::V2) {
    std::size_t n = payload.payload.size();
    while (n > 1 && payload.payload[n - 1] == 0) --n;
    shown = std::span<const std::uint8_t>(payload.payload).first(n);
  } else {
    shown = significant_bytes(payload);
  }
  std::string bytes;
  if (shown.empty()) {
    bytes = "[]";
  } else if (pretty) {
    bytes = "[\n";
    for (std::uint8_t b : shown) bytes += fmt::format("    {},\n", b);
    bytes += "]";
  } else {
    bytes = fmt::format("[{}]", fmt::join(shown, ", "));
  }
  const std::array<std::pair<std::string_view, std::string>, 4> fields = {{
      {"id", std::to_string(payload.id)},
      {"payload", std::move(bytes)},
      {"length", std::to_string(payload.length)},
      {"version", std::string(version_name(payload.version))},
  }};
  out += pretty ? "Payload {\n" : "Payload { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (pretty) {
      out += "    ";
      out += indent_lines(fmt::format("{}: {}", fields[i].first, fields[i].second));
      out += ",\n";
    } else {
      if (i > 0) out += ", ";
      out += fields[i].first;
      out += ": ";
      out += fields[i].second;
    }
  }
  out += pretty ? "}" : " }";
}

ReflectEq task_id_eq_record() { return eq_record<TaskId>(); }
ReflectToString task_id_to_string_record() { return ReflectToString{&name_text<TaskId>}; }
ReflectEq ros_topic_eq_record() { return eq_record<RosTopic>(); }
ReflectToString ros_topic_to_string_record() { return ReflectToString{&name_text<RosTopic>}; }
ReflectEq ros_service_eq_record() { return eq_record<RosService>(); }
ReflectToString ros_service_to_string_record() { return ReflectToString{&name_text<RosService>}; }
ReflectEq qos_eq_record() { return eq_record<QosPolicies>(); }
ReflectEq mavlink_header_eq_record() { return eq_record<MavlinkHeader>(); }

}  // namespace exec_graph_runner::connector
