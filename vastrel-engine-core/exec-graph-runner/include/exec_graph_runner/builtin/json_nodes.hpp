#pragma once
// "json/encode" and "json/decode": turn a value of any serialisable data type into a
// `JsonValue` and back, through the Serialize and Deserialize implementations the registry
// holds for the data type bound to the node's wildcard (container included). Neither
// parses nor prints JSON text.

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_runner/values/json_value.hpp"

namespace exec_graph_runner::builtin {

NodeType json_encode_docs();
NodeType json_decode_docs();

// "data" (wildcard 0, any container, must implement "Serialize") -> "json".
class JsonEncode final : public NodeDefOf<JsonEncode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// "json" -> "data" (wildcard 0, any container, must implement "Deserialize").
class JsonDecode final : public NodeDefOf<JsonDecode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// The two node types with their documentation and category Utilities/Serialize, for a
// caller that holds the write lock (`registration::register_json_nodes` adds the data type).
void register_json_node_types(Registry& registry);

// Runner bodies: `type` is the data type bound at build.
Result<void> run_json_encode(const PinDataType& type, const SharedRegistry& registry,
                             RunContext& ctx);
Result<void> run_json_decode(const PinDataType& type, const SharedRegistry& registry,
                             RunContext& ctx);

}  // namespace exec_graph_runner::builtin
