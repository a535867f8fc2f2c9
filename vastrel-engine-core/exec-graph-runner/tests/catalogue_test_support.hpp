#pragma once
// Registries filled by the catalogue, and compact text forms of the registry description so
// that tables of expected entries stay readable.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::catalogue::testing {

namespace spec = exec_graph_toolbox::versions::node_spec_v0_6_0;

// A registry after the core catalogue only (no geometry).
inline SharedRegistry core_registry() {
  SharedRegistry shared;
  register_builtin_types_and_nodes(shared);
  return shared;
}

// The default registry: core then geometry. Built once per test program.
inline const SharedRegistry& default_registry() {
  static const SharedRegistry shared = [] {
    Result<SharedRegistry> made = default_shared_registry();
    if (!made) {
      ADD_FAILURE() << exec_graph_toolbox::error_fmt(made.error());
      std::abort();
    }
    return std::move(*made);
  }();
  return shared;
}

// "flow", "i64", "wildcard/0", "user_defined", "user_defined_or_flow"; containers as
// "array<..>", "option<..>", "any<..>"; a variadic pin ends in "*".
inline std::string pin_type_text(const spec::PinSpec& pin) {
  std::string type;
  if (std::holds_alternative<spec::pin_type::Flow>(pin.pin_type)) {
    type = "flow";
  } else if (const auto* data = std::get_if<spec::pin_type::Data>(&pin.pin_type)) {
    type = data->name;
  } else if (const auto* w = std::get_if<spec::pin_type::Wildcard>(&pin.pin_type)) {
    type = "wildcard/" + std::to_string(w->index);
  } else if (std::holds_alternative<spec::pin_type::UserDefined>(pin.pin_type)) {
    type = "user_defined";
  } else {
    type = "user_defined_or_flow";
  }
  switch (pin.container) {
    case PinContainer::Option:
      type = "option<" + type + ">";
      break;
    case PinContainer::Array:
      type = "array<" + type + ">";
      break;
    case PinContainer::Any:
      type = "any<" + type + ">";
      break;
    default:
      break;
  }
  if (pin.count == spec::PinCount::ZeroOrMore) type += "*";
  return type;
}

// Pins as "Name:type", a default as "=json", a help text as "\"text\"", joined by ", ".
inline std::string pins_text(const std::vector<spec::PinSpec>& pins) {
  std::string out;
  for (const auto& pin : pins) {
    if (!out.empty()) out += ", ";
    out += pin.label + ":" + pin_type_text(pin);
    if (pin.default_value) out += "=" + pin.default_value->dump();
    if (pin.description) out += " \"" + *pin.description + "\"";
  }
  return out;
}

}  // namespace exec_graph_runner::catalogue::testing
