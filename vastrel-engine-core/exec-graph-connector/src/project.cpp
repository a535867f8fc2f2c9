#include "exec_graph_connector/project.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>

#include "exec_graph_connector/log.hpp"
#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

namespace exec_graph_connector {

namespace tb = exec_graph_toolbox;
namespace fs = std::filesystem;
using tb::fail;

namespace {

constexpr std::string_view kLocalTarget = "exec_graph_connector::local";

bool is_u64_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return false;
    }
  }
  return true;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Characters an RFC 3986 URI may hold outside of percent escapes.
bool is_uri_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_identifier(std::string_view text) { return tb::validate_identifier(text).has_value(); }

// "type<N>" with an optional "+" before the digits, N fitting 32 bits.
std::optional<std::uint32_t> custom_type_number(std::string_view name) {
  if (!name.starts_with("type")) return std::nullopt;
  std::string_view digits = name.substr(4);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

const tb::TypeRefData* data_type(const tb::CanonicalSocket& socket) {
  return std::get_if<tb::TypeRefData>(&socket.type);
}

template <class T>
void push_once(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::string kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The whole text of a graph file. Opened without blocking (a named pipe would hold the
// caller until someone writes to it) and read only when it is a regular file within the
// budget, so that neither a pipe, a device nor a huge file takes the loader's memory or time.
Result<std::string> read_graph_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::generic_category().message(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closing{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(std::generic_category().message(errno));
  if (!S_ISREG(info.st_mode)) {
    return fail(fmt::format("{} is {}, not a graph file", file.string(), kind_of_file(info.st_mode)));
  }
  auto over_budget = [&](std::uint64_t size) {
    return fail(fmt::format("{} is {} bytes, more than the graph file budget of {} bytes ({} MiB)",
                            file.string(), size, kGraphFileBudget, kGraphFileBudget >> 20));
  };
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kGraphFileBudget) return over_budget(size);
  std::string text(size, '\0');
  std::size_t filled = 0;
  // A file that grows while it is read is still held to the budget.
  for (;;) {
    if (filled == text.size()) {
      if (text.size() > kGraphFileBudget) return over_budget(text.size());
      text.resize(std::min<std::uint64_t>(text.size() + 65536, kGraphFileBudget + 1));
    }
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::generic_category().message(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return text;
}

}  // namespace

Result<ProjectReference> parse_project_uri(std::string_view reference) {
  const std::size_t hash = reference.find('#');
  std::string_view address = reference.substr(0, hash);
  std::optional<std::string> graph_override;
  if (hash != std::string_view::npos && hash + 1 < reference.size()) {
    graph_override = std::string(reference.substr(hash + 1));
  }
  const LocalReference local{std::string(reference)};

  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(address.front())) == 0 ||
      !std::all_of(address.begin(), address.begin() + colon, is_scheme_char) ||
      !std::all_of(address.begin(), address.end(), is_uri_char)) {
    return local;
  }
  std::string scheme(address.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return local;

  std::string_view rest = address.substr(colon + 1);
  std::string_view authority;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string_view path = rest.substr(0, rest.find('?'));
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() != 3 || segments[0] != "projects" || !is_u64_text(segments[1])) {
    return fail("invalid uri");
  }
  if (graph_override && !is_identifier(*graph_override)) {
    // The identifier ends up in request paths; nothing else may pass.
    return fail(fmt::format("invalid graph id `{}`", *graph_override));
  }
  std::string base_url = scheme + "://" + std::string(authority) + "/";
  while (base_url.ends_with('/')) base_url.pop_back();
  return HubReference{std::move(base_url), std::string(segments[1]), std::string(segments[2]),
                      std::move(graph_override)};
}

GraphReferences collect_agent_task_refs(const CanonicalGraph& graph) {
  GraphReferences refs;
  bool has_agent_pin = false;
  bool has_task_pin = false;
  for (auto [key, node] : tb::node_slots_iter(graph)) {
    for (const auto* pins : {&node.inputs, &node.outputs}) {
      for (const tb::CanonicalSocket& pin : *pins) {
        const tb::TypeRefData* type = data_type(pin);
        if (type == nullptr) continue;
        if (auto number = custom_type_number(type->name)) push_once(refs.custom_types, *number);
        has_agent_pin = has_agent_pin || type->name == "agent";
        has_task_pin = has_task_pin || type->name == "task";
      }
    }
    if (node.type.starts_with("custom/")) {
      std::string id = node.type.substr(7);
      if (is_identifier(id)) push_once(refs.custom_nodes, std::move(id));
    }
  }
  auto constant_text = [](const tb::CanonicalSocket& pin) -> std::optional<std::string> {
    if (!pin.value || !pin.value->is_string()) return std::nullopt;
    std::string text = pin.value->get<std::string>();
    if (!is_identifier(text)) return std::nullopt;
    return text;
  };
  for (auto [key, node] : tb::node_slots_iter(graph)) {
    for (const tb::CanonicalSocket& pin : node.inputs) {
      const tb::TypeRefData* type = data_type(pin);
      if (type == nullptr) continue;
      if (has_agent_pin && type->name == "agent") {
        if (auto id = constant_text(pin)) push_once(refs.agents, std::move(*id));
      }
      if (has_task_pin && type->name == "task" && node.type == "flow/task") {
        if (auto id = constant_text(pin)) push_once(refs.tasks, std::move(*id));
      }
    }
  }
  std::sort(refs.agents.begin(), refs.agents.end());
  return refs;
}

Result<std::pair<std::string, CanonicalGraph>> read_local_project(const std::string& folder,
                                                                  const std::string& id) {
  const fs::path file = fs::path(folder.empty() ? "." : folder) / (id + ".json");
  log_to(kLocalTarget, spdlog::level::info, "-> " + file.string());
  // The message names the file: a project's graphs are found by name in its folder, and a
  // bare "No such file or directory" does not say which one is missing.
  // Not logged here: the project's failure is logged once by whoever opened it.
  auto fetch_failed = [&](const std::string& text) {
    return fail(fmt::format("cannot read graph `{}` from {}: {}", id, file.string(), text));
  };
  // Only files inside the project folder, once links are resolved.
  std::error_code ec;
  const fs::path real_folder = fs::canonical(file.parent_path(), ec);
  if (ec) return fetch_failed(ec.message());
  const fs::path real_file = fs::canonical(file, ec);
  if (ec) return fetch_failed(ec.message());
  if (real_file.parent_path() != real_folder) {
    return fetch_failed(fmt::format("graph file `{}` is outside the project folder", id));
  }
  Result<std::string> text = read_graph_file(real_file);
  if (!text) return fetch_failed(text.error().message);
  Result<CanonicalGraph> graph = tb::load_graph_json(*text);
  if (!graph) {
    graph.error().message =
        fmt::format("cannot parse graph `{}` from {}: {}", id, file.string(), graph.error().message);
    return std::unexpected(std::move(graph.error()));
  }
  return std::pair{id, std::move(*graph)};
}

Result<ProjectInfo> open_local_project(const std::string& path_text) {
  const fs::path path(path_text);
  if (path.extension().string() != ".json")
    return fail(fmt::format(
        "invalid extension: a local project is opened by its main graph, a `.json` graph file "
        "(<folder>/<graph>.json); got {}",
        path_text));
  const std::string stem = path.stem().string();
  if (stem.empty()) return fail(fmt::format("invalid path: no graph name in {}", path_text));
  std::string folder = path.parent_path().string();
  if (folder.empty()) folder = ".";

  ProjectInfo project;
  project.main_graph_id = stem;
  std::set<std::string> requested{stem};
  // Each graph to read, and whether only agents need it: a vehicle's graph that cannot be read
  // fails that vehicle's agent, not the whole project.
  std::vector<std::pair<std::string, bool>> outstanding{{stem, false}};
  while (!outstanding.empty()) {
    auto [id, for_agents] = std::move(outstanding.back());
    outstanding.pop_back();
    auto read = read_local_project(folder, id);
    if (!read && for_agents) {
      project.unreadable_agent_graphs.insert_or_assign(id, std::move(read.error()));
      continue;
    }
    if (!read) return std::unexpected(std::move(read.error()));
    GraphReferences refs = collect_agent_task_refs(read->second);
    for (const auto* list : {&refs.custom_nodes, &refs.agents, &refs.tasks}) {
      for (const std::string& next : *list) {
        if (requested.insert(next).second)
          outstanding.emplace_back(next, for_agents || list == &refs.agents);
      }
    }
    project.graphs.insert_or_assign(std::move(read->first), std::move(read->second));
  }
  return project;
}

namespace {

enum class GraphRole : std::uint8_t { Main, CustomNode, Task };

// Definitions this process registered into each registry, so that the agents of one project
// may all register the same ones.
struct RegisteredDefinitions {
  std::mutex mu;
  std::map<std::pair<const void*, std::string>, CustomDataType> types;
  std::map<std::pair<const void*, std::string>, tb::graph_v6::JsonGraph> macros;
};
RegisteredDefinitions& registered() {
  static RegisteredDefinitions definitions;
  return definitions;
}

Result<void> register_custom_types(const std::vector<const CustomDataType*>& definitions,
                                   const exec_graph_runner::SharedRegistry& shared) {
  if (definitions.empty()) return {};
  auto guard = shared.write();
  if (!guard) return std::unexpected(std::move(guard.error()));
  exec_graph_runner::Registry& registry = **guard;
  const void* identity = &registry;
  std::vector<const CustomDataType*> fresh;
  {
    std::lock_guard lock(registered().mu);
    for (const CustomDataType* def : definitions) {
      auto known = registered().types.find({identity, def->name});
      if (known != registered().types.end() && known->second == *def &&
          registry.get_type_id(def->name)) {
        continue;  // the same definition, registered by an earlier agent
      }
      fresh.push_back(def);
    }
  }
  for (const CustomDataType* def : fresh) {
    auto id = registry.allocate_type_id(def->name);
    if (!id) return std::unexpected(std::move(id.error()));
  }
  for (const CustomDataType* def : fresh) {
    std::vector<exec_graph_runner::StructField> fields;
    for (const auto& [name, type_name] : def->fields) {
      auto type = registry.get_type_id(type_name);
      if (!type) {
        return fail(fmt::format("unknown type: {} (referenced in {})", type_name, def->name));
      }
      fields.emplace_back(name, *type);
    }
    auto own = registry.get_type_id(def->name);
    auto done = registry.register_struct_type(own, def->name, "", std::move(fields),
                                              exec_graph_runner::DataTypeCategory::Custom);
    if (!done) return std::unexpected(std::move(done.error()));
    std::lock_guard lock(registered().mu);
    registered().types.insert_or_assign({identity, def->name}, *def);
  }
  return {};
}

Result<void> register_custom_node(const CanonicalGraph& graph,
                                  const exec_graph_runner::SharedRegistry& shared) {
  auto guard = shared.write();
  if (!guard) return std::unexpected(std::move(guard.error()));
  exec_graph_runner::Registry& registry = **guard;
  const std::string name = graph.document.metadata ? graph.document.metadata->type : "";
  const void* identity = &registry;
  {
    std::lock_guard lock(registered().mu);
    auto known = registered().macros.find({identity, name});
    if (known != registered().macros.end() && known->second == graph.document &&
        registry.get_macro(name) != nullptr) {
      return {};
    }
  }
  if (auto done = registry.register_macro(graph); !done) return done;
  std::lock_guard lock(registered().mu);
  registered().macros.insert_or_assign({identity, name}, graph.document);
  return {};
}

// The graphs of one cycle among entries that all still wait, as "a -> b -> a": from the first
// entry, each step follows the first graph the current one waits for (every such graph still
// has an entry of its own), until a graph comes round again.
std::string cycle_text(
    const std::map<std::pair<GraphRole, std::string>, std::set<std::string>>& waiting) {
  auto needs_of = [&](const std::string& id) -> const std::set<std::string>* {
    for (const auto& [key, needs] : waiting)
      if (key.second == id && !needs.empty()) return &needs;
    return nullptr;
  };
  std::vector<std::string> path{waiting.begin()->first.second};
  for (;;) {
    const std::set<std::string>* needs = needs_of(path.back());
    if (needs == nullptr) break;  // not reached while every entry waits
    const std::string& next = *needs->begin();
    auto seen = std::find(path.begin(), path.end(), next);
    if (seen != path.end()) {
      path.erase(path.begin(), seen);
      path.push_back(next);
      break;
    }
    path.push_back(next);
  }
  std::string text;
  for (const std::string& id : path) text += (text.empty() ? "" : " -> ") + id;
  return text;
}

}  // namespace

Result<ProjectGraphs> load_project_graphs(const ProjectInfo& project,
                                          const exec_graph_runner::SharedRegistry& registry,
                                          const std::string& main_graph_id) {
  // Discovery.
  std::map<std::pair<GraphRole, std::string>, std::set<std::string>> waiting;
  std::vector<std::uint32_t> type_numbers;
  std::vector<std::pair<GraphRole, std::string>> stack{{GraphRole::Main, main_graph_id}};
  while (!stack.empty()) {
    auto entry = std::move(stack.back());
    stack.pop_back();
    if (waiting.contains(entry)) continue;
    auto& needs = waiting[entry];
    auto found = project.graphs.find(entry.second);
    if (found == project.graphs.end()) {
      auto unreadable = project.unreadable_agent_graphs.find(entry.second);
      if (unreadable != project.unreadable_agent_graphs.end())
        return std::unexpected(unreadable->second);
      return fail("graph not found: " + entry.second);
    }
    GraphReferences refs = collect_agent_task_refs(found->second);
    for (std::uint32_t number : refs.custom_types) push_once(type_numbers, number);
    for (const std::string& id : refs.custom_nodes) {
      needs.insert(id);
      stack.emplace_back(GraphRole::CustomNode, id);
    }
    for (const std::string& id : refs.tasks) {
      needs.insert(id);
      stack.emplace_back(GraphRole::Task, id);
    }
  }
  // Ordering: every graph after the graphs it uses.
  std::optional<CanonicalGraph> main_graph;
  std::vector<const CanonicalGraph*> custom_nodes;
  std::map<std::string, CanonicalGraph> task_graphs;
  while (!waiting.empty()) {
    auto ready = std::find_if(waiting.begin(), waiting.end(),
                              [](const auto& entry) { return entry.second.empty(); });
    if (ready == waiting.end()) {
      return fail("circular dependency detected: " + cycle_text(waiting));
    }
    const auto [role, id] = ready->first;
    const CanonicalGraph& document = project.graphs.at(id);
    switch (role) {
      case GraphRole::Main:
        main_graph = document;
        break;
      case GraphRole::CustomNode:
        custom_nodes.push_back(&document);
        break;
      case GraphRole::Task:
        task_graphs.insert_or_assign(id, document);
        break;
    }
    waiting.erase(ready);
    for (auto& [key, needs] : waiting) needs.erase(id);
  }
  if (!main_graph) return fail("main graph not found");
  // Custom data types the graphs use, then custom nodes in dependency order.
  std::vector<const CustomDataType*> definitions;
  for (std::uint32_t number : type_numbers) {
    if (auto found = project.custom_types.find(number); found != project.custom_types.end()) {
      definitions.push_back(&found->second);
    }
  }
  if (auto done = register_custom_types(definitions, registry); !done) {
    return std::unexpected(std::move(done.error()));
  }
  for (const CanonicalGraph* graph : custom_nodes) {
    if (auto done = register_custom_node(*graph, registry); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return ProjectGraphs{std::move(*main_graph), std::move(task_graphs)};
}

}  // namespace exec_graph_connector
