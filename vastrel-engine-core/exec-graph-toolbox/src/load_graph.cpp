#include "exec_graph_toolbox/load_graph.hpp"

#include <cstdint>

#include "exec_graph_toolbox/edit_operations.hpp"
#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/graph_v0_3_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_4_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_5_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0_text.hpp"
#include "exec_graph_toolbox/versions/migrations.hpp"

namespace exec_graph_toolbox {

namespace {

namespace v = versions;

// Packed versions up to which each step runs (0.2.0, 0.3.0, 0.4.0, 0.5.0).
constexpr std::uint32_t kUpToV0_2_0 = 0x20000;
constexpr std::uint32_t kUpToV0_3_0 = 0x30000;
constexpr std::uint32_t kUpToV0_4_0 = 0x40000;
constexpr std::uint32_t kUpToV0_5_0 = 0x50000;

// A missing, non-text or non-object version means the oldest format.
std::string version_text(const Json& value) {
  if (value.is_object()) {
    auto found = value.find("vastrelVersion");
    if (found != value.end() && found->is_string()) return found->get<std::string>();
  }
  return "0.1.0";
}

// Reads the value as `Old`, migrates it, stamps the version and writes it back.
template <class Old, class Migrate, class Write>
Result<Json> run_step(Json value, Migrate migrate, const char* version, Write write) {
  auto old = from_json_value<Old>(std::move(value));
  if (!old) return fail(std::move(old.error()));
  auto migrated = migrate(std::move(*old));
  if (!migrated) return fail(std::move(migrated.error()));
  migrated->vastrel_version = version;
  return write(*migrated);
}

// Adapts the migrations that cannot fail to the step's shape.
template <class F>
auto infallible(F f) {
  return [f](auto document) -> Result<decltype(f(std::move(document)))> {
    return f(std::move(document));
  };
}

// True when arrays and objects nest more than `limit` deep; stops descending past it.
bool nests_deeper_than(const Json& value, int limit) {
  if (!value.is_array() && !value.is_object()) return false;
  if (limit == 0) return true;
  for (const auto& element : value) {
    if (nests_deeper_than(element, limit - 1)) return true;
  }
  return false;
}

// `parsed`: the value comes straight from `parse_json`, which refuses deeper nesting itself.
Result<Json> migrate_to_current(Json value, bool parsed) {
  auto version = parse_version(version_text(value));
  if (!version) return fail(error_from_version(version.error().message()));
  const std::uint32_t packed = *version;

  if (packed <= kUpToV0_2_0) {
    auto next =
        run_step<v::graph_v0_3_0::JsonGraph>(std::move(value), infallible(v::migrate_to_v0_3_0),
                                             "0.3.0", v::graph_v0_3_0::write_graph_v0_3);
    if (!next) return next;
    value = std::move(*next);
  }
  if (packed <= kUpToV0_3_0) {
    auto next = run_step<v::graph_v0_3_0::JsonGraph>(std::move(value), v::migrate_to_v0_4_0,
                                                     "0.4.0", v::graph_v0_4_0::write_graph_v0_4);
    if (!next) return next;
    value = std::move(*next);
  }
  if (packed <= kUpToV0_4_0) {
    auto next = run_step<v::graph_v0_4_0::JsonGraph>(std::move(value), v::migrate_to_v0_5_0,
                                                     "0.5.0", v::graph_v0_5_0::write_graph_v0_5);
    if (!next) return next;
    value = std::move(*next);
  }
  if (packed <= kUpToV0_5_0) {
    auto next = run_step<v::graph_v0_5_0::JsonGraph>(
        std::move(value), infallible(v::graph_v0_5_0::migrate_to_v0_6_0), "0.6.0",
        v::graph_v0_6_0::graph_document_to_value);
    if (!next) return next;
    value = std::move(*next);
  }
  // Older layouts hold socket values one level less deep; a document the reader could
  // not read back must not load, or its saved text would be lost.
  const bool migrated = packed <= kUpToV0_5_0;
  if ((migrated || !parsed) && nests_deeper_than(value, kJsonMaxDepth)) {
    return fail("recursion limit exceeded");
  }
  return value;
}

Result<CanonicalGraph> graph_from_value(Json value, bool parsed) {
  auto current = migrate_to_current(std::move(value), parsed);
  if (!current) return fail(std::move(current.error()));
  auto document = from_json_value<v::graph_v0_6_0::JsonGraph>(std::move(*current));
  if (!document) return fail(std::move(document.error()));
  return graph_from_operations(std::move(*document));
}

}  // namespace

Result<Json> migrate_json_to_v0_6_0(Json value) {
  return migrate_to_current(std::move(value), false);
}

Result<CanonicalGraph> migrate_graph_json(Json value) {
  return graph_from_value(std::move(value), false);
}

Result<CanonicalGraph> load_graph_json(std::string_view text) {
  // A current document is read straight from its text; anything else (older layouts,
  // faults and their messages) takes the road through a parsed value.
  if (auto document = v::graph_v0_6_0::read_graph_text(text, kUpToV0_5_0)) {
    return graph_from_operations(std::move(*document));
  }
  auto value = parse_json(text);
  if (!value) return fail(error_from_json(std::move(value.error().message)));
  return graph_from_value(std::move(*value), true);
}

Result<std::string> graph_to_json_text(const CanonicalGraph& graph) {
  auto value = v::graph_v0_6_0::graph_document_to_value(graph.document);
  if (!value) return fail(std::move(value.error()));
  // An input value set by an edit may nest deeper than a file can: refuse rather than
  // write a text that no longer loads.
  if (nests_deeper_than(*value, kJsonMaxDepth)) return fail("recursion limit exceeded");
  return write_json(*value);
}

}  // namespace exec_graph_toolbox
