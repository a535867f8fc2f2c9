#pragma once
// Hub projects over REST: the records the hub answers with, the requests for a project, a
// graph (in its latest version), a custom node graph and the custom data types, and the
// opening of a whole hub project into a `ProjectInfo`.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "exec_graph_connector/http.hpp"
#include "exec_graph_connector/project.hpp"
#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_connector {

using exec_graph_toolbox::Error;
using exec_graph_toolbox::Json;

// ---- records (read only; object or array form, unknown keys skipped) ----

struct ProjectWrapper3 {
  std::uint64_t active_graph = 0;
};
struct ProjectWrapper2 {
  ProjectWrapper3 project;  // "Project"
};
struct ProjectWrapper1 {
  std::string feedback_token;
  ProjectWrapper2 data;
};
struct GraphHistoryItem {
  std::uint64_t graph_id = 0;
};
struct GraphHistoryItemWrapper {
  GraphHistoryItem graph;  // "Graph"
};
struct GraphHistory {
  std::vector<GraphHistoryItemWrapper> assets;
};
struct GraphWrapper4 {
  Json content;
};
struct GraphWrapper3 {
  GraphWrapper4 data;
};
struct GraphWrapper2 {
  GraphWrapper3 graph;  // "Graph"
};
struct GraphWrapper1 {
  GraphWrapper2 data;
};
struct TypeDefinition {
  std::uint32_t id = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in the object's order
};
struct TypeWrapper2 {
  TypeDefinition data_type;  // "DataType"
};
struct TypeWrapper1 {
  std::vector<TypeWrapper2> assets;
};

// Reads a response body as one record; anything else is "error decoding response body".
Result<ProjectWrapper1> decode_project_body(std::string_view body);
Result<GraphHistory> decode_graph_history_body(std::string_view body);
Result<GraphWrapper1> decode_graph_body(std::string_view body);
Result<TypeWrapper1> decode_types_body(std::string_view body);

// ---- requests ----

struct FetchedGraph {
  std::string id;  // as asked for
  CanonicalGraph document;
};
using FetchResult = std::variant<FetchedGraph, std::vector<CustomDataType>, Error>;

struct HubRequestContext {
  http::SharedHttpClient client;
  std::string base_url;
  std::string token;  // sent as the bearer credential, never logged
};

exec_graph_runner::async::Async<Result<ProjectWrapper1>> fetch_project(HubRequestContext context,
                                                                       std::uint64_t project_id);
// The latest version of a graph (flag clear) or a custom node graph (flag set, its
// metadata naming the node type "custom/<id>").
exec_graph_runner::async::Async<Result<FetchedGraph>> fetch_graph(HubRequestContext context,
                                                                  std::string id, bool custom_node);
exec_graph_runner::async::Async<Result<std::vector<CustomDataType>>> fetch_custom_types(
    HubRequestContext context);

// Opens a hub project: the project record, the main graph, every graph it needs and the
// custom data types they use. Must run on a runtime.
exec_graph_runner::async::Async<Result<ProjectInfo>> open_hub_project(HubReference reference,
                                                                      http::HttpSettings settings);

}  // namespace exec_graph_connector
