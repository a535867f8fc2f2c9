#include "exec_graph_runner/containers/option_nodes.hpp"

#include <array>
#include <utility>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/containers/type_data.hpp"

namespace exec_graph_runner::nodes::containers::option {

namespace {

namespace tb = exec_graph_toolbox;
using exec_graph_runner::containers::resolve_type_data;
using K = OptionNodeKind;

struct OptionNodeInfo {
  std::string_view id;
  std::string_view description;
};

const OptionNodeInfo& info(OptionNodeKind kind) {
  static constexpr std::array<OptionNodeInfo, 6> table = {{
      {"option/make_some", "Wraps a value into an Option."},
      {"option/make_none", "Creates a None Option of the given type."},
      {"option/is_some", "Returns true if Option is non-empty."},
      {"option/is_none", "Returns true if Option is empty."},
      {"option/unwrap_or",
       "Returns the contained value if option has it, otherwise returns the default value."},
      {"option/unwrap_or_error",
       "Returns the contained value if option has it, otherwise returns an error."},
  }};
  return table[static_cast<std::size_t>(kind)];
}

tb::SignaturePin wildcard_pin(PinContainer container) {
  tb::SignaturePin pin;
  pin.count = tb::PinCount::One;
  pin.type = tb::SigWildcard{0};
  pin.container = container;
  return pin;
}

bool uses_output_type(OptionNodeKind kind) { return kind == K::MakeSome || kind == K::MakeNone; }

Result<void> error_of(Error error) { return std::unexpected(std::move(error)); }

Result<void> set_data(RunContext& ctx, Result<Data> value) {
  if (!value) return error_of(std::move(value.error()));
  return ctx.set_output(0, std::move(*value));
}

Result<void> run(OptionNodeKind kind, const ReflectOption& ops, RunContext& ctx) {
  if (kind == K::MakeNone) return ctx.set_output(0, ops.none());
  Result<const Data*> first = ctx.input(0);
  if (!first) return error_of(std::move(first.error()));
  const DataRef value = (*first)->ref();
  switch (kind) {
    case K::MakeSome:
      return set_data(ctx, ops.some(value));
    case K::IsSome:
    case K::IsNone: {
      Result<bool> answer = kind == K::IsSome ? ops.is_some(value) : ops.is_none(value);
      if (!answer) return error_of(std::move(answer.error()));
      return ctx.set_output_value<bool>(0, *answer);
    }
    case K::UnwrapOr: {
      // The default is read even when the option holds a value.
      Result<const Data*> fallback = ctx.input(1);
      if (!fallback) return error_of(std::move(fallback.error()));
      return set_data(ctx, ops.unwrap_or(value, (*fallback)->ref()));
    }
    case K::UnwrapOrError:
      return set_data(ctx, ops.unwrap(value));
    case K::MakeNone:
      break;
  }
  tb::invariant_failed("option node runner without an operation");
}

}  // namespace

std::string_view option_node_id(OptionNodeKind kind) { return info(kind).id; }

NodeType option_node_docs(OptionNodeKind kind) {
  NodeType docs;
  docs.set_description(info(kind).description);
  switch (kind) {
    case K::MakeSome:
      docs.add_input("Value", "");
      break;
    case K::MakeNone:
      break;
    case K::IsSome:
    case K::IsNone:
    case K::UnwrapOrError:
      docs.add_input("Option", "");
      break;
    case K::UnwrapOr:
      docs.add_input("Option", "");
      docs.add_input("Default", "");
      break;
  }
  docs.add_output("Result", "");
  return docs;
}

Signature option_node_signature(OptionNodeKind kind, const Registry& registry) {
  Signature signature;
  switch (kind) {
    case K::MakeSome:
      signature = tb::signature_input_pin(std::move(signature), wildcard_pin(PinContainer::Single));
      return tb::signature_output_pin(std::move(signature), wildcard_pin(PinContainer::Option));
    case K::MakeNone:
      return tb::signature_output_pin(std::move(signature), wildcard_pin(PinContainer::Option));
    case K::IsSome:
    case K::IsNone:
      signature = tb::signature_input_pin(std::move(signature), wildcard_pin(PinContainer::Option));
      return tb::signature_output(std::move(signature),
                                  builtin::registered_type<bool>(registry, "boolean"));
    case K::UnwrapOr:
      signature = tb::signature_input_pin(std::move(signature), wildcard_pin(PinContainer::Option));
      signature = tb::signature_input_pin(std::move(signature), wildcard_pin(PinContainer::Single));
      return tb::signature_output_pin(std::move(signature), wildcard_pin(PinContainer::Single));
    case K::UnwrapOrError:
      signature = tb::signature_input_pin(std::move(signature), wildcard_pin(PinContainer::Option));
      return tb::signature_output_pin(std::move(signature), wildcard_pin(PinContainer::Single));
  }
  return signature;
}

Result<NodeInstance> build_option_node(OptionNodeKind kind, BuildContext& context) {
  const PinDataType* type = nullptr;
  const char* missing = kInputNotOption;
  if (uses_output_type(kind)) {
    Result<GraphBuildContext*> graph = builtin::require_graph_build_context(context);
    if (!graph) return std::unexpected(std::move(graph.error()));
    type = &builtin::required_output_type(**graph, 0, option_node_id(kind));
    missing = kOutputNotOption;
  } else {
    type = &builtin::required_input_type(context, 0, option_node_id(kind));
  }
  Result<ReflectOption> ops = resolve_type_data<ReflectOption>(context.registry(), *type, missing);
  if (!ops) return std::unexpected(std::move(ops.error()));
  return sync_instance(
      make_node_runner([kind, ops = *ops](RunContext& ctx) { return run(kind, ops, ctx); }));
}

}  // namespace exec_graph_runner::nodes::containers::option
