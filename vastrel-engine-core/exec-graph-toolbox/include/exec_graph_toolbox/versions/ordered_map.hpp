#pragma once
// A small map that keeps its entries in insertion order. The maps of legacy graph documents
// (parameters, flows, configurations) use it so that migrating one file always gives the same
// edges and the same written text, independent of any hashing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/name_index.hpp"

namespace exec_graph_toolbox::versions {

template <class T>
struct OrderedMap {
  std::vector<std::pair<std::string, T>> entries;
  // Key positions once the map is long, so that reading a map of many keys stays linear;
  // kept by insert_or_assign, dropped by take (lookups scan until the next insertion).
  NameIndex index;

  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  auto begin() { return entries.begin(); }
  auto end() { return entries.end(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }

  T* find(std::string_view key) {
    auto at = index.find(entries, key_of, key);
    return at ? &entries[*at].second : nullptr;
  }
  const T* find(std::string_view key) const {
    auto at = index.find(entries, key_of, key);
    return at ? &entries[*at].second : nullptr;
  }
  // A key already present keeps its place and takes the new value.
  void insert_or_assign(std::string key, T value) {
    if (T* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    entries.emplace_back(std::move(key), std::move(value));
    index.update(entries, key_of);
  }
  // Removes and returns the entry, if any.
  std::optional<T> take(std::string_view key) {
    auto at = index.find(entries, key_of, key);
    if (!at) return std::nullopt;
    T value = std::move(entries[*at].second);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*at));
    index.clear();
    return value;
  }

  bool operator==(const OrderedMap&) const = default;

 private:
  static std::string_view key_of(const std::pair<std::string, T>& entry) { return entry.first; }
};

// Entries as JSON object members, in map order.
template <class T, class F>
Json ordered_map_to_value(const OrderedMap<T>& map, F&& write_value) {
  // Keys are unique: appended without the object's own (linear) key search.
  Json out = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  members.reserve(map.entries.size());
  for (const auto& [key, value] : map.entries) members.emplace_back(key, write_value(value));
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
