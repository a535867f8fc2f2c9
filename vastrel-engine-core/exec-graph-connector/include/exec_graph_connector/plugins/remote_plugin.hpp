#pragma once
// Remote plug-ins: node servers reached by URL whose discovered nodes become node types of
// a registry. Each node type is a `RemoteNodeDef`; building one of its graph nodes gathers
// what the server needs to initialise that node (`RemoteNodeInit`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_connector/duration.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector::plugins {

using exec_graph_runner::BuildContext;
using exec_graph_runner::GraphBuildContext;
using exec_graph_runner::Json;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeSpec;
using exec_graph_runner::PinDataType;
using exec_graph_runner::Registry;
using exec_graph_runner::SharedRegistry;
using exec_graph_toolbox::Result;
using exec_graph_toolbox::Signature;

inline constexpr const char* kPluginsLogTarget = "exec_graph_connector::plugins";

// The options of a discovery reply, seconds as the server sent them.
struct DiscoveryOptions {
  double init_timeout = 0.0;
  double exec_timeout = 0.0;
};

// A plug-in that has completed its discovery.
struct RemotePlugin {
  std::string url;
  std::vector<NodeSpec> nodes;  // in discovery order
  double init_timeout = 0.0;
  double exec_timeout = 0.0;
};

using exec_graph_connector::Duration;

inline constexpr Duration kMaxRemoteTimeout{120, 0};
inline constexpr Duration kZeroRemoteTimeoutReplacement{2, 0};

// The server's time-out made usable: negative and NaN give 0; rounded to the nearest
// nanosecond (ties to even); everything above 120 s (infinity included) is 120 s; exactly 0
// becomes 2 s.
Duration normalize_remote_timeout(double seconds);

// The node definition of one discovered node.
class RemoteNodeDef final : public exec_graph_runner::NodeDefOf<RemoteNodeDef> {
 public:
  RemoteNodeDef(std::string url, std::string node_type, Signature signature, Duration init_timeout,
                Duration exec_timeout)
      : url_(std::move(url)),
        node_type_(std::move(node_type)),
        signature_(std::move(signature)),
        init_timeout_(init_timeout),
        exec_timeout_(exec_timeout) {}

  Signature signature(const Registry&) const override { return signature_; }
  Result<NodeInstance> build(BuildContext& context) const override;

  const std::string& url() const { return url_; }
  const std::string& node_type() const { return node_type_; }
  const Signature& stored_signature() const { return signature_; }
  Duration init_timeout() const { return init_timeout_; }
  Duration exec_timeout() const { return exec_timeout_; }

 private:
  std::string url_;
  std::string node_type_;
  Signature signature_;
  Duration init_timeout_;
  Duration exec_timeout_;
};

// Registers one node type per node of the plug-in, in order, under the write lock held for
// the whole pass. A pin type that does not resolve, a taken identifier or a poisoned lock
// ends the pass with that error; node types registered before it stay.
Result<void> register_plugin_nodes(const RemotePlugin& plugin, const SharedRegistry& registry);

// ---- what a graph node tells the server when its session starts ----

struct RemoteExecPin {
  std::string name;
  std::size_t position = 0;  // among the flow pins of its side
  bool operator==(const RemoteExecPin&) const = default;
};

struct RemoteDataInput {
  std::string name;
  PinDataType type;
  std::string type_name;  // "<unknown>" for a type the registry does not hold
  std::optional<Json> constant;
  bool operator==(const RemoteDataInput&) const = default;
};

struct RemoteDataOutput {
  std::string name;
  PinDataType type;
  std::string type_name;
  bool operator==(const RemoteDataOutput&) const = default;
};

struct RemoteNodeInit {
  std::string node_id;
  std::string node_type;
  std::vector<RemoteExecPin> exec_inputs;
  std::vector<RemoteExecPin> exec_outputs;
  std::vector<RemoteDataInput> data_inputs;
  std::vector<RemoteDataOutput> data_outputs;
  bool operator==(const RemoteNodeInit&) const = default;
};

// Gathers the init data of one graph node; the caller holds `registry` for reading. Fails
// with the serialisation error of a constant input.
Result<RemoteNodeInit> collect_remote_node_init(const RemoteNodeDef& node,
                                                const GraphBuildContext& context,
                                                const Registry& registry);

// The build of a remote graph node: collects the init data under the registry's read lock
// ("registry lock poisoned"), then opens the node's session with the server.
Result<NodeInstance> build_remote_node(const RemoteNodeDef& node, BuildContext& context);

}  // namespace exec_graph_connector::plugins
