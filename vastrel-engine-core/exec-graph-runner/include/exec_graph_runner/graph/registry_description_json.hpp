#pragma once
// The registry description graph editors read: colour sets, data types, a category tree
// and node types; built from a registry, merged across registries and written as JSON.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner {

struct ColorSet {
  std::string background;
  std::string border;
  std::string text;
  bool operator==(const ColorSet&) const = default;
};

struct CategoryEntry {
  std::string name;
  std::string description;
  std::vector<CategoryEntry> children;
  bool operator==(const CategoryEntry&) const = default;
};

struct RegistryInfo {
  std::vector<std::pair<std::string, ColorSet>> colors;  // insertion order
  std::vector<DataTypeSpec> types;
  std::vector<CategoryEntry> categories;
  std::vector<NodeSpec> nodes;
  bool operator==(const RegistryInfo&) const = default;

  // Holds the read lock for the whole build; the first failing entry's error ends it.
  static Result<RegistryInfo> from_registry(const SharedRegistry& registry,
                                            std::optional<std::string> name);
  static Result<RegistryInfo> from_registry_locked(const Registry& registry,
                                                   std::optional<std::string> name);
  // Self extended by other. Two entries of one name that differ in more than their agent
  // types are refused ("conflicting data type: <name>", "conflicting node type: <name>").
  static Result<RegistryInfo> merge(RegistryInfo self, RegistryInfo other);

  // Compact JSON text, appended to `out`.
  void to_json(std::string& out) const;
  std::string to_json() const {
    std::string out;
    out.reserve(128);
    to_json(out);
    return out;
  }
};

// The seven colour sets, in theme order.
std::vector<std::pair<std::string, ColorSet>> default_color_sets();
// Inserts a "/"-split category path into a tree (descriptions fixed on creation).
void insert_category_path(std::vector<CategoryEntry>& tree, std::string_view category);
void sort_category_tree(std::vector<CategoryEntry>& tree);

}  // namespace exec_graph_runner
