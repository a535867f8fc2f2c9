#include "exec_graph_connector/ros2/node.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "fmt/format.h"

namespace exec_graph_connector::ros2 {

using exec_graph_toolbox::fail;

std::string Ros2Node::fully_qualified_name() const {
  if (namespace_name.ends_with('/')) return namespace_name + name;
  return namespace_name + "/" + name;
}

std::string debug_ros2_node(Ros2Node& node) {
  std::lock_guard lock(node.mu);
  return fmt::format("Ros2Node(\"{}\")", node.fully_qualified_name());
}

namespace {

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the UTF-8 sequence starting with `lead` (1 for stray continuation bytes).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// ROS 2's rule for a node name: letters, digits and "_", not starting with a digit.
std::optional<std::string> node_name_error(std::string_view name) {
  if (name.empty()) return "node name must not be empty";
  if (ascii_digit(name.front())) return "node name must not start with a number";
  for (char c : name) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '_') {
      return "node name must not contain characters other than alphanumerics or '_'";
    }
  }
  return std::nullopt;
}

}  // namespace

std::string sanitize_ros2_name_part(std::string_view text) {
  std::string out;
  bool first_numeric = false;
  bool first_letter = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      const char c = text[i];
      const bool keep = ascii_alpha(c) || ascii_digit(c);
      if (out.empty()) {
        first_numeric = keep && ascii_digit(c);
        first_letter = keep && ascii_alpha(c);
      }
      out.push_back(keep ? c : '_');
      ++i;
      continue;
    }
    // Characters beyond ASCII are kept whole, as letters; the node name check refuses
    // them later where ROS 2 does not allow them.
    const std::size_t length = std::min(utf8_length(lead), text.size() - i);
    if (out.empty()) first_letter = true;
    out.append(text.substr(i, length));
    i += length;
  }
  if (out.empty()) return "unnamed";
  if (first_numeric) {
    out.insert(0, "n");
    first_letter = true;
  }
  if (!first_letter) out.insert(0, "u");
  return out;
}

Result<std::uint32_t> ros2_domain_id() {
  const char* text = std::getenv("ROS_DOMAIN_ID");
  if (text == nullptr || *text == '\0') return 0u;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 232) {
    return fail(fmt::format("invalid ROS_DOMAIN_ID `{}`: expected a number from 0 to 232", text));
  }
  return static_cast<std::uint32_t>(value);
}

Result<Ros2NodeHandle> create_ros2_node(std::string_view agent_text, std::string_view node_name) {
  Result<std::uint32_t> domain = ros2_domain_id();
  if (!domain) return std::unexpected(std::move(domain.error()));
  const std::string agent = sanitize_ros2_name_part(agent_text);
  const std::string name = sanitize_ros2_name_part(node_name);
  std::optional<std::string> refused = node_name_error(name);
  if (!refused) refused = node_name_error(agent);
  if (refused) {
    return fail(fmt::format("invalid ROS2 node name `{}/{}`: {}", agent, name, *refused));
  }
  auto node = std::make_shared<Ros2Node>();
  node->namespace_name = "/" + agent;
  node->name = name;
  Result<std::shared_ptr<dds::Participant>> participant =
      dds::Participant::create(*domain, node->fully_qualified_name());
  if (!participant) {
    return fail("failed to create ROS2 node: " + participant.error().message);
  }
  // What ROS 2 tools list as nodes comes from this announcement, not from DDS discovery.
  if (Result<void> announced = (*participant)->announce_ros_node(node->namespace_name, node->name);
      !announced) {
    return fail("failed to create ROS2 node: " + announced.error().message);
  }
  node->participant = std::move(*participant);
  return node;
}

namespace {

// The node's background work runs on the DDS stack's own threads; the task keeps the
// node's place on the executor and ends only when the executor drops it.
AgentTaskFuture ros2_node_spin_task(Ros2NodeHandle node) {
  return async::poll_fn([node = std::move(node)](async::Context&) -> async::Poll<Result<void>> {
    return async::Pending;
  });
}

std::string agent_text_of(const exec_graph_runner::ResourceSet& resources) {
  if (auto agent = resources.read_typed<ConnectorResource>(ConnectorResource::kResourceKey)) {
    if ((*agent)->connector) return std::to_string((*agent)->agent_id);
  }
  return "unknown";
}

}  // namespace

Result<Ros2NodeHandle> agent_ros2_node(BuildContext& context) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail(nodes::kTasksNotAvailable);
  // Slot index and generation as the executor's tables key them, the generation's lowest
  // bit set.
  const std::uint64_t key = entry_node_key(graph->channel_key);
  exec_graph_runner::ResourceSet resources = graph->resources;
  // Held from the lookup to the insertion, so one key never gets two nodes.
  auto table =
      resources.get_or_insert_typed<Ros2Nodes>(Ros2Nodes::kResourceKey, [] { return Ros2Nodes{}; });
  if (auto found = table->nodes.find(key); found != table->nodes.end()) return found->second;
  // Checked first so that a graph outside an agent never opens a participant.
  if (Result<void> tasks = nodes::require_executor_tasks(resources, graph->channel_key); !tasks) {
    return std::unexpected(std::move(tasks.error()));
  }
  Result<Ros2NodeHandle> node =
      create_ros2_node(agent_text_of(resources), fmt::format("p{}", ::getpid()));
  if (!node) return node;
  Result<void> added =
      nodes::add_executor_task(resources, graph->channel_key, ros2_node_spin_task(*node));
  if (!added) return std::unexpected(std::move(added.error()));
  table->nodes.emplace(key, *node);
  return node;
}

Result<std::string> resolve_ros2_name(const Ros2Node& node, std::string_view name) {
  std::string expanded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '{') {
      expanded.push_back(name[i]);
      continue;
    }
    const std::size_t close = name.find('}', i);
    const std::string_view key = name.substr(i + 1, close - i - 1);
    if (key == "node") {
      expanded += node.name;
    } else if (key == "ns" || key == "namespace") {
      expanded += node.namespace_name == "/" ? "" : node.namespace_name.substr(1);
    } else {
      return fail(fmt::format("unknown substitution: {{{}}}", key));
    }
    i = close;
  }
  std::string resolved;
  if (expanded.starts_with('/')) {
    resolved = expanded;
  } else if (expanded.starts_with('~')) {
    resolved = node.fully_qualified_name() + expanded.substr(1);
  } else if (node.namespace_name.ends_with('/')) {
    resolved = node.namespace_name + expanded;
  } else {
    resolved = node.namespace_name + "/" + expanded;
  }
  // What a substitution brought in must follow the rules too.
  Result<std::string> checked = parse_ros2_name(resolved);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return resolved;
}

Result<EndpointSite> open_endpoint(BuildContext& context, std::string_view kind,
                                   const std::string& name) {
  Result<Ros2NodeHandle> node = agent_ros2_node(context);
  if (!node) return std::unexpected(std::move(node.error()));
  EndpointSite site{*node, std::unique_lock((*node)->mu), {}};
  Result<std::string> parsed = parse_ros2_endpoint_name(kind, name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Result<std::string> resolved = resolve_ros2_name(*site.node, *parsed);
  if (!resolved) {
    return fail(fmt::format("invalid ROS2 {} name `{}`: {}", kind, name, resolved.error().message));
  }
  site.qualified_name = std::move(*resolved);
  return site;
}

Result<std::string> topic_type_name(BuildContext& context, Result<PinDataType> message) {
  if (!message) return std::unexpected(std::move(message.error()));
  Result<std::string> ros_type = ros2_type_name_of(context.registry(), *message);
  if (!ros_type) return std::unexpected(std::move(ros_type.error()));
  Result<Ros2TypeName> type_name = parse_ros2_message_type_name(*ros_type);
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  if (Result<void> checked = check_ros2_type_name(*type_name, "msg"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return dds::ros_message_type_name(type_name->package, type_name->name);
}

}  // namespace exec_graph_connector::ros2
