#pragma once
// `VarName`: the name of a graph variable. Reflected as a tuple structure with
// one string field, like `Text`; in JSON a plain string.

#include <string>

#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner {

struct VarName {
  std::string name;

  bool operator==(const VarName&) const = default;
};

// Any tuple structure gives a `VarName` (field 0 when it is a string, else
// empty); anything else none.
std::optional<VarName> var_name_from_reflect(DataRef value);

template <>
struct ValueType<VarName> {
  static constexpr std::string_view type_path = "exec_graph_runner::nodes::variables2::VarName";
  static constexpr std::string_view short_path = "VarName";
  static constexpr ReflectKind kind = ReflectKind::TupleStruct;
  static constexpr std::array fields = {field<&VarName::name>("")};
  // VarName("...")
  static void debug(const VarName& v, std::string& out, bool pretty);
  // A dynamic tuple structure mirroring `VarName`.
  static Data clone(const VarName& v);
  static std::optional<ApplyError> try_apply(VarName& v, DataRef source);
  static Data from_reflect(DataRef source);
  static Result<Json> to_json(const VarName& v) { return Json(v.name); }
  static Result<VarName> from_json(const Json& j);
};

}  // namespace exec_graph_runner
