// The registry description: building, merging and the JSON text graph editors read.

#include "exec_graph_runner/graph/registry_description_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;
namespace spec = exec_graph_toolbox::versions::node_spec_v0_6_0;

std::vector<std::pair<std::string, ColorSet>> default_color_sets() {
  return {
      {"red", {"#f56565", "#ed64a6", "#ffffff"}},   {"green", {"#48bb78", "#38a169", "#ffffff"}},
      {"lime", {"#68d391", "#4fd1c5", "#ffffff"}},  {"purple", {"#805ad5", "#667eea", "#ffffff"}},
      {"blue", {"#4299e1", "#63b3ed", "#ffffff"}},  {"gray", {"#718096", "#a0aec0", "#ffffff"}},
      {"white", {"#ffffff", "#ffffff", "#2d3748"}},
  };
}

namespace {

std::string_view category_description(std::string_view full_path) {
  if (full_path == "Graph") return "Entry and exit nodes for this graph.";
  if (full_path == "Graph::Events") {
    return "Event nodes start execution in response to something happening.";
  }
  if (full_path == "Graph::Function") return "Entry and exit nodes for this function.";
  if (full_path == "Graph::Macro") return "Entry and exit nodes for this macro.";
  if (full_path == "Utilities") {
    return "Utility nodes for dealing with arrays, strings, flow control, etc.";
  }
  return "";
}

}  // namespace

void insert_category_path(std::vector<CategoryEntry>& tree, std::string_view category) {
  std::vector<CategoryEntry>* level = &tree;
  std::string full_path;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = category.find('/', start);
    std::string_view segment = category.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!full_path.empty() || start != 0) full_path += "::";
    full_path += segment;
    auto it = std::find_if(level->begin(), level->end(),
                           [&](const CategoryEntry& e) { return e.name == segment; });
    if (it == level->end()) {
      level->push_back(
          CategoryEntry{std::string(segment), std::string(category_description(full_path)), {}});
      it = level->end() - 1;
    }
    level = &it->children;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

void sort_category_tree(std::vector<CategoryEntry>& tree) {
  std::stable_sort(tree.begin(), tree.end(),
                   [](const CategoryEntry& a, const CategoryEntry& b) { return a.name < b.name; });
  for (CategoryEntry& entry : tree) sort_category_tree(entry.children);
}

Result<RegistryInfo> RegistryInfo::from_registry(const SharedRegistry& registry,
                                                 std::optional<std::string> name) {
  auto guard = registry.read();
  if (!guard) return tb::fail(kRegistryLockPoisoned);
  return from_registry_locked(guard->get(), std::move(name));
}

Result<RegistryInfo> RegistryInfo::from_registry_locked(const Registry& registry,
                                                        std::optional<std::string> name) {
  std::vector<std::string> agents;
  if (name) agents.push_back(*name);
  RegistryInfo info;

  std::vector<std::string> type_names;
  for (const auto& [id, docs] : registry.all_data_type_docs()) type_names.push_back(docs.name);
  std::sort(type_names.begin(), type_names.end());
  for (const std::string& type : type_names) {
    Result<DataTypeSpec> docs = registry.data_type_docs(type, agents);
    if (!docs) return std::unexpected(std::move(docs.error()));
    info.types.push_back(std::move(*docs));
  }

  std::vector<std::string> ids;
  for (std::string_view id : registry.node_type_ids()) ids.emplace_back(id);
  std::sort(ids.begin(), ids.end());
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    Result<NodeSpec> docs = registry.node_docs(id, agents);
    if (!docs) return std::unexpected(std::move(docs.error()));
    if (seen.insert(docs->category).second) insert_category_path(info.categories, docs->category);
    info.nodes.push_back(std::move(*docs));
  }
  sort_category_tree(info.categories);
  info.colors = default_color_sets();
  return info;
}

namespace {

template <class Spec>
Result<void> merge_specs(std::vector<Spec>& self, std::vector<Spec>& other,
                         std::string (*name_of)(const Spec&), const char* what) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < self.size(); ++i) index.emplace(name_of(self[i]), i);
  for (Spec& entry : other) {
    auto it = index.find(name_of(entry));
    if (it == index.end()) {
      self.push_back(std::move(entry));
      continue;
    }
    Spec& mine = self[it->second];
    std::vector<std::string> mine_agents = std::move(mine.agent_types);
    std::vector<std::string> other_agents = std::move(entry.agent_types);
    mine.agent_types.clear();
    entry.agent_types.clear();
    const bool same = mine == entry;
    mine.agent_types = std::move(mine_agents);
    if (!same) return tb::fail(fmt::format("conflicting {}: {}", what, name_of(mine)));
    mine.agent_types.insert(mine.agent_types.end(), other_agents.begin(), other_agents.end());
  }
  return {};
}

std::string type_name_of(const DataTypeSpec& spec) { return spec.data_type; }
std::string node_name_of(const NodeSpec& spec) { return spec.node_type; }

}  // namespace

Result<RegistryInfo> RegistryInfo::merge(RegistryInfo self, RegistryInfo other) {
  for (auto& [name, colors] : other.colors) {
    auto it = std::find_if(self.colors.begin(), self.colors.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it != self.colors.end()) {
      it->second = std::move(colors);
    } else {
      self.colors.emplace_back(name, std::move(colors));
    }
  }
  std::unordered_set<std::string> top;
  for (const CategoryEntry& entry : self.categories) top.insert(entry.name);
  for (CategoryEntry& entry : other.categories) {
    if (!top.contains(entry.name)) self.categories.push_back(std::move(entry));
  }
  if (auto merged = merge_specs(self.types, other.types, &type_name_of, "data type"); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  if (auto merged = merge_specs(self.nodes, other.nodes, &node_name_of, "node type"); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  return self;
}

// ---- JSON text ----

namespace {

// Writes members and elements with the separating commas.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    separate();
    exec_graph_toolbox::write_json_string_to(name, out_);
    out_ += ':';
    after_key_ = true;
  }
  void string(std::string_view text) {
    separate();
    exec_graph_toolbox::write_json_string_to(text, out_);
  }
  void number(std::uint64_t value) {
    separate();
    out_ += std::to_string(value);
  }
  void boolean_true() {
    separate();
    out_ += "true";
  }
  void raw_json(const Json& value) {
    separate();
    out_ += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  void string_list(const std::vector<std::string>& items) {
    begin_array();
    for (const std::string& item : items) string(item);
    end_array();
  }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  void open(char c) {
    separate();
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    out_ += c;
    first_.pop_back();
  }

  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

void write_category(Writer& w, const CategoryEntry& entry) {
  w.begin_object();
  w.key("name");
  w.string(entry.name);
  w.key("description");
  w.string(entry.description);
  w.key("children");
  w.begin_array();
  for (const CategoryEntry& child : entry.children) write_category(w, child);
  w.end_array();
  w.end_object();
}

void write_data_type(Writer& w, const DataTypeSpec& t) {
  w.begin_object();
  w.key("type");
  w.string(t.data_type);
  if (t.label) {
    w.key("label");
    w.string(*t.label);
  }
  if (t.description) {
    w.key("helpText");
    w.string(*t.description);
  }
  if (!t.category.empty()) {
    w.key("category");
    w.string(t.category);
  }
  w.key("theme");
  w.string(spec::color_name(t.theme));
  if (t.special) {
    w.key("special");
    w.boolean_true();
  }
  if (!t.fields.empty()) {
    w.key("fields");
    w.begin_array();
    for (const auto& field : t.fields) {
      w.begin_array();
      w.string(field.name);
      w.string(field.data_type);
      w.end_array();
    }
    w.end_array();
  }
  if (!t.variants.empty()) {
    w.key("variants");
    w.begin_array();
    for (const auto& variant : t.variants) {
      w.begin_array();
      w.number(variant.value);
      w.string(variant.name);
      w.end_array();
    }
    w.end_array();
  }
  if (t.bitmask) {
    w.key("bitmask");
    w.boolean_true();
  }
  if (!t.traits.empty()) {
    w.key("traits");
    w.string_list(t.traits);
  }
  if (!t.conv_into.empty()) {
    w.key("convInto");
    w.string_list(t.conv_into);
  }
  if (!t.agent_types.empty()) {
    w.key("agentTypes");
    w.string_list(t.agent_types);
  }
  if (t.ros_type) {
    w.key("rosType");
    w.string(*t.ros_type);
  }
  w.end_object();
}

void write_pin_type(Writer& w, const spec::PinType& type) {
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, spec::pin_type::Flow>) {
          w.string("flow");
        } else if constexpr (std::is_same_v<T, spec::pin_type::Data>) {
          w.begin_object();
          w.key("data");
          w.string(t.name);
          w.end_object();
        } else if constexpr (std::is_same_v<T, spec::pin_type::Wildcard>) {
          w.begin_object();
          w.key("wildcard");
          w.number(t.index);
          w.end_object();
        } else if constexpr (std::is_same_v<T, spec::pin_type::UserDefined>) {
          w.string("user_defined");
        } else {
          w.string("user_defined_or_flow");
        }
      },
      type);
}

void write_pin(Writer& w, const PinSpec& pin) {
  w.begin_object();
  w.key("label");
  w.string(pin.label);
  if (pin.description) {
    w.key("helpText");
    w.string(*pin.description);
  }
  w.key("type");
  write_pin_type(w, pin.pin_type);
  w.key("container");
  w.string(spec::pin_container_name(pin.container));
  w.key("count");
  w.string(spec::pin_count_name(pin.count));
  if (pin.default_count) {
    w.key("defaultCount");
    w.number(*pin.default_count);
  }
  if (pin.default_value) {
    w.key("default");
    w.raw_json(*pin.default_value);
  }
  if (pin.is_const) {
    w.key("isConst");
    w.boolean_true();
  }
  w.end_object();
}

void write_node(Writer& w, const NodeSpec& n) {
  w.begin_object();
  w.key("type");
  w.string(n.node_type);
  w.key("category");
  w.string(n.category);
  w.key("theme");
  w.string(spec::color_name(n.theme));
  if (!n.traits.empty()) {
    w.key("traits");
    w.begin_array();
    for (const auto& trait : n.traits) {
      w.begin_array();
      w.number(trait.wildcard);
      w.string(trait.trait);
      w.end_array();
    }
    w.end_array();
  }
  w.key("label");
  w.string(n.label);
  if (n.description) {
    w.key("helpText");
    w.string(*n.description);
  }
  w.key("inputs");
  w.begin_array();
  for (const PinSpec& pin : n.inputs) write_pin(w, pin);
  w.end_array();
  w.key("outputs");
  w.begin_array();
  for (const PinSpec& pin : n.outputs) write_pin(w, pin);
  w.end_array();
  if (!n.agent_types.empty()) {
    w.key("agentTypes");
    w.string_list(n.agent_types);
  }
  if (n.deprecated) {
    w.key("deprecated");
    w.string(*n.deprecated);
  }
  w.end_object();
}

}  // namespace

void RegistryInfo::to_json(std::string& out) const {
  Writer w(out);
  w.begin_object();
  w.key("colors");
  w.begin_object();
  for (const auto& [name, set] : colors) {
    w.key(name);
    w.begin_object();
    w.key("background");
    w.string(set.background);
    w.key("border");
    w.string(set.border);
    w.key("text");
    w.string(set.text);
    w.end_object();
  }
  w.end_object();
  w.key("types");
  w.begin_array();
  for (const DataTypeSpec& type : types) write_data_type(w, type);
  w.end_array();
  w.key("categories");
  w.begin_array();
  for (const CategoryEntry& entry : categories) write_category(w, entry);
  w.end_array();
  w.key("nodes");
  w.begin_array();
  for (const NodeSpec& node : nodes) write_node(w, node);
  w.end_array();
  w.end_object();
}

}  // namespace exec_graph_runner
