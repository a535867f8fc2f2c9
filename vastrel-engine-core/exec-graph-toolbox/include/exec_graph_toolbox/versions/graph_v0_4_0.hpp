#pragma once
// Graph documents of format 0.4.0: nodes that carry a copy of their node specification, sockets
// with identifiers, a separate list of edges, and comments kept as opaque values.

#include <optional>
#include <string>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/graph_v0_3_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_4_0.hpp"
#include "exec_graph_toolbox/versions/ordered_map.hpp"

namespace exec_graph_toolbox::versions::graph_v0_4_0 {

using GraphMetadata = graph_v0_3_0::GraphMetadata;
using NodeSpec = node_spec_v0_4_0::NodeSpec;
using Edge = graph_v0_6_0::Edge;

struct NodeMetadata {
  double position_x = 0.0;  // "positionX"
  double position_y = 0.0;  // "positionY"
  bool operator==(const NodeMetadata&) const = default;
};

struct Socket {
  std::string id;
  std::string label;
  std::string value_type;     // "valueType"
  std::optional<Json> value;  // null reads as absent
  bool operator==(const Socket&) const = default;
};

struct Node {
  std::string id;
  NodeSpec spec;
  NodeMetadata metadata;
  std::vector<Socket> inputs;
  std::vector<Socket> outputs;
  std::optional<OrderedMap<Json>> configuration;
  bool operator==(const Node&) const = default;
};

struct JsonGraph {
  std::string vastrel_version;  // "vastrelVersion"
  std::optional<GraphMetadata> metadata;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::optional<std::vector<Json>> comments;
  bool operator==(const JsonGraph&) const = default;
};

// A socket the user added to a macro entry or exit node, listed in its configuration under
// "userDefinedOutputs" / "userDefinedInputs". Only read.
struct UserDefinedSocket {
  std::string name;
  std::string value_type;                // "valueType"
  std::optional<std::string> help_text;  // "helpText"
  bool operator==(const UserDefinedSocket&) const = default;
};

// Writers: keys in declaration order, absent optional fields left out; a position that is not
// finite is written as null.
Json to_json_value(const NodeMetadata& metadata);
Json to_json_value(const Socket& socket);
Json to_json_value(const Node& node);

Result<Json> write_graph_v0_4(const JsonGraph& document);

}  // namespace exec_graph_toolbox::versions::graph_v0_4_0

namespace exec_graph_toolbox {

#define EXEC_GRAPH_TOOLBOX_V04_READER(T)                        \
  template <>                                                   \
  struct JsonRead<versions::graph_v0_4_0::T> {                  \
    static Result<versions::graph_v0_4_0::T> read(Json& value); \
  };
EXEC_GRAPH_TOOLBOX_V04_READER(NodeMetadata)
EXEC_GRAPH_TOOLBOX_V04_READER(Socket)
EXEC_GRAPH_TOOLBOX_V04_READER(Node)
EXEC_GRAPH_TOOLBOX_V04_READER(JsonGraph)
EXEC_GRAPH_TOOLBOX_V04_READER(UserDefinedSocket)
#undef EXEC_GRAPH_TOOLBOX_V04_READER

}  // namespace exec_graph_toolbox
