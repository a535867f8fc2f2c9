#pragma once
// The messages of the remote node protocol: requests the engine writes (one compact JSON
// object per WebSocket text message) and the replies it reads (one JSON object per line).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec_graph_connector/duration.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_connector::remote {

using exec_graph_toolbox::Json;
using exec_graph_toolbox::Result;
namespace spec = exec_graph_toolbox::versions::node_spec_v0_6_0;

// ---- requests ----

struct FlowPinInfo {
  std::string label;
  std::uint32_t exec_id = 0;
  bool operator==(const FlowPinInfo&) const = default;
};

struct DataPinInfo {
  std::string label;
  std::string type;
  std::optional<Json> data;  // none: null on the wire
  bool operator==(const DataPinInfo&) const = default;
};

struct InitRequest {
  std::string node_id;
  std::string node_type;
  std::vector<FlowPinInfo> exec_inputs;
  std::vector<FlowPinInfo> exec_outputs;
  std::vector<DataPinInfo> data_inputs;
  std::vector<DataPinInfo> data_outputs;
  bool operator==(const InitRequest&) const = default;
};

struct ExecRequest {
  std::uint32_t exec_id = 0;
  std::uint64_t time = 0;  // agent time in microseconds
  std::vector<Json> inputs;
  bool operator==(const ExecRequest&) const = default;
};

struct DiscoveryCommand {
  bool operator==(const DiscoveryCommand&) const = default;
};

using CommandData = std::variant<DiscoveryCommand, InitRequest, ExecRequest>;

struct CommandWrapper {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> node;
  CommandData data;
};

// Compact JSON, keys in protocol order ("id", "node" when set, then the command).
std::string encode_request(const CommandWrapper& request);

// ---- replies ----

struct DiscoveryOptions {
  double init_timeout = 0.0;
  double exec_timeout = 0.0;
  bool operator==(const DiscoveryOptions&) const = default;
};

enum class DiscoveryPinKind : std::uint8_t { Flow, Data, Wildcard, Any, AnyOrFlow };

struct DiscoveryPinType {
  DiscoveryPinKind kind = DiscoveryPinKind::Flow;
  std::string data;           // Data: the data type name
  std::uint8_t wildcard = 0;  // Wildcard: its number
  bool operator==(const DiscoveryPinType&) const = default;
};

struct DiscoveryPinSpec {
  std::string label;
  std::optional<std::string> description;
  DiscoveryPinType pin_type;
  std::optional<spec::PinContainer> container;
  std::optional<spec::PinCount> count;
  std::optional<std::uint32_t> default_count;
  std::optional<Json> default_value;  // never null
  std::optional<bool> is_const;
  bool operator==(const DiscoveryPinSpec&) const = default;
};

struct DiscoveryNodeSpec {
  std::string node_type;
  std::string label;
  std::optional<std::string> description;
  std::optional<std::vector<DiscoveryPinSpec>> inputs;
  std::optional<std::vector<DiscoveryPinSpec>> outputs;
  bool operator==(const DiscoveryNodeSpec&) const = default;
};

struct Discovery {
  DiscoveryOptions options;
  std::vector<DiscoveryNodeSpec> nodes;
  bool operator==(const Discovery&) const = default;
};

struct ExecReply {
  std::uint32_t exec_id = 0;
  std::vector<Json> outputs;
  bool operator==(const ExecReply&) const = default;
};

namespace reply {
struct DiscoveryOk {
  Discovery discovery;
  bool operator==(const DiscoveryOk&) const = default;
};
struct InitOk {
  bool operator==(const InitOk&) const = default;
};
struct ExecOk {
  ExecReply exec;
  bool operator==(const ExecOk&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
struct DebugMessage {
  std::string text;
  bool operator==(const DebugMessage&) const = default;
};
}  // namespace reply

using ReplyData = std::variant<reply::DiscoveryOk, reply::InitOk, reply::ExecOk, reply::Error,
                               reply::DebugMessage>;

struct Reply {
  std::optional<std::uint64_t> node;
  ReplyData data;
  bool operator==(const Reply&) const = default;
};

struct ReplyWrapper {
  std::uint32_t id = 0;
  Reply reply;
};

// One reply line; the JSON reader's message when it is not one reply object.
Result<ReplyWrapper> decode_reply(std::string_view line);

// The lines of one received payload: split at line feeds, a carriage return before a line
// feed dropped, a last line without line feed kept, no empty line after a final feed.
std::vector<std::string_view> split_reply_lines(std::string_view payload);

// Debug form of a reply: its node and kind with the content.
std::string render_reply(const Reply& reply);

// Debug form of a duration: "2s", "1.5s", "250ms", "10µs", "7ns".
std::string format_duration(Duration duration);

}  // namespace exec_graph_connector::remote
