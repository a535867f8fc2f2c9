#pragma once
// Name-to-position index over a list that only grows at its back (pins of a node): the
// first element with a name wins, so a lookup finds what a scan from the front finds. Short
// lists are scanned; a list is indexed once it reaches `kIndexedFrom` elements, so nodes
// with tens of thousands of pins cost a hash lookup per pin name, not a scan.
//
// The index is derived data: it compares equal to any other, and a list it does not cover
// (built elsewhere, or grown without `update`) is scanned.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "exec_graph_toolbox/type_registry.hpp"

namespace exec_graph_toolbox {

class NameIndex {
 public:
  static constexpr std::size_t kIndexedFrom = 16;

  // Brings the index up to date with `list`; `name_of(element)` gives an element's name.
  template <class List, class NameOf>
  void update(const List& list, NameOf name_of) {
    if (list.size() < kIndexedFrom || covered_ == list.size()) return;
    if (covered_ > list.size()) clear();
    for (std::size_t i = covered_; i < list.size(); ++i) {
      positions_.emplace(std::string(name_of(list[i])), i);  // keeps the first
    }
    covered_ = list.size();
  }

  template <class List, class NameOf>
  std::optional<std::size_t> find(const List& list, NameOf name_of, std::string_view name) const {
    if (covered_ >= kIndexedFrom && covered_ == list.size()) {
      auto it = positions_.find(name);
      if (it == positions_.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (std::string_view(name_of(list[i])) == name) return i;
    }
    return std::nullopt;
  }

  void clear() {
    positions_.clear();
    covered_ = 0;
  }

  bool operator==(const NameIndex&) const { return true; }

 private:
  StringMap<std::size_t> positions_;
  std::size_t covered_ = 0;
};

}  // namespace exec_graph_toolbox
