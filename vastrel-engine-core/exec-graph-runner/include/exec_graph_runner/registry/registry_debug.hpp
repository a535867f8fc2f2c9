#pragma once
// Developer-facing debug texts of the node specification records and of small engine
// records, the equality of pin lists used when registry descriptions are merged, and the
// words that a list of node input sources feeds into a graph fingerprint.
//
// Debug form: `Name { field: value, .. }` for named fields, `Name(a, b)` for unnamed
// ones, the bare name for a variant without fields; texts quoted with escapes, options
// as None / Some(..), lists in brackets. The pretty form puts each field on its own line,
// indented by four spaces and followed by a comma.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/type_registry.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_runner {

namespace debug_form {
// Building blocks, usable for other records.
std::string quoted(std::string_view text);
std::string named(std::string_view name,
                  const std::vector<std::pair<std::string_view, std::string>>& fields, bool pretty);
std::string unnamed(std::string_view name, const std::vector<std::string>& values, bool pretty);
std::string list(const std::vector<std::string>& items, bool pretty);
std::string option(const std::optional<std::string>& value, bool pretty);
}  // namespace debug_form

namespace node_spec = exec_graph_toolbox::versions::node_spec_v0_6_0;

std::string debug_pin_type(const node_spec::PinType& type, bool pretty = false);
std::string_view debug_pin_container(node_spec::PinContainer container);
std::string_view debug_pin_count(node_spec::PinCount count);
std::string_view debug_theme(node_spec::Color theme);
std::string debug_pin_spec(const node_spec::PinSpec& pin, bool pretty = false);
std::string debug_node_spec(const node_spec::NodeSpec& node, bool pretty = false);
std::string debug_identifier_error(exec_graph_toolbox::IdentifierError error);
// `InvalidName { name: "a b", err: InvalidCharacter }`,
// `DataAlreadyRegistered { id: ScalarDataTypeId(3), name: "f64" }`.
std::string debug_registry_error(const exec_graph_toolbox::RegistryError& error,
                                 bool pretty = false);
// `StackTrace([..])`, each frame `StackFrame { name: .., pin: Some(In(..)) }`.
std::string debug_stack_trace(const exec_graph_toolbox::StackTrace& trace, bool pretty = false);

// Equal length and every pair equal in all eight fields (defaults by JSON equality).
bool pin_lists_equal(std::span<const node_spec::PinSpec> a, std::span<const node_spec::PinSpec> b);

// One input source of a built node, as the fingerprint sees it.
struct InputSourceWords {
  enum class Kind : std::uint64_t { Unset = 0, Link = 1, Constant = 2 };
  Kind kind = Kind::Unset;
  std::uint64_t node_key = 0;                  // Link
  std::uint64_t output_index = 0;              // Link
  std::optional<std::uint64_t> constant_hash;  // Constant; none when the type has no hash
};

// Feeds the words of each source in order: the kind, then for a link the node key and the
// output index, for a constant its hash or 0.
template <class Feed>
void feed_input_sources(std::span<const InputSourceWords> sources, Feed&& feed) {
  for (const auto& source : sources) {
    feed(static_cast<std::uint64_t>(source.kind));
    if (source.kind == InputSourceWords::Kind::Link) {
      feed(source.node_key);
      feed(source.output_index);
    } else if (source.kind == InputSourceWords::Kind::Constant) {
      feed(source.constant_hash.value_or(0));
    }
  }
}

}  // namespace exec_graph_runner
