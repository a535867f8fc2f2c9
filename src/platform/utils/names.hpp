#pragma once
// Tags in scene node names ("Bench--asset12-convcol.003") and display names of entities.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.hpp"

namespace utils {

enum class ColliderTag { None, Mesh, Convex };

struct NodeNameTags {
  std::string_view name;
  std::optional<std::uint32_t> asset;
  bool hidden = false;
  ColliderTag collider = ColliderTag::None;
};

// `source` names where the node came from, for the warning about unknown tags.
NodeNameTags parse_node_name_tags(std::string_view name, std::string_view source);

// Gives an entity its display name; returns it so calls chain while spawning.
framework::EntityCommands& insert_name(framework::EntityCommands& entity, std::string_view name);

}  // namespace utils
