#include "exec_graph_runner/values/var_name.hpp"

#include "exec_graph_runner/values/text.hpp"

namespace exec_graph_runner {

std::optional<VarName> var_name_from_reflect(DataRef value) {
  if (const VarName* name = value.downcast_ref<VarName>()) return *name;
  auto s = detail::string_tuple_from_reflect(value);
  if (!s) return std::nullopt;
  return VarName{std::move(*s)};
}

void ValueType<VarName>::debug(const VarName& v, std::string& out, bool pretty) {
  detail::debug_string_tuple("VarName", v.name, out, pretty);
}

Data ValueType<VarName>::clone(const VarName& v) {
  return detail::clone_string_tuple(type_table<VarName>(), v.name);
}

std::optional<ApplyError> ValueType<VarName>::try_apply(VarName& v, DataRef source) {
  return detail::string_tuple_try_apply(v.name, source);
}

Data ValueType<VarName>::from_reflect(DataRef source) {
  std::optional<VarName> name = var_name_from_reflect(source);
  if (!name) return {};
  return Data::make<VarName>(std::move(*name));
}

Result<VarName> ValueType<VarName>::from_json(const Json& j) {
  auto s = json_read_string(j);
  if (!s) return std::unexpected(std::move(s.error()));
  return VarName{std::move(*s)};
}

}  // namespace exec_graph_runner
