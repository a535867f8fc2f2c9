#include "exec_graph_connector/hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "exec_graph_connector/log.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

namespace exec_graph_toolbox {

namespace ec = exec_graph_connector;

template <>
struct JsonRead<ec::ProjectWrapper3> {
  static Result<ec::ProjectWrapper3> read(Json& v) {
    return read_record<ec::ProjectWrapper3>(
        v, "ProjectWrapper3", required_field("active_graph", &ec::ProjectWrapper3::active_graph));
  }
};
template <>
struct JsonRead<ec::ProjectWrapper2> {
  static Result<ec::ProjectWrapper2> read(Json& v) {
    return read_record<ec::ProjectWrapper2>(
        v, "ProjectWrapper2", required_field("Project", &ec::ProjectWrapper2::project));
  }
};
template <>
struct JsonRead<ec::ProjectWrapper1> {
  static Result<ec::ProjectWrapper1> read(Json& v) {
    return read_record<ec::ProjectWrapper1>(
        v, "ProjectWrapper1",
        required_field("feedback_token", &ec::ProjectWrapper1::feedback_token),
        required_field("data", &ec::ProjectWrapper1::data));
  }
};
template <>
struct JsonRead<ec::GraphHistoryItem> {
  static Result<ec::GraphHistoryItem> read(Json& v) {
    return read_record<ec::GraphHistoryItem>(
        v, "GraphHistoryItem", required_field("graph_id", &ec::GraphHistoryItem::graph_id));
  }
};
template <>
struct JsonRead<ec::GraphHistoryItemWrapper> {
  static Result<ec::GraphHistoryItemWrapper> read(Json& v) {
    return read_record<ec::GraphHistoryItemWrapper>(
        v, "GraphHistoryItemWrapper", required_field("Graph", &ec::GraphHistoryItemWrapper::graph));
  }
};
template <>
struct JsonRead<ec::GraphHistory> {
  static Result<ec::GraphHistory> read(Json& v) {
    return read_record<ec::GraphHistory>(v, "GraphHistory",
                                         required_field("assets", &ec::GraphHistory::assets));
  }
};
template <>
struct JsonRead<ec::GraphWrapper4> {
  static Result<ec::GraphWrapper4> read(Json& v) {
    return read_record<ec::GraphWrapper4>(v, "GraphWrapper4",
                                          required_field("content", &ec::GraphWrapper4::content));
  }
};
template <>
struct JsonRead<ec::GraphWrapper3> {
  static Result<ec::GraphWrapper3> read(Json& v) {
    return read_record<ec::GraphWrapper3>(v, "GraphWrapper3",
                                          required_field("data", &ec::GraphWrapper3::data));
  }
};
template <>
struct JsonRead<ec::GraphWrapper2> {
  static Result<ec::GraphWrapper2> read(Json& v) {
    return read_record<ec::GraphWrapper2>(v, "GraphWrapper2",
                                          required_field("Graph", &ec::GraphWrapper2::graph));
  }
};
template <>
struct JsonRead<ec::GraphWrapper1> {
  static Result<ec::GraphWrapper1> read(Json& v) {
    return read_record<ec::GraphWrapper1>(v, "GraphWrapper1",
                                          required_field("data", &ec::GraphWrapper1::data));
  }
};

namespace {
// A JSON object of strings, in its order.
Result<std::vector<std::pair<std::string, std::string>>> read_fields(Json& v) {
  if (!v.is_object()) return fail(json_invalid_type(v, "a map"));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [key, value] : v.items()) {
    if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
    out.emplace_back(key, value.get<std::string>());
  }
  return out;
}
}  // namespace

template <>
struct JsonRead<ec::TypeDefinition> {
  static Result<ec::TypeDefinition> read(Json& v) {
    return read_record<ec::TypeDefinition>(
        v, "TypeDefinition", required_field("id", &ec::TypeDefinition::id),
        required_field("fields", &ec::TypeDefinition::fields, read_fields));
  }
};
template <>
struct JsonRead<ec::TypeWrapper2> {
  static Result<ec::TypeWrapper2> read(Json& v) {
    return read_record<ec::TypeWrapper2>(v, "TypeWrapper2",
                                         required_field("DataType", &ec::TypeWrapper2::data_type));
  }
};
template <>
struct JsonRead<ec::TypeWrapper1> {
  static Result<ec::TypeWrapper1> read(Json& v) {
    return read_record<ec::TypeWrapper1>(v, "TypeWrapper1",
                                         required_field("assets", &ec::TypeWrapper1::assets));
  }
};

}  // namespace exec_graph_toolbox

namespace exec_graph_connector {

namespace async = exec_graph_runner::async;
namespace tb = exec_graph_toolbox;
using tb::fail;

namespace {

constexpr std::string_view kHttpTarget = "exec_graph_connector::http";

template <class T>
Result<T> decode_body(std::string_view body) {
  Result<T> record = tb::from_json_text<T>(body);
  if (!record) {
    if (log_enabled(spdlog::level::debug)) {
      log_to(kHttpTarget, spdlog::level::debug,
             "response body not decodable: " + record.error().message);
    }
    return fail("error decoding response body");
  }
  return record;
}

// Sends a GET for base + path and decodes its body as T.
template <class T>
async::Async<Result<T>> get_record(const HubRequestContext& context, std::string path) {
  Result<http::HttpRequest> request =
      http::build_get_request(context.base_url + path, context.token);
  if (!request) co_return fail(std::move(request.error()));
  // Awaited calls are named first: g++ 12 mishandles class temporaries inside co_await.
  auto sending = http::send_hub_request(context.client, std::move(*request));
  Result<http::HttpResponse> response = co_await sending;
  if (!response) co_return fail(std::move(response.error()));
  co_return decode_body<T>(response->body);
}

// Only identifiers become part of a request path.
Result<void> check_graph_id(const std::string& id) {
  if (!tb::validate_identifier(id)) return fail(fmt::format("invalid graph id `{}`", id));
  return {};
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

Result<ProjectWrapper1> decode_project_body(std::string_view body) {
  return decode_body<ProjectWrapper1>(body);
}
Result<GraphHistory> decode_graph_history_body(std::string_view body) {
  return decode_body<GraphHistory>(body);
}
Result<GraphWrapper1> decode_graph_body(std::string_view body) {
  return decode_body<GraphWrapper1>(body);
}
Result<TypeWrapper1> decode_types_body(std::string_view body) {
  return decode_body<TypeWrapper1>(body);
}

async::Async<Result<ProjectWrapper1>> fetch_project(HubRequestContext context,
                                                    std::uint64_t project_id) {
  auto getting = get_record<ProjectWrapper1>(context, fmt::format("/api/projects/{}", project_id));
  co_return co_await getting;
}

async::Async<Result<FetchedGraph>> fetch_graph(HubRequestContext context, std::string id,
                                               bool custom_node) {
  if (auto valid = check_graph_id(id); !valid) co_return fail(std::move(valid.error()));
  std::string version = id;
  if (!custom_node) {
    auto getting = get_record<GraphHistory>(context, "/api/graphs/history/" + id);
    Result<GraphHistory> history = co_await getting;
    if (!history) co_return fail(std::move(history.error()));
    if (!history->assets.empty()) {
      std::uint64_t latest = 0;
      for (const auto& item : history->assets) latest = std::max(latest, item.graph.graph_id);
      version = std::to_string(latest);
    }
  }
  const std::string path = (custom_node ? "/api/nodes/" : "/api/graphs/") + version;
  auto getting = get_record<GraphWrapper1>(context, path);
  Result<GraphWrapper1> wrapper = co_await getting;
  if (!wrapper) co_return fail(std::move(wrapper.error()));
  Json& content = wrapper->data.graph.data.content;
  if (!content.is_object()) co_return fail("invalid graph, expected object");
  if (custom_node) {
    Json metadata = Json::object();
    metadata["type"] = "custom/" + id;
    metadata["category"] = "Unsorted";
    metadata["label"] = "Custom Node";
    metadata["helpText"] = "";
    content["metadata"] = std::move(metadata);  // replaced in place when present
  }
  Result<CanonicalGraph> document = tb::load_graph_json(content.dump());
  if (!document) co_return fail(std::move(document.error()));
  co_return FetchedGraph{std::move(id), std::move(*document)};
}

async::Async<Result<std::vector<CustomDataType>>> fetch_custom_types(HubRequestContext context) {
  auto getting = get_record<TypeWrapper1>(context, "/api/types/data/custom");
  Result<TypeWrapper1> types = co_await getting;
  if (!types) co_return fail(std::move(types.error()));
  std::vector<CustomDataType> out;
  for (auto& item : types->assets) {
    TypeDefinition& def = item.data_type;
    out.push_back(CustomDataType{def.id, fmt::format("type{}", def.id), std::move(def.fields)});
  }
  co_return out;
}

namespace {

async::Async<FetchResult> graph_task(HubRequestContext context, std::string id, bool custom) {
  auto fetching = fetch_graph(std::move(context), std::move(id), custom);
  Result<FetchedGraph> graph = co_await fetching;
  if (!graph) co_return FetchResult(std::move(graph.error()));
  co_return FetchResult(std::move(*graph));
}

async::Async<FetchResult> types_task(HubRequestContext context) {
  auto fetching = fetch_custom_types(std::move(context));
  auto types = co_await fetching;
  if (!types) co_return FetchResult(std::move(types.error()));
  co_return FetchResult(std::move(*types));
}

}  // namespace

async::Async<Result<ProjectInfo>> open_hub_project(HubReference reference,
                                                   http::HttpSettings settings) {
  Result<http::SharedHttpClient> client = http::new_hub_http_client(settings);
  if (!client) co_return fail(client.error().message);
  std::optional<std::uint64_t> project_id = parse_u64(reference.project_id);
  if (!project_id) co_return fail("invalid project id");
  HubRequestContext context{*client, reference.base_url, reference.token};
  auto fetching = fetch_project(context, *project_id);
  Result<ProjectWrapper1> record = co_await fetching;
  if (!record) co_return fail(record.error().message);

  ProjectInfo project;
  project.main_graph_id = reference.graph_override
                              ? *reference.graph_override
                              : std::to_string(record->data.project.active_graph);
  project.hub = HubAccess{reference.base_url, record->feedback_token};
  project.project_id = *project_id;

  const async::Handle runtime = async::Handle::current();
  async::TaskSet<FetchResult> outstanding;
  std::set<std::string> requested{project.main_graph_id};
  std::set<std::uint32_t> type_numbers;
  bool types_requested = false;
  std::vector<CustomDataType> fetched_types;
  outstanding.spawn_on(runtime, graph_task(context, project.main_graph_id, false));
  while (!outstanding.empty()) {
    std::optional<async::JoinResult<FetchResult>> next = co_await outstanding.join_next();
    if (!next) break;
    if (!*next) co_return fail(next->error().message);
    FetchResult& result = **next;
    if (auto* error = std::get_if<Error>(&result)) co_return fail(std::move(*error));
    if (auto* types = std::get_if<std::vector<CustomDataType>>(&result)) {
      fetched_types = std::move(*types);
      continue;
    }
    auto& graph = std::get<FetchedGraph>(result);
    GraphReferences refs = collect_agent_task_refs(graph.document);
    for (std::uint32_t number : refs.custom_types) {
      type_numbers.insert(number);
      if (!types_requested) {
        types_requested = true;
        outstanding.spawn_on(runtime, types_task(context));
      }
    }
    for (const std::string& id : refs.custom_nodes) {
      if (requested.insert(id).second) outstanding.spawn_on(runtime, graph_task(context, id, true));
    }
    for (const auto* list : {&refs.agents, &refs.tasks}) {
      for (const std::string& id : *list) {
        if (requested.insert(id).second) {
          outstanding.spawn_on(runtime, graph_task(context, id, false));
        }
      }
    }
    project.graphs.insert_or_assign(std::move(graph.id), std::move(graph.document));
  }
  for (CustomDataType& def : fetched_types) {
    if (type_numbers.contains(def.number)) {
      project.custom_types.insert_or_assign(def.number, std::move(def));
    }
  }
  co_return project;
}

}  // namespace exec_graph_connector
