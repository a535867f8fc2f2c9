#pragma once
// Projects: the reference a host connects with, the opened project (every graph document
// the main graph needs), the local-folder reader, and the per-agent loading that orders a
// project's graphs and registers its custom data types and custom node graphs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_toolbox/canonical_graph.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector {

using exec_graph_toolbox::CanonicalGraph;
using exec_graph_toolbox::Result;

// A parsed project reference.
struct HubReference {
  std::string base_url;    // scheme and authority, no trailing "/"
  std::string project_id;  // as written (digits, optional leading "+")
  std::string token;
  std::optional<std::string> graph_override;
};
struct LocalReference {
  std::string path;  // the whole reference text
};
using ProjectReference = std::variant<HubReference, LocalReference>;

// An http(s) address "…/projects/<number>/<token>[#graph]" is a hub project (anything else
// of that scheme fails with "invalid uri"); every other text is a local path. A graph
// override must be an identifier ("invalid graph id `<text>`").
Result<ProjectReference> parse_project_uri(std::string_view reference);

// The hub's definition of a custom structure data type.
struct CustomDataType {
  std::uint32_t number = 0;
  std::string name;                                         // "type<number>"
  std::vector<std::pair<std::string, std::string>> fields;  // name, type name
  bool operator==(const CustomDataType&) const = default;
};

struct HubAccess {
  std::string base_url;
  std::string token;  // live-link token, may be empty
};

// An opened project, owned by its connector.
struct ProjectInfo {
  std::optional<HubAccess> hub;
  std::string main_graph_id;
  std::map<std::string, CanonicalGraph> graphs;
  std::map<std::uint32_t, CustomDataType> custom_types;
  std::uint64_t project_id = 0;
  // Graphs needed only by agents that could not be read, with why: the agent that runs one
  // fails to build, and the project still opens.
  std::map<std::string, exec_graph_toolbox::Error> unreadable_agent_graphs;
};

// What a graph references outside itself, each identifier once, in node order.
struct GraphReferences {
  std::vector<std::uint32_t> custom_types;
  std::vector<std::string> custom_nodes;
  std::vector<std::string> agents;  // sorted
  std::vector<std::string> tasks;
};
GraphReferences collect_agent_task_refs(const CanonicalGraph& graph);

// Largest graph file a local project reads: drawn graphs are a few megabytes at most, and
// parsing one takes several times its size in memory.
inline constexpr std::uint64_t kGraphFileBudget = std::uint64_t{32} << 20;

// Reads "<folder>/<id>.json" and migrates it. The file must lie inside the folder once
// links are resolved ("graph file `<id>` is outside the project folder") and be a regular
// file of at most `kGraphFileBudget` bytes (pipes and devices are refused without waiting on
// them); a read failure gives the system's text, a parse failure the reader's error. Blocking.
Result<std::pair<std::string, CanonicalGraph>> read_local_project(const std::string& folder,
                                                                  const std::string& id);

// Opens a local project from the path of its main graph file: that file and every graph it
// needs, transitively, from the same folder ("invalid extension", "invalid path"). Blocking.
Result<ProjectInfo> open_local_project(const std::string& path);

// One agent's graphs of a project.
struct ProjectGraphs {
  CanonicalGraph main_graph;
  std::map<std::string, CanonicalGraph> task_graphs;
};

// Finds and orders the graphs the main graph depends on ("graph not found: <id>",
// "circular dependency detected: " and the graphs of the cycle, "main graph not found"), registers the referenced custom
// data types and custom node graphs into `registry` (an identical definition already
// registered there is accepted), and gives the main graph and the task graphs.
Result<ProjectGraphs> load_project_graphs(const ProjectInfo& project,
                                          const exec_graph_runner::SharedRegistry& registry,
                                          const std::string& main_graph_id);

}  // namespace exec_graph_connector
