#pragma once
// "convert/any/2" ("Convert") and its predecessor "convert/any" ("Convert (legacy)"): a value
// of one data type becomes the other through the converter the registry holds for exactly
// that pair. The converter is found at build and kept by the runner.

#include <memory>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::builtin {

NodeType convert_legacy_docs();
NodeType convert_docs();

// One unnamed input and output, both user-defined with any container.
class LegacyConvertNode final : public NodeDefOf<LegacyConvertNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// "In" (wildcard 0) -> "Out" (wildcard 1), both single.
class ConvertNode final : public NodeDefOf<ConvertNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Finds the converter for (input 0 type, output 0 type): "registry lock poisoned",
// "conversion not implemented for those types".
Result<NodeInstance> build_convert(BuildContext& context);
Result<void> run_convert(const Converter& converter, RunContext& ctx);

}  // namespace exec_graph_runner::builtin
