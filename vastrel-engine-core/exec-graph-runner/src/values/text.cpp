#include "exec_graph_runner/values/text.hpp"

#include <fmt/format.h>

namespace exec_graph_runner {

namespace detail {

std::optional<std::string> string_tuple_from_reflect(DataRef value) {
  if (!value || value.kind() != ReflectKind::TupleStruct) return std::nullopt;
  if (const std::string* s = value.field_at(0).downcast_ref<std::string>()) return *s;
  return std::string();
}

std::optional<ApplyError> string_tuple_try_apply(std::string& target, DataRef source) {
  if (!source || source.kind() != ReflectKind::TupleStruct) {
    return mismatched_kinds(source, ReflectKind::TupleStruct);
  }
  if (source.field_count() == 0) return std::nullopt;
  DataRef first = source.field_at(0);
  const std::string* s = first.downcast_ref<std::string>();
  if (s == nullptr) return mismatched_types(first, ValueType<std::string>::type_path);
  target = *s;
  return std::nullopt;
}

void debug_string_tuple(std::string_view name, const std::string& value, std::string& out,
                        bool pretty) {
  out += name;
  out += pretty ? "(\n    " : "(";
  debug_quoted(value, out);
  out += pretty ? ",\n)" : ")";
}

Data clone_string_tuple(const TypeTable* represented, const std::string& value) {
  DynamicTupleStruct copy{represented, {}};
  copy.fields.push_back(Data::make<std::string>(value));
  return Data::make<DynamicTupleStruct>(std::move(copy));
}

}  // namespace detail

std::optional<Text> text_from_reflect(DataRef value) {
  if (const Text* text = value.downcast_ref<Text>()) return *text;
  auto s = detail::string_tuple_from_reflect(value);
  if (!s) return std::nullopt;
  return Text{std::move(*s)};
}

Json text_serializable_json(DataRef value) {
  if (const Text* text = value.downcast_ref<Text>()) return Json(text->value);
  std::optional<Text> converted = text_from_reflect(value);
  if (!converted) {
    exec_graph_toolbox::invariant_failed(fmt::format(
        "{} cannot be serialized from {}", ValueType<Text>::type_path, value.debug_text()));
  }
  return Json(converted->value);
}

void ValueType<Text>::debug(const Text& v, std::string& out, bool pretty) {
  detail::debug_string_tuple("Text", v.value, out, pretty);
}

Data ValueType<Text>::clone(const Text& v) {
  return detail::clone_string_tuple(type_table<Text>(), v.value);
}

std::optional<ApplyError> ValueType<Text>::try_apply(Text& v, DataRef source) {
  return detail::string_tuple_try_apply(v.value, source);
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
