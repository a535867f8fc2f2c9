#pragma once
// Graph documents of formats 0.1.0, 0.2.0 and 0.3.0: a header and a list of nodes, each node
// carrying its own sockets, its literal and linked inputs and its outgoing flows. The graph
// header defined here is also the header of the 0.4.0 and 0.5.0 documents.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/ordered_map.hpp"

namespace exec_graph_toolbox::versions::graph_v0_3_0 {

struct GraphMetadata {
  std::string type;
  std::string category;
  std::string label;
  std::string help_text;  // "helpText"
  bool operator==(const GraphMetadata&) const = default;
};

struct SocketSpec {
  std::string name;
  std::string value_type;  // "valueType"
  bool operator==(const SocketSpec&) const = default;
};

struct NodeSpec {
  std::optional<std::vector<SocketSpec>> inputs;
  std::optional<std::vector<SocketSpec>> outputs;
  bool operator==(const NodeSpec&) const = default;
};

// Positions are text in these formats.
struct NodeMetadata {
  std::string position_x;  // "positionX"
  std::string position_y;  // "positionY"
  bool operator==(const NodeMetadata&) const = default;
};

// The output socket `socket` of node `node_id`.
struct Link {
  std::string node_id;  // "nodeId"
  std::string socket;
  bool operator==(const Link&) const = default;
};

// The literal value of an input; may be null.
struct Value {
  Json value;
  bool operator==(const Value&) const = default;
};

// {"link": {...}} or {"value": ...}
using Parameter = std::variant<Link, Value>;

// The far end of a flow connection: flow socket `socket` of node `node_id`.
struct Flow {
  std::string node_id;  // "nodeId"
  std::string socket;
  bool operator==(const Flow&) const = default;
};

struct Node {
  std::string id;
  std::string node_type;  // "type"
  NodeSpec spec;
  NodeMetadata metadata;
  std::optional<OrderedMap<Json>> configuration;
  std::optional<OrderedMap<Parameter>> parameters;  // keyed by input socket name
  std::optional<OrderedMap<Flow>> flows;            // keyed by this node's flow socket name
  bool operator==(const Node&) const = default;
};

struct JsonGraph {
  std::optional<std::string> vastrel_version;  // "vastrelVersion"
  std::optional<GraphMetadata> metadata;
  std::vector<Node> nodes;
  bool operator==(const JsonGraph&) const = default;
};

// Writers: keys in declaration order, absent optional fields left out.
Json to_json_value(const GraphMetadata& metadata);
Json to_json_value(const SocketSpec& socket);
Json to_json_value(const NodeSpec& spec);
Json to_json_value(const NodeMetadata& metadata);
Json to_json_value(const Parameter& parameter);
Json to_json_value(const Flow& flow);
Json to_json_value(const Node& node);

// The document as a JSON object. Nothing in these records makes it fail.
Result<Json> write_graph_v0_3(const JsonGraph& document);

}  // namespace exec_graph_toolbox::versions::graph_v0_3_0

namespace exec_graph_toolbox {

#define EXEC_GRAPH_TOOLBOX_V03_READER(T)                        \
  template <>                                                   \
  struct JsonRead<versions::graph_v0_3_0::T> {                  \
    static Result<versions::graph_v0_3_0::T> read(Json& value); \
  };
EXEC_GRAPH_TOOLBOX_V03_READER(GraphMetadata)
EXEC_GRAPH_TOOLBOX_V03_READER(SocketSpec)
EXEC_GRAPH_TOOLBOX_V03_READER(NodeSpec)
EXEC_GRAPH_TOOLBOX_V03_READER(NodeMetadata)
EXEC_GRAPH_TOOLBOX_V03_READER(Link)
EXEC_GRAPH_TOOLBOX_V03_READER(Parameter)
EXEC_GRAPH_TOOLBOX_V03_READER(Flow)
EXEC_GRAPH_TOOLBOX_V03_READER(Node)
EXEC_GRAPH_TOOLBOX_V03_READER(JsonGraph)
#undef EXEC_GRAPH_TOOLBOX_V03_READER

}  // namespace exec_graph_toolbox
