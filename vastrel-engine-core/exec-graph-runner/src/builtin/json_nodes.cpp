#include "exec_graph_runner/builtin/json_nodes.hpp"

#include <memory>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_runner::builtin {

namespace {

// The registered name of a trait; the catalogue names the value traits first.
std::string trait_name_of(const Registry& registry, const GraphTraitId& trait) {
  std::optional<std::string_view> name = registry.get_trait_name(trait);
  if (!name) exec_graph_toolbox::invariant_failed("json nodes: trait name is not registered");
  return std::string(*name);
}

}  // namespace

NodeType json_encode_docs() {
  NodeType docs;
  docs.set_label("JSON Encode").set_description("Serializes a struct into JSON.");
  docs.add_input("data", "Struct to serialize.");
  docs.add_output("json", "Serialized JSON string.");
  return docs;
}

NodeType json_decode_docs() {
  NodeType docs;
  docs.set_label("JSON Decode").set_description("Deserializes a JSON string into a struct.");
  docs.add_input("json", "JSON string to deserialize.");
  docs.add_output("data", "Deserialized struct.");
  return docs;
}

Signature JsonEncode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::wildcard(0, PinContainer::Any)};
  s.outputs = {pins::data(registered_type<JsonValue>(registry, "json"))};
  return exec_graph_toolbox::signature_require_trait(
      std::move(s), 0, trait_name_of(registry, graph_trait_id<SerializeImpl>()));
}

Result<NodeInstance> JsonEncode::build(BuildContext& context) const {
  PinDataType type = required_input_type(context, 0, "json/encode");
  return sync_instance(make_node_runner([type, registry = context.registry()](RunContext& ctx) {
    return run_json_encode(type, registry, ctx);
  }));
}

Signature JsonDecode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::data(registered_type<JsonValue>(registry, "json"))};
  s.outputs = {pins::wildcard(0, PinContainer::Any)};
  return exec_graph_toolbox::signature_require_trait(
      std::move(s), 0, trait_name_of(registry, graph_trait_id<DeserializeImpl>()));
}

Result<NodeInstance> JsonDecode::build(BuildContext& context) const {
  Result<GraphBuildContext*> graph = require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  PinDataType type = required_output_type(**graph, 0, "json/decode");
  return sync_instance(make_node_runner([type, registry = context.registry()](RunContext& ctx) {
    return run_json_decode(type, registry, ctx);
  }));
}

Result<void> run_json_encode(const PinDataType& type, const SharedRegistry& registry,
                             RunContext& ctx) {
  Result<RegistryReadGuard> guard = registry.read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  Result<const Data*> value = ctx.input(0);
  if (!value) return std::unexpected(std::move(value.error()));
  const Registry& locked = guard->get();
  Result<const SerializeImpl*> impl =
      require_serialize(locked.get_impl<SerializeImpl>(type), locked, type);
  if (!impl) return std::unexpected(std::move(impl.error()));
  Result<Json> json = (*impl)->serialize((*value)->ref(), locked);
  if (!json) return std::unexpected(std::move(json.error()));
  // A value holding an earlier result nests one level deeper each pass; JSON values never
  // nest past the readers' limit, so the recursive operations on them stay bounded.
  if (Result<void> depth = check_json_depth(*json); !depth) {
    return std::unexpected(std::move(depth.error()));
  }
  return ctx.set_output_value<JsonValue>(0, JsonValue{std::move(*json)});
}

Result<void> run_json_decode(const PinDataType& type, const SharedRegistry& registry,
                             RunContext& ctx) {
  Result<RegistryReadGuard> guard = registry.read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  Result<const JsonValue*> input = ctx.input_as<JsonValue>(0);
  if (!input) return std::unexpected(std::move(input.error()));
  const Registry& locked = guard->get();
  Result<const DeserializeImpl*> impl =
      require_deserialize(locked.get_impl<DeserializeImpl>(type), locked, type);
  if (!impl) return std::unexpected(std::move(impl.error()));
  Result<Data> value = (*impl)->deserialize((*input)->value, locked);
  if (!value) return std::unexpected(std::move(value.error()));
  return ctx.set_output(0, std::move(*value));
}

void register_json_node_types(Registry& registry) {
  registry.register_node("json/encode", built_alike(std::make_unique<JsonEncode>()))
      .apply_docs(json_encode_docs())
      .set_category(CoreCategory::Utilities_Serialize);
  registry.register_node("json/decode", built_alike(std::make_unique<JsonDecode>()))
      .apply_docs(json_decode_docs())
      .set_category(CoreCategory::Utilities_Serialize);
}

}  // namespace exec_graph_runner::builtin
