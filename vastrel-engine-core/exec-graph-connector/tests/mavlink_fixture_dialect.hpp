#pragma once
// A small MAVLink dialect for the bridge's tests, written from the published message
// definitions (minimal.xml and common.xml) in their XML field order, plus one message of
// our own with 64-bit floats, which no standard message carries. Wire order and CRC extra
// are derived the way the MAVLink generator does; the standard messages' published CRC
// extras check that derivation.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_connector/external_types/mavlink.hpp"
#include "exec_graph_connector/mavlink/trait.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/value_types.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_connector::mavlink::fixture {

namespace er = exec_graph_runner;

struct Field {
  std::string type;  // XML type without the array suffix: "uint16_t", "char", ...
  std::string name;
  std::uint8_t array = 0;
  bool extension = false;
};

struct Message {
  std::string name;
  std::uint32_t id = 0;
  int published_crc_extra = -1;  // -1: our own message
  std::vector<Field> fields;
};

inline const std::vector<Message>& messages() {
  static const std::vector<Message> kMessages = {
      {"HEARTBEAT",
       0,
       50,
       {{"uint8_t", "type"},
        {"uint8_t", "autopilot"},
        {"uint8_t", "base_mode"},
        {"uint32_t", "custom_mode"},
        {"uint8_t", "system_status"},
        {"uint8_t_mavlink_version", "mavlink_version"}}},
      {"SYS_STATUS",
       1,
       124,
       {{"uint32_t", "onboard_control_sensors_present"},
        {"uint32_t", "onboard_control_sensors_enabled"},
        {"uint32_t", "onboard_control_sensors_health"},
        {"uint16_t", "load"},
        {"uint16_t", "voltage_battery"},
        {"int16_t", "current_battery"},
        {"int8_t", "battery_remaining"},
        {"uint16_t", "drop_rate_comm"},
        {"uint16_t", "errors_comm"},
        {"uint16_t", "errors_count1"},
        {"uint16_t", "errors_count2"},
        {"uint16_t", "errors_count3"},
        {"uint16_t", "errors_count4"},
        {"uint32_t", "onboard_control_sensors_present_extended", 0, true},
        {"uint32_t", "onboard_control_sensors_enabled_extended", 0, true},
        {"uint32_t", "onboard_control_sensors_health_extended", 0, true}}},
      {"PARAM_VALUE",
       22,
       220,
       {{"char", "param_id", 16},
        {"float", "param_value"},
        {"uint8_t", "param_type"},
        {"uint16_t", "param_count"},
        {"uint16_t", "param_index"}}},
      {"GPS_RAW_INT",
       24,
       24,
       {{"uint64_t", "time_usec"},
        {"uint8_t", "fix_type"},
        {"int32_t", "lat"},
        {"int32_t", "lon"},
        {"int32_t", "alt"},
        {"uint16_t", "eph"},
        {"uint16_t", "epv"},
        {"uint16_t", "vel"},
        {"uint16_t", "cog"},
        {"uint8_t", "satellites_visible"},
        {"int32_t", "alt_ellipsoid", 0, true},
        {"uint32_t", "h_acc", 0, true},
        {"uint32_t", "v_acc", 0, true},
        {"uint32_t", "vel_acc", 0, true},
        {"uint32_t", "hdg_acc", 0, true},
        {"uint16_t", "yaw", 0, true}}},
      {"GPS_STATUS",
       25,
       23,
       {{"uint8_t", "satellites_visible"},
        {"uint8_t", "satellite_prn", 20},
        {"uint8_t", "satellite_used", 20},
        {"uint8_t", "satellite_elevation", 20},
        {"uint8_t", "satellite_azimuth", 20},
        {"uint8_t", "satellite_snr", 20}}},
      {"ATTITUDE",
       30,
       39,
       {{"uint32_t", "time_boot_ms"},
        {"float", "roll"},
        {"float", "pitch"},
        {"float", "yaw"},
        {"float", "rollspeed"},
        {"float", "pitchspeed"},
        {"float", "yawspeed"}}},
      {"HIL_ACTUATOR_CONTROLS",
       93,
       47,
       {{"uint64_t", "time_usec"},
        {"float", "controls", 16},
        {"uint8_t", "mode"},
        {"uint64_t", "flags"}}},
      {"TIMESYNC",
       111,
       34,
       {{"int64_t", "tc1"},
        {"int64_t", "ts1"},
        {"uint8_t", "target_system", 0, true},
        {"uint8_t", "target_component", 0, true}}},
      {"STATUSTEXT",
       253,
       83,
       {{"uint8_t", "severity"},
        {"char", "text", 50},
        {"uint16_t", "id", 0, true},
        {"uint8_t", "chunk_seq", 0, true}}},
      // Ours: 64-bit floats, signed arrays and a message id above 16 bits.
      {"FIXTURE_WIDE",
       42000,
       -1,
       {{"double", "value"},
        {"int8_t", "small", 3},
        {"int16_t", "medium", 2},
        {"uint64_t", "big"},
        {"char", "tag", 4},
        {"double", "later", 0, true}}},
  };
  return kMessages;
}

inline const Message& message(std::string_view name) {
  for (const Message& m : messages()) {
    if (m.name == name) return m;
  }
  std::abort();
}

inline MavlinkElementType element_type(std::string_view type) {
  return *external_types::mavlink_element_type(type);
}

// The engine's data type name of one element.
inline std::string data_type_name(MavlinkElementType type) {
  return std::string(external_types::mavlink_element_data_type(type));
}

// Base fields sorted by element width, largest first (stable), then the extensions in
// declaration order.
inline std::vector<std::uint8_t> wire_order(const Message& m) {
  std::vector<std::uint8_t> base, extensions;
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    (m.fields[i].extension ? extensions : base).push_back(static_cast<std::uint8_t>(i));
  }
  std::stable_sort(base.begin(), base.end(), [&](std::uint8_t a, std::uint8_t b) {
    return element_width(element_type(m.fields[a].type)) >
           element_width(element_type(m.fields[b].type));
  });
  base.insert(base.end(), extensions.begin(), extensions.end());
  return base;
}

inline std::uint8_t crc_extra(const Message& m) {
  auto text = [](std::uint16_t crc, const std::string& s) {
    return mavlink_crc_accumulate(
        std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), crc);
  };
  std::uint16_t crc = text(0xFFFF, m.name + " ");
  for (std::uint8_t index : wire_order(m)) {
    const Field& f = m.fields[index];
    if (f.extension) continue;
    // The version marker is an uint8_t to the checksum.
    crc = text(crc, (f.type == "uint8_t_mavlink_version" ? std::string("uint8_t") : f.type) + " ");
    crc = text(crc, f.name + " ");
    if (f.array != 0) {
      const std::uint8_t length[1] = {f.array};
      crc = mavlink_crc_accumulate(length, crc);
    }
  }
  return static_cast<std::uint8_t>((crc & 0xFF) ^ (crc >> 8));
}

inline MavlinkMessageDef message_def(const Message& m) {
  auto fields = std::make_shared<std::vector<MavlinkFieldDef>>();
  for (const Field& f : m.fields) {
    fields->push_back(MavlinkFieldDef{f.name, false, 0, element_type(f.type), f.array});
  }
  return MavlinkMessageDef{wire_order(m), fields, m.id, crc_extra(m)};
}

struct Registered {
  er::PinDataType type;
  MavlinkMessageDef def;
};

// Registers every message as "mavlink/messages/<NAME>" with its "MAVLinkMessage"
// description, as dialect import does.
inline std::map<std::string, Registered> register_messages(er::Registry& registry) {
  std::map<std::string, Registered> out;
  for (const Message& m : messages()) {
    std::vector<er::StructField> fields;
    for (const Field& f : m.fields) {
      const auto scalar = std::get<exec_graph_toolbox::PinConcrete>(
                              *registry.get_type_id(data_type_name(element_type(f.type))))
                              .scalar;
      fields.push_back(er::StructField{
          f.name, er::concrete(scalar, f.array != 0 ? exec_graph_toolbox::PinContainer::Array
                                                    : exec_graph_toolbox::PinContainer::Single)});
    }
    auto id = registry.register_struct_type(std::nullopt, "mavlink/messages/" + m.name, "",
                                            std::move(fields), er::DataTypeCategory::Custom);
    if (!id) std::abort();
    const er::PinDataType type = er::concrete(*id);
    insert_mavlink_message_impl(registry, type, message_def(m));
    out.emplace(m.name, Registered{type, message_def(m)});
  }
  return out;
}

// ---- values as JSON: numbers, 64-bit integers as decimal text, char arrays as text ----

inline er::Data element_from_json(MavlinkElementType type, const exec_graph_runner::Json& j) {
  using ET = MavlinkElementType;
  auto integer = [&]() -> long double {
    if (j.is_string()) return std::stold(j.get<std::string>());
    return j.get<long double>();
  };
  switch (type) {
    case ET::U16:
      return er::Data::make<std::uint16_t>(static_cast<std::uint16_t>(integer()));
    case ET::U32:
      return er::Data::make<std::uint32_t>(static_cast<std::uint32_t>(integer()));
    case ET::U64:
      return er::Data::make<std::uint64_t>(j.is_string() ? std::stoull(j.get<std::string>())
                                                         : j.get<std::uint64_t>());
    case ET::I8:
      return er::Data::make<std::int8_t>(static_cast<std::int8_t>(integer()));
    case ET::I16:
      return er::Data::make<std::int16_t>(static_cast<std::int16_t>(integer()));
    case ET::I32:
      return er::Data::make<std::int32_t>(static_cast<std::int32_t>(integer()));
    case ET::I64:
      return er::Data::make<std::int64_t>(j.is_string() ? std::stoll(j.get<std::string>())
                                                        : j.get<std::int64_t>());
    case ET::F32:
      return er::Data::make<float>(j.get<float>());
    case ET::F64:
      return er::Data::make<double>(j.get<double>());
    default:
      return er::Data::make<std::uint8_t>(static_cast<std::uint8_t>(integer()));
  }
}

inline exec_graph_runner::Json element_to_json(MavlinkElementType type, er::DataRef value) {
  using ET = MavlinkElementType;
  using exec_graph_runner::Json;
  auto text = [](auto v) { return Json(std::to_string(v)); };
  switch (type) {
    case ET::U16:
      return Json(*value.downcast_ref<std::uint16_t>());
    case ET::U32:
      return Json(*value.downcast_ref<std::uint32_t>());
    case ET::U64:
      return text(*value.downcast_ref<std::uint64_t>());
    case ET::I8:
      return Json(*value.downcast_ref<std::int8_t>());
    case ET::I16:
      return Json(*value.downcast_ref<std::int16_t>());
    case ET::I32:
      return Json(*value.downcast_ref<std::int32_t>());
    case ET::I64:
      return text(*value.downcast_ref<std::int64_t>());
    case ET::F32:
      return Json(static_cast<double>(*value.downcast_ref<float>()));
    case ET::F64:
      return Json(*value.downcast_ref<double>());
    default:
      return Json(*value.downcast_ref<std::uint8_t>());
  }
}

// A message value from {"field": value, ...}; char arrays may be given as text.
inline er::Data value_from_json(const Message& m, const exec_graph_runner::Json& j) {
  er::DynamicStruct value;
  for (const Field& f : m.fields) {
    const MavlinkElementType type = element_type(f.type);
    const exec_graph_runner::Json& field = j.at(f.name);
    if (f.array == 0) {
      value.insert(f.name, element_from_json(type, field));
      continue;
    }
    er::DynamicList list;
    if (field.is_string()) {
      for (char c : field.get<std::string>()) {
        list.elements.push_back(er::Data::make<std::uint8_t>(static_cast<std::uint8_t>(c)));
      }
    } else {
      for (const auto& e : field) list.elements.push_back(element_from_json(type, e));
    }
    value.insert(f.name, er::Data::make<er::DynamicList>(std::move(list)));
  }
  return er::Data::make<er::DynamicStruct>(std::move(value));
}

// The JSON form of a decoded message value; char arrays become text up to the first NUL.
inline exec_graph_runner::Json value_to_json(const Message& m, er::DataRef value) {
  exec_graph_runner::Json out = exec_graph_runner::Json::object();
  for (const Field& f : m.fields) {
    const MavlinkElementType type = element_type(f.type);
    er::DataRef field = value.field(f.name);
    if (f.array == 0) {
      out[f.name] = element_to_json(type, field);
      continue;
    }
    if (type == MavlinkElementType::Char) {
      std::string text;
      for (std::size_t i = 0; i < field.list_len(); ++i) {
        const std::uint8_t c = *field.list_at(i).downcast_ref<std::uint8_t>();
        if (c == 0) break;
        text.push_back(static_cast<char>(c));
      }
      out[f.name] = text;
      continue;
    }
    exec_graph_runner::Json list = exec_graph_runner::Json::array();
    for (std::size_t i = 0; i < field.list_len(); ++i) {
      list.push_back(element_to_json(type, field.list_at(i)));
    }
    out[f.name] = list;
  }
  return out;
}

}  // namespace exec_graph_connector::mavlink::fixture
