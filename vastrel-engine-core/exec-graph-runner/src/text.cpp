#include "exec_graph_runner/text.hpp"

#include <fmt/format.h>

namespace exec_graph_runner {

std::optional<Text> text_from_reflect(DataRef value) {
  if (!value || value.kind() != ReflectKind::TupleStruct) return std::nullopt;
  if (const Text* text = value.downcast_ref<Text>()) return *text;
  if (const std::string* s = value.field_at(0).downcast_ref<std::string>()) return Text{*s};
  return Text{};
}

Json text_serializable_json(DataRef value) {
  if (const Text* text = value.downcast_ref<Text>()) return Json(text->value);
  std::optional<Text> converted = text_from_reflect(value);
  if (!converted) {
    exec_graph_toolbox::invariant_failed(
        fmt::format("{} cannot be serialized from {}", ValueType<Text>::type_path,
                    value.debug_text()));
  }
  return Json(converted->value);
}

void ValueType<Text>::debug(const Text& v, std::string& out, bool pretty) {
  if (pretty) {
    out += "Text(\n    ";
    debug_quoted(v.value, out);
    out += ",\n)";
    return;
  }
  out += "Text(";
  debug_quoted(v.value, out);
  out += ')';
}

Data ValueType<Text>::clone(const Text& v) {
  DynamicTupleStruct copy{type_table<Text>(), {}};
  copy.fields.push_back(Data::make<std::string>(v.value));
  return Data::make<DynamicTupleStruct>(std::move(copy));
}

std::optional<ApplyError> ValueType<Text>::try_apply(Text& v, DataRef source) {
  if (!source || source.kind() != ReflectKind::TupleStruct) {
    return detail::mismatched_kinds(source, ReflectKind::TupleStruct);
  }
  if (source.field_count() == 0) return std::nullopt;
  DataRef first = source.field_at(0);
  const std::string* s = first.downcast_ref<std::string>();
  if (s == nullptr) return detail::mismatched_types(first, ValueType<std::string>::type_path);
  v.value = *s;
  return std::nullopt;
}

Data ValueType<Text>::from_reflect(DataRef source) {
  std::optional<Text> text = text_from_reflect(source);
  if (!text) return {};
  return Data::make<Text>(std::move(*text));
}

Result<Text> ValueType<Text>::from_json(const Json& j) {
  auto s = json_read_string(j);
  if (!s) return std::unexpected(std::move(s.error()));
  return Text{std::move(*s)};
}

}  // namespace exec_graph_runner
