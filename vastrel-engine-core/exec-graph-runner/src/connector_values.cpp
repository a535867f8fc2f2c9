#include "exec_graph_runner/connector_values.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace exec_graph_runner::connector {

namespace {

namespace tb = exec_graph_toolbox;

bool valid_task_name(std::string_view name) {
  if (name.empty() || name.size() > 99) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<const Json*> member(const Json& object, std::string_view name) {
  auto it = object.find(std::string(name));
  if (it == object.end()) return tb::fail(fmt::format("missing field `{}`", name));
  return &*it;
}

template <class T>
Result<T> read_unsigned_member(const Json& object, std::string_view name) {
  Result<const Json*> value = member(object, name);
  if (!value) return std::unexpected(std::move(value.error()));
  Result<std::uint64_t> read =
      json_read_unsigned(**value, std::numeric_limits<T>::max(), ValueType<T>::type_path);
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<T>(*read);
}

Json bytes_to_json(const std::vector<std::uint8_t>& bytes) {
  Json out = Json::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

Result<std::vector<std::uint8_t>> bytes_from_json(const Json& json) {
  Result<std::vector<std::uint8_t>> read = ValueType<std::vector<std::uint8_t>>::from_json(json);
  return read;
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
  if (!json.is_object()) return std::unexpected(json_invalid_type(json, "struct MavlinkHeader"));
  MavlinkHeader out;
  auto system_id = read_unsigned_member<std::uint8_t>(json, "system_id");
  if (!system_id) return std::unexpected(std::move(system_id.error()));
  auto component_id = read_unsigned_member<std::uint8_t>(json, "component_id");
  if (!component_id) return std::unexpected(std::move(component_id.error()));
  auto message_id = read_unsigned_member<std::uint32_t>(json, "message_id");
  if (!message_id) return std::unexpected(std::move(message_id.error()));
  auto sequence = read_unsigned_member<std::uint8_t>(json, "sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  out.system_id = *system_id;
  out.component_id = *component_id;
  out.message_id = *message_id;
  out.sequence = *sequence;
  return out;
}

Result<Json> mavlink_message_to_json(const MavlinkFrameOrPayload& value) {
  Json out = Json::object();
  if (const auto* frame = std::get_if<MavlinkFrame>(&value.value)) {
    out["Frame"] = bytes_to_json(frame->bytes);
    return out;
  }
  const auto& payload = std::get<MavlinkPayload>(value.value);
  Json inner = Json::object();
  inner["id"] = payload.id;
  inner["payload"] = bytes_to_json(payload.payload);
  inner["length"] = payload.length;
  inner["version"] = payload.version == MavlinkVersion::V1 ? "V1" : "V2";
  Json wrapped = Json::object();
  wrapped["payload"] = std::move(inner);
  wrapped["crc_extra"] = payload.crc_extra;
  out["Payload"] = std::move(wrapped);
  return out;
}

Result<MavlinkFrameOrPayload> mavlink_message_from_json(const Json& json) {
  if (!json.is_object() || json.size() != 1) {
    return std::unexpected(json_invalid_type(json, "enum MavlinkFrameOrPayload"));
  }
  const std::string& key = json.begin().key();
  const Json& body = json.begin().value();
  if (key == "Frame") {
    auto bytes = bytes_from_json(body);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return MavlinkFrameOrPayload{MavlinkFrame{std::move(*bytes)}};
  }
  if (key != "Payload") {
    return tb::fail(fmt::format("unknown variant `{}`, expected `Frame` or `Payload`", key));
  }
  if (!body.is_object()) return std::unexpected(json_invalid_type(body, "struct MavlinkPayload"));
  MavlinkPayload out;
  auto crc = read_unsigned_member<std::uint8_t>(body, "crc_extra");
  if (!crc) return std::unexpected(std::move(crc.error()));
  auto inner = member(body, "payload");
  if (!inner) return std::unexpected(std::move(inner.error()));
  const Json& message = **inner;
  if (!message.is_object()) {
    return std::unexpected(json_invalid_type(message, "struct MavlinkMessageRaw"));
  }
  auto id = read_unsigned_member<std::uint32_t>(message, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto bytes_member = member(message, "payload");
  if (!bytes_member) return std::unexpected(std::move(bytes_member.error()));
  auto bytes = bytes_from_json(**bytes_member);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto length = read_unsigned_member<std::uint8_t>(message, "length");
  if (!length) return std::unexpected(std::move(length.error()));
  auto version = member(message, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (**version == "V1") {
    out.version = MavlinkVersion::V1;
  } else if (**version == "V2") {
    out.version = MavlinkVersion::V2;
  } else if ((*version)->is_string()) {
    return tb::fail(fmt::format("unknown variant `{}`, expected `V1` or `V2`",
                                (*version)->get_ref<const std::string&>()));
  } else {
    return std::unexpected(json_invalid_type(**version, "enum MavlinkVersion"));
  }
  out.id = *id;
  out.payload = std::move(*bytes);
  out.length = *length;
  out.crc_extra = *crc;
  return MavlinkFrameOrPayload{std::move(out)};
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

void debug_mavlink_message(const MavlinkFrameOrPayload& value, std::string& out, bool) {
  Result<Json> json = mavlink_message_to_json(value);
  out += "MavlinkFrameOrPayload(";
  out += json ? json->dump() : "?";
  out += ")";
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
