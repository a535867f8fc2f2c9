#include "platform/records/params.hpp"

#include <fmt/format.h>

namespace records {

namespace {

struct SetSpeed {
  float speed = 0;
};
struct SetCode {
  std::uint8_t code = 0;
};

}  // namespace

template <>
struct RecordDecl<SetSpeed> {
  static constexpr std::string_view name = "variant RunParams::SetSpeed";
  static constexpr auto fields() { return std::tuple(required_field("speed", &SetSpeed::speed)); }
};

template <>
struct RecordDecl<SetCode> {
  static constexpr std::string_view name = "variant ExitParams::SetCode";
  static constexpr auto fields() { return std::tuple(required_field("code", &SetCode::code)); }
};

namespace {

Error actuator_count_error(std::size_t n) {
  return tb::json_invalid_length(n, fmt::format("at most {} values", kMaxActuatorValues));
}

}  // namespace

Result<ActuatorControl> ScriptRead<ActuatorControl>::read(const ScriptValue& v) {
  if (v.kind != ScriptValue::Kind::Table) return fail(script_invalid_type(v, "a sequence"));
  const auto items = v.sequence_items();
  // Named entries make the table a map, which is no list of values.
  if (items.size() != v.entries.size()) return fail(script_invalid_type(v, "a sequence"));
  if (items.size() > kMaxActuatorValues) return fail(actuator_count_error(items.size()));
  ActuatorControl out;
  out.values.reserve(items.size());
  for (const auto* item : items) {
    auto x = read_script_element<float>(*item);
    if (!x) return fail(std::move(x.error()));
    out.values.push_back(*x);
  }
  return out;
}

namespace {
// An untagged choice between nothing (nil) and a one-field record: any failure of the trial
// is the one untagged-enum message.
template <class Set>
Result<Set> try_script_form(const ScriptValue& v, std::string_view enum_name) {
  auto set = read_script_record<Set>(v);
  if (!set) return fail(tb::json_untagged_mismatch(enum_name));
  return set;
}
template <class Set>
Result<Set> try_json_form(Json& value, std::string_view enum_name) {
  auto set = value.is_object() ? read_json_record<Set>(value) : Result<Set>(fail("not an object"));
  if (!set) return fail(tb::json_untagged_mismatch(enum_name));
  return set;
}
// The one form an exit status can take, said after the untagged-enum message (kept first, as
// callers match it): a code out of range reads like any other mismatch.
Error exit_params_error() {
  return Error(
      "data did not match any variant of untagged enum ExitParams: code must be a whole number "
      "from 0 to 255");
}
}  // namespace

Result<RunParams> ScriptRead<RunParams>::read(const ScriptValue& v) {
  if (v.is_nil_or_null()) return RunParams{};
  auto set = try_script_form<SetSpeed>(v, "RunParams");
  if (!set) return fail(std::move(set.error()));
  return RunParams{set->speed};
}

Result<ExitParams> ScriptRead<ExitParams>::read(const ScriptValue& v) {
  if (v.is_nil_or_null()) return ExitParams{};
  auto set = try_script_form<SetCode>(v, "ExitParams");
  if (!set) return fail(exit_params_error());
  return ExitParams{set->code};
}

}  // namespace records

namespace exec_graph_toolbox {

Result<records::ActuatorControl> JsonRead<records::ActuatorControl>::read(Json& value) {
  if (value.is_array() && value.size() > records::kMaxActuatorValues) {
    return fail(records::actuator_count_error(value.size()));
  }
  auto values = JsonRead<std::vector<float>>::read(value);
  if (!values) return fail(std::move(values.error()));
  return records::ActuatorControl{std::move(*values)};
}

// The second form is tried on an object alone.
Result<records::RunParams> JsonRead<records::RunParams>::read(Json& value) {
  if (value.is_null()) return records::RunParams{};
  auto set = records::try_json_form<records::SetSpeed>(value, "RunParams");
  if (!set) return fail(std::move(set.error()));
  return records::RunParams{set->speed};
}

Result<records::ExitParams> JsonRead<records::ExitParams>::read(Json& value) {
  if (value.is_null()) return records::ExitParams{};
  auto set = records::try_json_form<records::SetCode>(value, "ExitParams");
  if (!set) return fail(records::exit_params_error());
  return records::ExitParams{set->code};
}

}  // namespace exec_graph_toolbox
