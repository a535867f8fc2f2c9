#pragma once
// A small map that keeps its entries in insertion order. The maps of legacy graph documents
// (parameters, flows, configurations) use it so that migrating one file always gives the same
// edges and the same written text, independent of any hashing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_toolbox::versions {

template <class T>
struct OrderedMap {
  std::vector<std::pair<std::string, T>> entries;

  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  auto begin() { return entries.begin(); }
  auto end() { return entries.end(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }

  T* find(std::string_view key) {
    for (auto& [k, v] : entries) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  const T* find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // A key already present keeps its place and takes the new value.
  void insert_or_assign(std::string key, T value) {
    if (T* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
  // Removes and returns the entry, if any.
  std::optional<T> take(std::string_view key) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == key) {
        T value = std::move(it->second);
        entries.erase(it);
        return value;
      }
    }
    return std::nullopt;
  }

  bool operator==(const OrderedMap&) const = default;
};

// Entries as JSON object members, in map order.
template <class T, class F>
Json ordered_map_to_value(const OrderedMap<T>& map, F&& write_value) {
  Json out = Json::object();
  for (const auto& [key, value] : map.entries) out[key] = write_value(value);
  return out;
}

}  // namespace exec_graph_toolbox::versions

namespace exec_graph_toolbox {

// Reads a JSON object ("a map" otherwise); members in text order.
template <class T>
struct JsonRead<versions::OrderedMap<T>> {
  static Result<versions::OrderedMap<T>> read(Json& value) {
    if (!value.is_object()) return fail(json_invalid_type(value, "a map"));
    versions::OrderedMap<T> out;
    for (auto& member : value.get_ref<Json::object_t&>()) {
      auto item = JsonRead<T>::read(member.second);
      if (!item) return fail(std::move(item.error()));
      out.insert_or_assign(member.first, std::move(*item));
    }
    return out;
  }
};

}  // namespace exec_graph_toolbox
