#include "exec_graph_runner/registry/registry_debug.hpp"

#include <fmt/format.h>

#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner {

namespace debug_form {

namespace {
// Every line of `text` indented by four spaces (nested pretty values).
std::string indent_all(std::string_view text) {
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}
}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  debug_quoted(text, out);
  return out;
}

std::string named(std::string_view name,
                  const std::vector<std::pair<std::string_view, std::string>>& fields,
                  bool pretty) {
  std::string out(name);
  if (fields.empty()) return out;
  if (!pretty) {
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ", ";
      out += fields[i].first;
      out += ": ";
      out += fields[i].second;
    }
    out += " }";
    return out;
  }
  out += " {\n";
  for (const auto& [field, value] : fields) {
    out += indent_all(fmt::format("{}: {}", field, value));
    out += ",\n";
  }
  out += "}";
  return out;
}

std::string unnamed(std::string_view name, const std::vector<std::string>& values, bool pretty) {
  std::string out(name);
  if (values.empty()) return out;
  if (!pretty) {
    out += "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ", ";
      out += values[i];
    }
    out += ")";
    return out;
  }
  out += "(\n";
  for (const auto& value : values) {
    out += indent_all(value);
    out += ",\n";
  }
  out += ")";
  return out;
}

std::string list(const std::vector<std::string>& items, bool pretty) {
  if (items.empty()) return "[]";
  if (!pretty) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += items[i];
    }
    return out + "]";
  }
  std::string out = "[\n";
  for (const auto& item : items) {
    out += indent_all(item);
    out += ",\n";
  }
  return out + "]";
}

std::string option(const std::optional<std::string>& value, bool pretty) {
  if (!value) return "None";
  return unnamed("Some", {*value}, pretty);
}

}  // namespace debug_form

namespace {

std::string opt_text(const std::optional<std::string>& text, bool pretty) {
  if (!text) return "None";
  return debug_form::option(debug_form::quoted(*text), pretty);
}

// JSON values print as their compact text.
std::string opt_json(const std::optional<Json>& value, bool pretty) {
  if (!value) return "None";
  return debug_form::option(exec_graph_toolbox::write_json(*value), pretty);
}

}  // namespace

std::string debug_pin_type(const node_spec::PinType& type, bool pretty) {
  namespace pt = node_spec::pin_type;
  if (const auto* data = std::get_if<pt::Data>(&type)) {
    return debug_form::unnamed("Data", {debug_form::quoted(data->name)}, pretty);
  }
  if (const auto* w = std::get_if<pt::Wildcard>(&type)) {
    return debug_form::unnamed("Wildcard", {std::to_string(w->index)}, pretty);
  }
  if (std::holds_alternative<pt::UserDefined>(type)) return "UserDefined";
  if (std::holds_alternative<pt::UserDefinedOrFlow>(type)) return "UserDefinedOrFlow";
  return "Flow";
}

std::string_view debug_pin_container(node_spec::PinContainer container) {
  switch (container) {
    case node_spec::PinContainer::Single:
      return "Single";
    case node_spec::PinContainer::Option:
      return "Option";
    case node_spec::PinContainer::Array:
      return "Array";
    case node_spec::PinContainer::Any:
      return "Any";
  }
  return "Single";
}

std::string_view debug_pin_count(node_spec::PinCount count) {
  return count == node_spec::PinCount::ZeroOrMore ? "ZeroOrMore" : "One";
}

std::string_view debug_theme(node_spec::Color theme) {
  switch (theme) {
    case node_spec::Color::Red:
      return "Red";
    case node_spec::Color::Green:
      return "Green";
    case node_spec::Color::Lime:
      return "Lime";
    case node_spec::Color::Purple:
      return "Purple";
    case node_spec::Color::Blue:
      return "Blue";
    case node_spec::Color::Gray:
      return "Gray";
    case node_spec::Color::White:
      return "White";
  }
  return "Red";
}

std::string debug_pin_spec(const node_spec::PinSpec& pin, bool pretty) {
  return debug_form::named(
      "PinSpec",
      {
          {"label", debug_form::quoted(pin.label)},
          {"description", opt_text(pin.description, pretty)},
          {"pin_type", debug_pin_type(pin.pin_type, pretty)},
          {"container", std::string(debug_pin_container(pin.container))},
          {"count", std::string(debug_pin_count(pin.count))},
          {"default_count", pin.default_count
                                ? debug_form::option(std::to_string(*pin.default_count), pretty)
                                : "None"},
          {"default", opt_json(pin.default_value, pretty)},
          {"is_const", pin.is_const ? "true" : "false"},
      },
      pretty);
}

std::string debug_node_spec(const node_spec::NodeSpec& node, bool pretty) {
  std::vector<std::string> traits;
  for (const auto& trait : node.traits) {
    traits.push_back(debug_form::unnamed(
        "", {std::to_string(trait.wildcard), debug_form::quoted(trait.trait)}, pretty));
  }
  std::vector<std::string> inputs;
  for (const auto& pin : node.inputs) inputs.push_back(debug_pin_spec(pin, pretty));
  std::vector<std::string> outputs;
  for (const auto& pin : node.outputs) outputs.push_back(debug_pin_spec(pin, pretty));
  std::vector<std::string> agents;
  for (const auto& agent : node.agent_types) agents.push_back(debug_form::quoted(agent));
  return debug_form::named("NodeSpec",
                           {
                               {"node_type", debug_form::quoted(node.node_type)},
                               {"category", debug_form::quoted(node.category)},
                               {"theme", std::string(debug_theme(node.theme))},
                               {"traits", debug_form::list(traits, pretty)},
                               {"label", debug_form::quoted(node.label)},
                               {"description", opt_text(node.description, pretty)},
                               {"inputs", debug_form::list(inputs, pretty)},
                               {"outputs", debug_form::list(outputs, pretty)},
                               {"agent_types", debug_form::list(agents, pretty)},
                               {"deprecated", opt_text(node.deprecated, pretty)},
                           },
                           pretty);
}

std::string debug_identifier_error(exec_graph_toolbox::IdentifierError error) {
  return error == exec_graph_toolbox::IdentifierError::Empty ? "Empty" : "InvalidCharacter";
}

std::string debug_registry_error(const exec_graph_toolbox::RegistryError& error, bool pretty) {
  using Kind = exec_graph_toolbox::RegistryError::Kind;
  if (error.kind == Kind::InvalidName) {
    return debug_form::named("InvalidName",
                             {{"name", debug_form::quoted(error.name)},
                              {"err", debug_identifier_error(error.identifier_error)}},
                             pretty);
  }
  return debug_form::named("DataAlreadyRegistered",
                           {{"id", fmt::format("ScalarDataTypeId({})", error.index)},
                            {"name", debug_form::quoted(error.name)}},
                           pretty);
}

std::string debug_stack_trace(const exec_graph_toolbox::StackTrace& trace, bool pretty) {
  std::vector<std::string> frames;
  for (const auto& frame : trace) {
    std::optional<std::string> pin;
    if (frame.pin) {
      if (const auto* in = std::get_if<exec_graph_toolbox::PinIn>(&*frame.pin)) {
        pin = debug_form::unnamed("In", {debug_form::quoted(in->name)}, pretty);
      } else {
        pin = debug_form::unnamed(
            "Out", {debug_form::quoted(std::get<exec_graph_toolbox::PinOut>(*frame.pin).name)},
            pretty);
      }
    }
    frames.push_back(debug_form::unnamed(
        "", {debug_form::quoted(frame.name), debug_form::option(pin, pretty)}, pretty));
  }
  return debug_form::unnamed("StackTrace", {debug_form::list(frames, pretty)}, pretty);
}

bool pin_lists_equal(std::span<const node_spec::PinSpec> a, std::span<const node_spec::PinSpec> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace exec_graph_runner
