#pragma once
// Node categories: where a node type sits in the tree that graph editors show.
//
// A category is a small value: the table of operations of its kind plus a one-byte code.
// Kinds are told apart by their table (one static table per kind), never by the code, so
// `CoreCategory` 3 and `GeomCategory` 3 are different categories.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_runner/values/type_id.hpp"

namespace exec_graph_runner {

// The operations every category kind offers. Texts returned are static.
struct NodeCategoryKind {
  // One identifier per kind: the type identifier of the kind's value type.
  TypeId (*type_id)();
  std::string_view kind_name;
  std::string_view (*debug_name)(std::uint8_t code);
  std::vector<std::string_view> (*path)(std::uint8_t code);
};

enum class CoreCategory : std::uint8_t {
  Graph_Events = 0,
  Graph_Function = 1,
  Graph_Macro = 2,
  Math_Conversions = 3,
  Math_Boolean = 4,
  Math_Boolean_Compare = 5,
  Math_Float = 6,
  Math_Float_Compare = 7,
  Math_Float_Consts = 8,
  Math_Float_Trig = 9,
  Math_Integer = 10,
  Math_Integer_Compare = 11,
  Utilities_Array = 12,
  Utilities_Bitmask = 13,
  Utilities_Enum = 14,
  Utilities_Select = 15,
  Utilities_Serialize = 16,
  Utilities_String = 17,
  Utilities_Struct = 18,
  Utilities_Operators = 19,
  Utilities_Option = 20,
  Graph_Variables = 21,
  FlowControl = 22,
  Development = 23,
};
inline constexpr std::uint8_t kCoreCategoryCount = 24;

enum class GeomCategory : std::uint8_t {
  Geom_Vector2 = 0,
  Geom_Vector3 = 1,
  Geom_Vector4 = 2,
  Geom_Bivector2 = 3,
  Geom_Bivector3 = 4,
  Geom_Rotor2 = 5,
  Geom_Rotor3 = 6,
};
inline constexpr std::uint8_t kGeomCategoryCount = 7;

// The category kinds without data.
struct Unsorted {};
struct NetworkCategory {};
struct Ros2Category {};
struct MavlinkCategory {};

// One table per kind.
extern const NodeCategoryKind kUnsortedKind;
extern const NodeCategoryKind kCoreCategoryKind;
extern const NodeCategoryKind kGeomCategoryKind;
extern const NodeCategoryKind kNetworkCategoryKind;  // Robotics/Network, no data
extern const NodeCategoryKind kRos2CategoryKind;     // Robotics/ROS2, no data
extern const NodeCategoryKind kMavlinkCategoryKind;  // Robotics/Mavlink, no data

class NodeCategory {
 public:
  // `Unsorted`.
  NodeCategory() = default;
  NodeCategory(const NodeCategoryKind& kind, std::uint8_t code) : kind_(&kind), code_(code) {}
  NodeCategory(CoreCategory code)  // NOLINT: a core code is a category
      : kind_(&kCoreCategoryKind), code_(static_cast<std::uint8_t>(code)) {}
  NodeCategory(GeomCategory code)  // NOLINT
      : kind_(&kGeomCategoryKind), code_(static_cast<std::uint8_t>(code)) {}

  const NodeCategoryKind& kind() const { return *kind_; }
  // The identifier of the kind (`type_id_of<CoreCategory>()`, `type_id_of<Unsorted>()`...).
  TypeId type_id() const { return kind_->type_id(); }
  std::uint8_t code() const { return code_; }
  bool is_kind(const NodeCategoryKind& kind) const { return kind_ == &kind; }

  // The debug name ("Graph_Events", "Unsorted", ...).
  std::string_view debug_name() const { return kind_->debug_name(code_); }
  // Path segments, outermost first.
  std::vector<std::string_view> path() const { return kind_->path(code_); }
  // The path joined with "/".
  std::string text() const;

  bool operator==(const NodeCategory& other) const {
    return kind_ == other.kind_ && code_ == other.code_;
  }

 private:
  const NodeCategoryKind* kind_ = &kUnsortedKind;
  std::uint8_t code_ = 0;
};

// Returns a new category object each call; stored in the registry's category table.
using CategoryConstructor = std::function<NodeCategory()>;

NodeCategory unsorted_category();
NodeCategory network_category_constructor();
NodeCategory ros2_category_constructor();
NodeCategory mavlink_category_constructor();

// Segments joined with `sep`.
std::string join_path(const std::vector<std::string_view>& segments, std::string_view sep);

}  // namespace exec_graph_runner
