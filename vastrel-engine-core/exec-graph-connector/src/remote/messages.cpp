#include "exec_graph_connector/remote/messages.hpp"

#include <fmt/format.h>

#include <array>

#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_connector::remote {

namespace tb = exec_graph_toolbox;
using tb::fail;

// ---- requests ----

namespace {

void write_flow_pins(const std::vector<FlowPinInfo>& pins, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < pins.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"label\":";
    tb::write_json_string_to(pins[i].label, out);
    out += fmt::format(",\"exec_id\":{}}}", pins[i].exec_id);
  }
  out += ']';
}

void write_data_pins(const std::vector<DataPinInfo>& pins, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < pins.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"label\":";
    tb::write_json_string_to(pins[i].label, out);
    out += ",\"type\":";
    tb::write_json_string_to(pins[i].type, out);
    out += ",\"data\":";
    if (pins[i].data) {
      tb::write_json_to(*pins[i].data, out);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
}

struct CommandWriter {
  std::string& out;
  void operator()(const DiscoveryCommand&) const { out += "\"discovery\":{}"; }
  void operator()(const InitRequest& init) const {
    out += "\"init\":{\"node_id\":";
    tb::write_json_string_to(init.node_id, out);
    out += ",\"node_type\":";
    tb::write_json_string_to(init.node_type, out);
    out += ",\"exec_inputs\":";
    write_flow_pins(init.exec_inputs, out);
    out += ",\"exec_outputs\":";
    write_flow_pins(init.exec_outputs, out);
    out += ",\"data_inputs\":";
    write_data_pins(init.data_inputs, out);
    out += ",\"data_outputs\":";
    write_data_pins(init.data_outputs, out);
    out += '}';
  }
  void operator()(const ExecRequest& exec) const {
    out +=
        fmt::format("\"exec\":{{\"exec_id\":{},\"time\":{},\"inputs\":[", exec.exec_id, exec.time);
    for (std::size_t i = 0; i < exec.inputs.size(); ++i) {
      if (i > 0) out += ',';
      tb::write_json_to(exec.inputs[i], out);
    }
    out += "]}";
  }
};

}  // namespace

std::string encode_request(const CommandWrapper& request) {
  std::string out;
  out.reserve(128);
  out += fmt::format("{{\"id\":{}", request.id);
  if (request.node) out += fmt::format(",\"node\":{}", *request.node);
  out += ',';
  std::visit(CommandWriter{out}, request.data);
  out += '}';
  return out;
}

}  // namespace exec_graph_connector::remote

// ---- reply readers ----

namespace exec_graph_toolbox {

namespace r = exec_graph_connector::remote;

template <>
struct JsonRead<r::DiscoveryPinType> {
  static Result<r::DiscoveryPinType> read(Json& value) {
    using P = r::DiscoveryPinType;
    using K = r::DiscoveryPinKind;
    static const std::vector<EnumCase<P>> cases = {
        unit_case<P>("flow", P{K::Flow, {}, 0}),
        newtype_case<P, std::string>("data",
                                     [](std::string name) {
                                       return P{K::Data, std::move(name), 0};
                                     }),
        newtype_case<P, std::uint8_t>("wildcard",
                                      [](std::uint8_t index) {
                                        return P{K::Wildcard, {}, index};
                                      }),
        unit_case<P>("any", P{K::Any, {}, 0}),
        unit_case<P>("any_or_flow", P{K::AnyOrFlow, {}, 0}),
    };
    // A kind without payload may carry {} as its value, as it may carry null.
    if (value.is_object() && value.size() == 1) {
      auto member = value.begin();
      const std::string& key = member.key();
      if ((key == "flow" || key == "any" || key == "any_or_flow") && member.value().is_object() &&
          member.value().empty()) {
        member.value() = nullptr;
      }
    }
    return read_enum<P>(value, cases);
  }
};

template <>
struct JsonRead<r::DiscoveryPinSpec> {
  static Result<r::DiscoveryPinSpec> read(Json& value) {
    using P = r::DiscoveryPinSpec;
    return read_record<P>(
        value, "DiscoveryPinSpec", required_field("label", &P::label),
        optional_field("description", &P::description), required_field("type", &P::pin_type),
        optional_field("container", &P::container), optional_field("count", &P::count),
        optional_field("default_count", &P::default_count),
        optional_field("default", &P::default_value,
                       [](Json& v) -> Result<std::optional<Json>> {
                         if (v.is_null()) return std::optional<Json>();
                         return std::optional<Json>(std::move(v));
                       }),
        optional_field("is_const", &P::is_const));
  }
};

template <>
struct JsonRead<r::DiscoveryNodeSpec> {
  static Result<r::DiscoveryNodeSpec> read(Json& value) {
    using N = r::DiscoveryNodeSpec;
    return read_record<N>(
        value, "DiscoveryNodeSpec", required_field("type", &N::node_type),
        required_field("label", &N::label), optional_field("description", &N::description),
        optional_field("inputs", &N::inputs), optional_field("outputs", &N::outputs));
  }
};

template <>
struct JsonRead<r::DiscoveryOptions> {
  static Result<r::DiscoveryOptions> read(Json& value) {
    using O = r::DiscoveryOptions;
    return read_record<O>(value, "DiscoveryOptions",
                          defaulted_field("init_timeout", &O::init_timeout),
                          defaulted_field("exec_timeout", &O::exec_timeout));
  }
};

template <>
struct JsonRead<r::Discovery> {
  static Result<r::Discovery> read(Json& value) {
    using D = r::Discovery;
    return read_record<D>(value, "Discovery", defaulted_field("options", &D::options),
                          defaulted_field("nodes", &D::nodes));
  }
};

template <>
struct JsonRead<r::ExecReply> {
  static Result<r::ExecReply> read(Json& value) {
    using E = r::ExecReply;
    return read_record<E>(value, "ExecReply", required_field("exec_id", &E::exec_id),
                          required_field("outputs", &E::outputs));
  }
};

}  // namespace exec_graph_toolbox

namespace exec_graph_connector::remote {

namespace {

constexpr std::array<std::string_view, 5> kKinds = {"discovery_ok", "init_ok", "exec_ok", "error",
                                                    "debug_message"};

Result<ReplyData> read_kind(std::size_t kind, Json& payload) {
  switch (kind) {
    case 0: {
      auto discovery = tb::read_json<Discovery>(payload);
      if (!discovery) return fail(std::move(discovery.error()));
      return ReplyData(reply::DiscoveryOk{std::move(*discovery)});
    }
    case 1:
      // The empty record: {} or [].
      if ((payload.is_object() || payload.is_array()) && payload.empty()) {
        return ReplyData(reply::InitOk{});
      }
      if (payload.is_array()) {
        return fail(
            fmt::format("invalid length {}, expected fewer elements in array", payload.size()));
      }
      if (payload.is_object()) {
        return fail(fmt::format("unknown field `{}`, there are no fields", payload.begin().key()));
      }
      return fail(tb::json_invalid_type(payload, "struct Empty"));
    case 2: {
      auto exec = tb::read_json<ExecReply>(payload);
      if (!exec) return fail(std::move(exec.error()));
      return ReplyData(reply::ExecOk{std::move(*exec)});
    }
    case 3: {
      auto text = tb::read_json<std::string>(payload);
      if (!text) return fail(std::move(text.error()));
      return ReplyData(reply::Error{std::move(*text)});
    }
    default: {
      auto text = tb::read_json<std::string>(payload);
      if (!text) return fail(std::move(text.error()));
      return ReplyData(reply::DebugMessage{std::move(*text)});
    }
  }
}

}  // namespace

Result<ReplyWrapper> decode_reply(std::string_view line) {
  auto parsed = tb::parse_json_keep_repeated_keys(line);
  if (!parsed) return fail(std::move(parsed.error()));
  tb::json_detail::RawTextScope scope;
  Json& value = *parsed;
  if (!value.is_object()) return fail(tb::json_invalid_type(value, "struct ReplyWrapper"));
  std::optional<std::uint32_t> id;
  std::optional<std::uint64_t> node;
  bool node_seen = false;
  std::optional<std::size_t> kind;
  Json* payload = nullptr;
  for (auto& member : value.items()) {
    const std::string& key = member.key();
    if (key == "id") {
      if (id) return fail("duplicate field `id`");
      auto read = tb::read_json<std::uint32_t>(member.value());
      if (!read) return fail(std::move(read.error()));
      id = *read;
    } else if (key == "node") {
      if (node_seen) return fail("duplicate field `node`");
      node_seen = true;
      auto read = tb::read_json<std::optional<std::uint64_t>>(member.value());
      if (!read) return fail(std::move(read.error()));
      node = *read;
    } else if (!kind) {
      for (std::size_t k = 0; k < kKinds.size(); ++k) {
        if (key == kKinds[k]) {
          kind = k;
          payload = &member.value();
          break;
        }
      }
    }
  }
  if (!id) return fail("missing field `id`");
  if (!kind) return fail("data did not match any variant of untagged enum ReplyData");
  auto data = read_kind(*kind, *payload);
  if (!data) return fail(std::move(data.error()));
  return ReplyWrapper{*id, Reply{node, std::move(*data)}};
}

std::vector<std::string_view> split_reply_lines(std::string_view payload) {
  std::vector<std::string_view> lines;
  while (!payload.empty()) {
    const std::size_t end = payload.find('\n');
    std::string_view line = payload.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    payload.remove_prefix(end + 1);
  }
  return lines;
}

namespace {

std::string render_json_list(const std::vector<Json>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += tb::write_json(values[i]);
  }
  return out + "]";
}

std::string debug_text(std::string_view text) {
  std::string out;
  tb::debug_quoted_to(text, out);
  return out;
}

struct DataRenderer {
  std::string operator()(const reply::DiscoveryOk& ok) const {
    const DiscoveryOptions& o = ok.discovery.options;
    std::string nodes;
    for (const DiscoveryNodeSpec& node : ok.discovery.nodes) {
      if (!nodes.empty()) nodes += ", ";
      nodes += debug_text(node.node_type);
    }
    return fmt::format(
        "DiscoveryOk(Discovery {{ options: DiscoveryOptions {{ init_timeout: {}, exec_timeout: "
        "{} }}, nodes: [{}] }})",
        tb::format_f64(o.init_timeout), tb::format_f64(o.exec_timeout), nodes);
  }
  std::string operator()(const reply::InitOk&) const { return "InitOk(Empty)"; }
  std::string operator()(const reply::ExecOk& ok) const {
    return fmt::format("ExecOk(ExecReply {{ exec_id: {}, outputs: {} }})", ok.exec.exec_id,
                       render_json_list(ok.exec.outputs));
  }
  std::string operator()(const reply::Error& e) const {
    return fmt::format("Error({})", debug_text(e.text));
  }
  std::string operator()(const reply::DebugMessage& m) const {
    return fmt::format("DebugMessage({})", debug_text(m.text));
  }
};

// `value` with `digits` decimals written without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits) {
  std::string out = std::to_string(whole);
  if (fraction == 0) return out;
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

}  // namespace

std::string render_reply(const Reply& reply) {
  const std::string node = reply.node ? fmt::format("Some({})", *reply.node) : "None";
  return fmt::format("Reply {{ node: {}, data: {} }}", node,
                     std::visit(DataRenderer{}, reply.data));
}

std::string format_duration(Duration duration) {
  if (duration.secs > 0) return decimal(duration.secs, duration.nanos, 9) + "s";
  const std::uint64_t nanos = duration.nanos;
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 6) + "ms";
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 3) + "µs";
  return std::to_string(nanos) + "ns";
}

}  // namespace exec_graph_connector::remote
