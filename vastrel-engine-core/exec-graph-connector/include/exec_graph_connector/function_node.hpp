#pragma once
// A node definition made of two plain functions, for the connector's node types that keep
// no state of their own. Each pair of functions makes its own class, so every node type
// keeps its own implementation identifier; two kinds must therefore not share both.

#include "exec_graph_runner/node/node_definition.hpp"

namespace exec_graph_connector {

using exec_graph_runner::BuildContext;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::Registry;
using exec_graph_runner::Result;
using exec_graph_runner::Signature;

using SignatureFn = Signature (*)(const Registry& registry);
using BuildFn = Result<NodeInstance> (*)(BuildContext& context);

template <SignatureFn SignatureOf, BuildFn BuildOf>
class FunctionNodeDef final
    : public exec_graph_runner::NodeDefOf<FunctionNodeDef<SignatureOf, BuildOf>> {
 public:
  Signature signature(const Registry& registry) const override { return SignatureOf(registry); }
  Result<NodeInstance> build(BuildContext& context) const override { return BuildOf(context); }
};

}  // namespace exec_graph_connector
