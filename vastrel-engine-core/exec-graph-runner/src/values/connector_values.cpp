#include "exec_graph_runner/values/connector_values.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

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

// Readers of the QoS policies. Tagged policies carry their kind in "type"; record policies
// and the whole value also read by position from an array.
namespace qos = exec_graph_runner::connector;

template <>
struct JsonRead<qos::QoSDuration> {
  // A number of seconds, or null for infinite.
  static Result<qos::QoSDuration> read(Json& value) {
    auto seconds = read_json<std::optional<double>>(value);
    if (!seconds) return fail(std::move(seconds.error()));
    return qos::QoSDuration{*seconds};
  }
};

template <>
struct JsonRead<qos::Durability> {
  static Result<qos::Durability> read(Json& value) {
    using D = qos::Durability;
    return read_unit_enum<D>(value, {{"volatile", D::Volatile},
                                     {"transient_local", D::TransientLocal},
                                     {"transient", D::Transient},
                                     {"persistent", D::Persistent}});
  }
};

template <>
struct JsonRead<qos::PresentationAccessScope> {
  static Result<qos::PresentationAccessScope> read(Json& value) {
    using S = qos::PresentationAccessScope;
    return read_unit_enum<S>(value,
                             {{"instance", S::Instance}, {"topic", S::Topic}, {"group", S::Group}});
  }
};

template <>
struct JsonRead<qos::DestinationOrder> {
  static Result<qos::DestinationOrder> read(Json& value) {
    using O = qos::DestinationOrder;
    return read_unit_enum<O>(value, {{"by_reception_timestamp", O::ByReceptionTimestamp},
                                     {"by_source_time_stamp", O::BySourceTimeStamp}});
  }
};

template <>
struct JsonRead<qos::Presentation> {
  static Result<qos::Presentation> read(Json& value) {
    using P = qos::Presentation;
    return read_record<P>(value, "Presentation", required_field("access_scope", &P::access_scope),
                          required_field("coherent_access", &P::coherent_access),
                          required_field("ordered_access", &P::ordered_access));
  }
};

template <>
struct JsonRead<qos::Deadline> {
  static Result<qos::Deadline> read(Json& value) {
    return read_record<qos::Deadline>(value, "Deadline",
                                      required_field("duration", &qos::Deadline::duration));
  }
};

template <>
struct JsonRead<qos::LatencyBudget> {
  static Result<qos::LatencyBudget> read(Json& value) {
    return read_record<qos::LatencyBudget>(
        value, "LatencyBudget", required_field("duration", &qos::LatencyBudget::duration));
  }
};

template <>
struct JsonRead<qos::Lifespan> {
  static Result<qos::Lifespan> read(Json& value) {
    return read_record<qos::Lifespan>(value, "Lifespan",
                                      required_field("duration", &qos::Lifespan::duration));
  }
};

template <>
struct JsonRead<qos::TimeBasedFilter> {
  static Result<qos::TimeBasedFilter> read(Json& value) {
    return read_record<qos::TimeBasedFilter>(
        value, "TimeBasedFilter",
        required_field("minimum_separation", &qos::TimeBasedFilter::minimum_separation));
  }
};

template <>
struct JsonRead<qos::ResourceLimits> {
  static Result<qos::ResourceLimits> read(Json& value) {
    using L = qos::ResourceLimits;
    return read_record<L>(value, "ResourceLimits", required_field("max_samples", &L::max_samples),
                          required_field("max_instances", &L::max_instances),
                          required_field("max_samples_per_instance", &L::max_samples_per_instance));
  }
};

template <>
struct JsonRead<qos::Ownership> {
  static Result<qos::Ownership> read(Json& value) {
    using O = qos::Ownership;
    static const std::vector<EnumCase<O>> kCases = {
        unit_case("shared", O{O::Shared{}}),
        {"exclusive", VariantKind::kStruct, [](Json& rest) -> Result<O> {
           auto body =
               read_record<O::Exclusive>(rest, "variant Ownership::Exclusive",
                                         required_field("strength", &O::Exclusive::strength));
           if (!body) return fail(std::move(body.error()));
           return O{*body};
         }}};
    return read_internally_tagged<O>(value, "Ownership", "type", kCases);
  }
};

template <>
struct JsonRead<qos::Liveliness> {
  static Result<qos::Liveliness> read(Json& value) {
    using L = qos::Liveliness;
    // `record` names the variant in messages of the array form.
    auto kind_case = [](std::string_view name, std::string_view record,
                        qos::LivelinessKind kind) -> EnumCase<L> {
      return {name, VariantKind::kStruct, [record, kind](Json& rest) -> Result<L> {
                auto body = read_record<L>(rest, record,
                                           required_field("lease_duration", &L::lease_duration));
                if (!body) return fail(std::move(body.error()));
                body->kind = kind;
                return body;
              }};
    };
    static const std::vector<EnumCase<L>> kCases = {
        kind_case("automatic", "variant Liveliness::Automatic", qos::LivelinessKind::Automatic),
        kind_case("manual_by_participant", "variant Liveliness::ManualByParticipant",
                  qos::LivelinessKind::ManualByParticipant),
        kind_case("manual_by_topic", "variant Liveliness::ManualByTopic",
                  qos::LivelinessKind::ManualByTopic)};
    return read_internally_tagged<L>(value, "Liveliness", "type", kCases);
  }
};

template <>
struct JsonRead<qos::Reliability> {
  static Result<qos::Reliability> read(Json& value) {
    using R = qos::Reliability;
    static const std::vector<EnumCase<R>> kCases = {
        unit_case("best_effort", R{R::BestEffort{}}),
        {"reliable", VariantKind::kStruct, [](Json& rest) -> Result<R> {
           auto body = read_record<R::Reliable>(
               rest, "variant Reliability::Reliable",
               required_field("max_blocking_time", &R::Reliable::max_blocking_time));
           if (!body) return fail(std::move(body.error()));
           return R{*body};
         }}};
    return read_internally_tagged<R>(value, "Reliability", "type", kCases);
  }
};

template <>
struct JsonRead<qos::History> {
  static Result<qos::History> read(Json& value) {
    using H = qos::History;
    static const std::vector<EnumCase<H>> kCases = {
        {"keep_last", VariantKind::kStruct,
         [](Json& rest) -> Result<H> {
           auto body = read_record<H::KeepLast>(rest, "variant History::KeepLast",
                                                required_field("depth", &H::KeepLast::depth));
           if (!body) return fail(std::move(body.error()));
           return H{*body};
         }},
        unit_case("keep_all", H{H::KeepAll{}})};
    return read_internally_tagged<H>(value, "History", "type", kCases);
  }
};

template <>
struct JsonRead<qos::QosPolicies> {
  static Result<qos::QosPolicies> read(Json& value) {
    using Q = qos::QosPolicies;
    return read_record<Q>(
        value, "QosPolicies", optional_field("durability", &Q::durability),
        optional_field("presentation", &Q::presentation), optional_field("deadline", &Q::deadline),
        optional_field("latency_budget", &Q::latency_budget),
        optional_field("ownership", &Q::ownership), optional_field("liveliness", &Q::liveliness),
        optional_field("time_based_filter", &Q::time_based_filter),
        optional_field("reliability", &Q::reliability),
        optional_field("destination_order", &Q::destination_order),
        optional_field("history", &Q::history),
        optional_field("resource_limits", &Q::resource_limits),
        optional_field("lifespan", &Q::lifespan));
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

// Seconds, or null for infinite; a non-finite number is written as null too, as the JSON
// writer would.
Json duration_to_json(const QoSDuration& duration) {
  if (!duration.seconds || !std::isfinite(*duration.seconds)) return Json(nullptr);
  return Json(*duration.seconds);
}

Json bytes_to_json(const std::vector<std::uint8_t>& bytes) {
  Json out = Json::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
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
  if (value.durability) {
    static constexpr std::array<std::string_view, 4> kNames = {"volatile", "transient_local",
                                                               "transient", "persistent"};
    out["durability"] = kNames[static_cast<std::size_t>(*value.durability)];
  }
  if (value.presentation) {
    static constexpr std::array<std::string_view, 3> kScopes = {"instance", "topic", "group"};
    const Presentation& p = *value.presentation;
    Json j = Json::object();
    j["access_scope"] = kScopes[static_cast<std::size_t>(p.access_scope)];
    j["coherent_access"] = p.coherent_access;
    j["ordered_access"] = p.ordered_access;
    out["presentation"] = std::move(j);
  }
  if (value.deadline) out["deadline"] = {{"duration", duration_to_json(value.deadline->duration)}};
  if (value.latency_budget) {
    out["latency_budget"] = {{"duration", duration_to_json(value.latency_budget->duration)}};
  }
  if (value.ownership) {
    Json j = Json::object();
    if (const auto* exclusive = std::get_if<Ownership::Exclusive>(&value.ownership->value)) {
      j["type"] = "exclusive";
      j["strength"] = exclusive->strength;
    } else {
      j["type"] = "shared";
    }
    out["ownership"] = std::move(j);
  }
  if (value.liveliness) {
    static constexpr std::array<std::string_view, 3> kKinds = {"automatic", "manual_by_participant",
                                                               "manual_by_topic"};
    Json j = Json::object();
    j["type"] = kKinds[static_cast<std::size_t>(value.liveliness->kind)];
    j["lease_duration"] = duration_to_json(value.liveliness->lease_duration);
    out["liveliness"] = std::move(j);
  }
  if (value.time_based_filter) {
    out["time_based_filter"] = {
        {"minimum_separation", duration_to_json(value.time_based_filter->minimum_separation)}};
  }
  if (value.reliability) {
    Json j = Json::object();
    if (const auto* reliable = std::get_if<Reliability::Reliable>(&value.reliability->value)) {
      j["type"] = "reliable";
      j["max_blocking_time"] = duration_to_json(reliable->max_blocking_time);
    } else {
      j["type"] = "best_effort";
    }
    out["reliability"] = std::move(j);
  }
  if (value.destination_order) {
    out["destination_order"] = *value.destination_order == DestinationOrder::ByReceptionTimestamp
                                   ? "by_reception_timestamp"
                                   : "by_source_time_stamp";
  }
  if (value.history) {
    Json j = Json::object();
    if (const auto* keep_last = std::get_if<History::KeepLast>(&value.history->value)) {
      j["type"] = "keep_last";
      j["depth"] = keep_last->depth;
    } else {
      j["type"] = "keep_all";
    }
    out["history"] = std::move(j);
  }
  if (value.resource_limits) {
    const ResourceLimits& l = *value.resource_limits;
    Json j = Json::object();
    j["max_samples"] = l.max_samples;
    j["max_instances"] = l.max_instances;
    j["max_samples_per_instance"] = l.max_samples_per_instance;
    out["resource_limits"] = std::move(j);
  }
  if (value.lifespan) out["lifespan"] = {{"duration", duration_to_json(value.lifespan->duration)}};
  return out;
}

Result<QosPolicies> qos_from_json(const Json& json) {
  Json copy = json;
  return tb::read_json<QosPolicies>(copy);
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
  auto duration = [](const QoSDuration& d) {
    return fmt::format("QoSDuration {{ seconds: {} }}",
                       d.seconds ? fmt::format("Some({})", tb::format_f64(*d.seconds)) : "None");
  };
  static constexpr std::array<std::string_view, 4> kDurability = {"Volatile", "TransientLocal",
                                                                  "Transient", "Persistent"};
  static constexpr std::array<std::string_view, 3> kScopes = {"Instance", "Topic", "Group"};
  static constexpr std::array<std::string_view, 3> kLiveliness = {
      "Automatic", "ManualByParticipant", "ManualByTopic"};
  auto policy = [](const auto& p, auto text) -> std::string {
    return p ? fmt::format("Some({})", text(*p)) : "None";
  };
  const std::array<std::string, 12> texts = {
      policy(value.durability,
             [](Durability d) { return std::string(kDurability[static_cast<std::size_t>(d)]); }),
      policy(value.presentation,
             [](const Presentation& p) {
               return fmt::format(
                   "Presentation {{ access_scope: {}, coherent_access: {}, ordered_access: {} }}",
                   kScopes[static_cast<std::size_t>(p.access_scope)], p.coherent_access,
                   p.ordered_access);
             }),
      policy(value.deadline,
             [&](const Deadline& p) {
               return fmt::format("Deadline {{ duration: {} }}", duration(p.duration));
             }),
      policy(value.latency_budget,
             [&](const LatencyBudget& p) {
               return fmt::format("LatencyBudget {{ duration: {} }}", duration(p.duration));
             }),
      policy(value.ownership,
             [](const Ownership& p) -> std::string {
               if (const auto* e = std::get_if<Ownership::Exclusive>(&p.value)) {
                 return fmt::format("Exclusive {{ strength: {} }}", e->strength);
               }
               return "Shared";
             }),
      policy(value.liveliness,
             [&](const Liveliness& p) {
               return fmt::format("{} {{ lease_duration: {} }}",
                                  kLiveliness[static_cast<std::size_t>(p.kind)],
                                  duration(p.lease_duration));
             }),
      policy(value.time_based_filter,
             [&](const TimeBasedFilter& p) {
               return fmt::format("TimeBasedFilter {{ minimum_separation: {} }}",
                                  duration(p.minimum_separation));
             }),
      policy(value.reliability,
             [&](const Reliability& p) -> std::string {
               if (const auto* r = std::get_if<Reliability::Reliable>(&p.value)) {
                 return fmt::format("Reliable {{ max_blocking_time: {} }}",
                                    duration(r->max_blocking_time));
               }
               return "BestEffort";
             }),
      policy(value.destination_order,
             [](DestinationOrder o) {
               return std::string(o == DestinationOrder::ByReceptionTimestamp
                                      ? "ByReceptionTimestamp"
                                      : "BySourceTimeStamp");
             }),
      policy(value.history,
             [](const History& p) -> std::string {
               if (const auto* k = std::get_if<History::KeepLast>(&p.value)) {
                 return fmt::format("KeepLast {{ depth: {} }}", k->depth);
               }
               return "KeepAll";
             }),
      policy(value.resource_limits,
             [](const ResourceLimits& p) {
               return fmt::format(
                   "ResourceLimits {{ max_samples: {}, max_instances: {}, "
                   "max_samples_per_instance: {} }}",
                   p.max_samples, p.max_instances, p.max_samples_per_instance);
             }),
      policy(value.lifespan,
             [&](const Lifespan& p) {
               return fmt::format("Lifespan {{ duration: {} }}", duration(p.duration));
             }),
  };
  out += "QosPolicies { ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += QosPolicies::kNames[i];
    out += ": ";
    out += texts[i];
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

}  // namespace exec_graph_runner::connector
