#include <utility>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/containers/array_nodes.hpp"
#include "exec_graph_runner/containers/type_data.hpp"

namespace exec_graph_runner::nodes::containers::array {

namespace {

namespace tb = exec_graph_toolbox;

constexpr std::uint64_t kEnterPin = 0;
constexpr std::uint64_t kBreakPin = 1;
constexpr std::size_t kLoopBody = 0;
constexpr std::size_t kCompleted = 1;

using LenOp = decltype(ReflectArray::len);
using GetOp = decltype(ReflectArray::get);

std::int64_t stored_index(const GraphRunContext& flow) {
  Result<const Data*> slot = flow.memory(0);
  const std::int64_t* index =
      (!slot || *slot == nullptr) ? nullptr : (*slot)->downcast_ref<std::int64_t>();
  if (index == nullptr) {
    tb::invariant_failed("array/for_each resumed without its index in memory slot 0");
  }
  return *index;
}

Result<void> pass(LenOp len, GetOp get, GraphRunContext& flow) {
  const std::int64_t index = stored_index(flow);
  Result<const Data*> array = flow.input(0);
  if (!array) return std::unexpected(std::move(array.error()));
  Result<std::uint64_t> length = len((*array)->ref());
  if (!length) return std::unexpected(std::move(length.error()));
  if (index >= static_cast<std::int64_t>(*length)) return flow.continue_flow(kCompleted);
  Result<Data> element = get((*array)->ref(), index);
  if (!element) return std::unexpected(std::move(element.error()));
  if (auto r = flow.set_output(0, std::move(*element)); !r) return r;
  if (auto r = flow.set_output_integer(1, index); !r) return r;
  if (auto r = flow.set_memory_integer(0, index + 1); !r) return r;
  flow.push_flow(kResumePin);  // re-enters here once the body's chain has ended
  return flow.continue_flow(kLoopBody);
}

Result<void> run_for_each(LenOp len, GetOp get, GraphRunContext& ctx) {
  switch (ctx.pin()) {
    case kEnterPin:
      if (auto r = ctx.set_memory_integer(0, 0); !r) return r;
      return pass(len, get, ctx);
    case kBreakPin:
      // The re-entry frame of the loop under way stays pending; the marker makes it end
      // the loop with "Completed" instead of running the next element.
      ctx.clear_next_flow();
      return ctx.set_memory_integer(0, kForEachBroken);
    default:  // the re-entry frame pushed by a pass
      return pass(len, get, ctx);
  }
}

tb::SignaturePin wildcard_pin(PinContainer container) {
  tb::SignaturePin pin;
  pin.count = tb::PinCount::One;
  pin.type = tb::SigWildcard{0};
  pin.container = container;
  return pin;
}

}  // namespace

NodeType array_for_each_docs() {
  NodeType docs;
  docs.set_description("Iterates over the elements of the array.");
  docs.add_inflow("flow", "");
  docs.add_inflow("Break",
                  "If Break is triggered, the loop is stopped without executing the remaining "
                  "indices.");
  docs.add_input("Array", "The array to iterate over.");
  docs.add_outflow("Loop Body", "Triggered for each iteration.");
  docs.add_outflow("Completed", "Triggered when the loop is finished.");
  docs.add_output("Element", "Current element.");
  docs.add_output("Index", "Current index.");
  return docs;
}

Signature ArrayForEachNode::signature(const Registry& registry) const {
  const PinDataType integer = builtin::registered_type<std::int64_t>(registry, "i64");
  Signature signature;
  signature = tb::signature_input(std::move(signature), flow());
  signature = tb::signature_input_pin(std::move(signature), wildcard_pin(PinContainer::Array));
  signature = tb::signature_input(std::move(signature), flow());
  signature = tb::signature_output_pin(std::move(signature), wildcard_pin(PinContainer::Single));
  signature = tb::signature_output(std::move(signature), flow());
  signature = tb::signature_output(std::move(signature), integer);
  signature = tb::signature_output(std::move(signature), flow());
  return signature;
}

Result<NodeInstance> ArrayForEachNode::build(BuildContext& context) const {
  const PinDataType& type = builtin::required_input_type(context, 0, id());
  Result<ReflectArray> ops = exec_graph_runner::containers::resolve_type_data<ReflectArray>(
      context.registry(), type, kInputNotArray);
  if (!ops) return std::unexpected(std::move(ops.error()));
  NodeRunner runner = builtin::graph_runner([len = ops->len, get = ops->get](GraphRunContext& ctx) {
    return run_for_each(len, get, ctx);
  });
  return node_instance::Sync{std::move(runner), MemoryRequests{std::nullopt}};
}

}  // namespace exec_graph_runner::nodes::containers::array
