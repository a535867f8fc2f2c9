#include "exec_graph_runner/containers/array_nodes.hpp"

#include <utility>
#include <vector>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/containers/type_data.hpp"

namespace exec_graph_runner::nodes::containers::array {

namespace {

namespace tb = exec_graph_toolbox;
using exec_graph_runner::containers::resolve_type_data;

struct PinText {
  std::string_view name;
  std::string_view description;
};

struct ArrayNodeInfo {
  std::string_view id;
  std::string_view description;
  std::vector<PinText> inputs;
  std::vector<PinText> outputs;
};

const ArrayNodeInfo& info(ArrayNodeKind kind) {
  static const std::array<ArrayNodeInfo, 17> table = {{
      {"array/make",
       "Creates an array from the given elements.",
       {{"@A", ""}},
       {{"Result", "The array with the given elements."}}},
      {"array/add",
       "Adds an element to the end of the array.",
       {{"Array", "The array to add element to."}, {"Element", "The element to add to the array."}},
       {{"Result", "The array with the element added."},
        {"Index", "The index of the added element."}}},
      {"array/append",
       "Appends an array to the end of another array.",
       {{"Array1", "The array to append to."}, {"Array2", "Another array."}},
       {{"Result", "Concatenated array."}}},
      {"array/contains",
       "Returns true if the array contains the given element.",
       {{"Array", "The array to search in."}, {"Element", "The element to look for."}},
       {{"Result", "True if the element was found in the array."}}},
      {"array/find",
       "Finds the index of the first occurrence of the given element within the array.",
       {{"Array", "The array to search in."}, {"Element", "The element to look for."}},
       {{"Result", "The index of the element in the array, or -1 if not found."}}},
      {"array/get",
       "Gets the element at the given index.",
       {{"Array", "The array to get the element from."},
        {"Index", "The index of the element to get."}},
       {{"Result", "The element at the given index."}}},
      {"array/equals",
       "Returns true if the two arrays are equal.",
       {{"Array1", "The first array."}, {"Array2", "The second array."}},
       {{"Result", "True if the arrays are identical."}}},
      {"array/insert",
       "Inserts an element at the given index, shifting all elements after it to the right.",
       {{"Array", "The array to insert the element into."},
        {"Element", "The element to insert."},
        {"Index", "The index to insert the element at."}},
       {{"Result", "The array with the element inserted."}}},
      {"array/is_empty",
       "Checks if the array is empty.",
       {{"Array", "The array to check."}},
       {{"Result", "True if the array is empty."}}},
      {"array/is_not_empty",
       "Checks if the array is not empty.",
       {{"Array", "The array to check."}},
       {{"Result", "True if the array is not empty."}}},
      {"array/is_valid_index",
       "Checks if the given index is valid for the array.",
       {{"Array", "The array to check."}, {"Index", "The index to check."}},
       {{"Result", "True if the index is valid."}}},
      {"array/length",
       "Gets the number of elements of the array.",
       {{"Array", "The array to get the length of."}},
       {{"Result", "The length of the array."}}},
      {"array/remove_index",
       "Removes the element at the given index, shifting all elements after it to the left.",
       {{"Array", "The array to remove the element from."},
        {"Index", "The index of the element to remove."}},
       {{"Result", "The array with the element removed."}}},
      {"array/remove",
       "Removes the first occurrence of the given element from the array.",
       {{"Array", "The array to remove the element from."}, {"Element", "The element to remove."}},
       {{"Result", "The array with the element removed."},
        {"Removed", "True if any element was removed."}}},
      {"array/reverse",
       "Reverses the order of the elements in the array.",
       {{"Array", "The array to reverse."}},
       {{"Result", "The array with the elements reversed."}}},
      {"array/set",
       "Sets the element at the given index.",
       {{"Array", "The array to set the element in."},
        {"Element", "The element to set."},
        {"Index", "The index to set the element at."}},
       {{"Result", "The array with the element set."}}},
      {"array/swap",
       "Swaps the elements at the specified positions.",
       {{"Array", "The array to swap elements in."},
        {"Index1", "The first index."},
        {"Index2", "The second index."}},
       {{"Result", "The array with the elements swapped."}}},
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

// Pin types of the signatures: array of T, T, i64, boolean.
enum class Pin : std::uint8_t { Array, Element, Integer, Boolean };

struct PinTypes {
  PinDataType integer;
  PinDataType boolean;
};

Signature add_pin(Signature signature, Pin pin, bool input, const PinTypes& types) {
  auto add_wildcard = [&](PinContainer container) {
    return input ? tb::signature_input_pin(std::move(signature), wildcard_pin(container))
                 : tb::signature_output_pin(std::move(signature), wildcard_pin(container));
  };
  auto add_concrete = [&](const PinDataType& type) {
    return input ? tb::signature_input(std::move(signature), type)
                 : tb::signature_output(std::move(signature), type);
  };
  switch (pin) {
    case Pin::Array:
      return add_wildcard(PinContainer::Array);
    case Pin::Element:
      return add_wildcard(PinContainer::Single);
    case Pin::Integer:
      return add_concrete(types.integer);
    case Pin::Boolean:
      return add_concrete(types.boolean);
  }
  return signature;
}

struct PinLayout {
  std::vector<Pin> inputs;
  std::vector<Pin> outputs;
};

PinLayout layout(ArrayNodeKind kind) {
  using K = ArrayNodeKind;
  switch (kind) {
    case K::Make:
      return {{}, {Pin::Array}};  // the variadic element pin is added apart
    case K::Add:
      return {{Pin::Array, Pin::Element}, {Pin::Array, Pin::Integer}};
    case K::Append:
      return {{Pin::Array, Pin::Array}, {Pin::Array}};
    case K::Contains:
      return {{Pin::Array, Pin::Element}, {Pin::Boolean}};
    case K::Find:
      return {{Pin::Array, Pin::Element}, {Pin::Integer}};
    case K::Get:
      return {{Pin::Array, Pin::Integer}, {Pin::Element}};
    case K::Equals:
      return {{Pin::Array, Pin::Array}, {Pin::Boolean}};
    case K::Insert:
      return {{Pin::Array, Pin::Element, Pin::Integer}, {Pin::Array}};
    case K::IsEmpty:
    case K::IsNotEmpty:
      return {{Pin::Array}, {Pin::Boolean}};
    case K::IsValidIndex:
      return {{Pin::Array, Pin::Integer}, {Pin::Boolean}};
    case K::Length:
      return {{Pin::Array}, {Pin::Integer}};
    case K::RemoveIndex:
      return {{Pin::Array, Pin::Integer}, {Pin::Array}};
    case K::Remove:
      return {{Pin::Array, Pin::Element}, {Pin::Array, Pin::Boolean}};
    case K::Reverse:
      return {{Pin::Array}, {Pin::Array}};
    case K::Set:
      return {{Pin::Array, Pin::Element, Pin::Integer}, {Pin::Array}};
    case K::Swap:
      return {{Pin::Array, Pin::Integer, Pin::Integer}, {Pin::Array}};
  }
  return {};
}

// ---- runners ----

Result<void> error_of(Error error) { return std::unexpected(std::move(error)); }

Result<DataRef> read(const RunContext& ctx, std::size_t index) {
  Result<const Data*> value = ctx.input(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return (*value)->ref();
}

Result<std::int64_t> read_integer(const RunContext& ctx, std::size_t index) {
  Result<const std::int64_t*> value = ctx.input_as<std::int64_t>(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return **value;
}

Result<void> set_data(RunContext& ctx, std::size_t index, Result<Data> value) {
  if (!value) return error_of(std::move(value.error()));
  return ctx.set_output(index, std::move(*value));
}

template <class T>
Result<void> set_plain(RunContext& ctx, std::size_t index, Result<T> value) {
  if (!value) return error_of(std::move(value.error()));
  return ctx.set_output_value<T>(index, std::move(*value));
}

#define TRY_READ(var, expr)                                        \
  auto var##_read = (expr);                                        \
  if (!var##_read) return error_of(std::move(var##_read.error())); \
  auto var = *var##_read

Result<void> run_make(const ReflectArray& ops, std::size_t count, RunContext& ctx) {
  std::vector<DataRef> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TRY_READ(value, read(ctx, i));
    values.push_back(value);
  }
  return set_data(ctx, 0, ops.from_values(std::move(values)));
}

Result<void> run(ArrayNodeKind kind, const ReflectArray& ops, RunContext& ctx) {
  using K = ArrayNodeKind;
  switch (kind) {
    case K::Make:
      break;  // has its own runner
    case K::Add: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(element, read(ctx, 1));
      Result<ArrayPush> pushed = ops.push(array, element);
      if (!pushed) return error_of(std::move(pushed.error()));
      if (auto r = ctx.set_output(0, std::move(pushed->array)); !r) return r;
      return ctx.set_output_value<std::int64_t>(1, static_cast<std::int64_t>(pushed->index));
    }
    case K::Append: {
      TRY_READ(first, read(ctx, 0));
      TRY_READ(second, read(ctx, 1));
      return set_data(ctx, 0, ops.append(first, second));
    }
    case K::Contains: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(element, read(ctx, 1));
      return set_plain<bool>(ctx, 0, ops.contains(array, element));
    }
    case K::Equals: {
      TRY_READ(first, read(ctx, 0));
      TRY_READ(second, read(ctx, 1));
      return set_plain<bool>(ctx, 0, ops.equals(first, second));
    }
    case K::Find: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(element, read(ctx, 1));
      return set_plain<std::int64_t>(ctx, 0, ops.find(array, element));
    }
    case K::Get: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(index, read_integer(ctx, 1));
      return set_data(ctx, 0, ops.get(array, index));
    }
    case K::RemoveIndex: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(index, read_integer(ctx, 1));
      return set_data(ctx, 0, ops.remove_index(array, index));
    }
    case K::Insert: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(element, read(ctx, 1));
      TRY_READ(index, read_integer(ctx, 2));
      return set_data(ctx, 0, ops.insert(array, element, index));
    }
    case K::Set: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(element, read(ctx, 1));
      TRY_READ(index, read_integer(ctx, 2));
      return set_data(ctx, 0, ops.set(array, index, element));
    }
    case K::Swap: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(first, read_integer(ctx, 1));
      TRY_READ(second, read_integer(ctx, 2));
      return set_data(ctx, 0, ops.swap(array, first, second));
    }
    case K::Remove: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(element, read(ctx, 1));
      Result<ArrayRemove> removed = ops.remove(array, element);
      if (!removed) return error_of(std::move(removed.error()));
      if (auto r = ctx.set_output(0, std::move(removed->array)); !r) return r;
      return ctx.set_output_value<bool>(1, removed->removed);
    }
    case K::Reverse: {
      TRY_READ(array, read(ctx, 0));
      return set_data(ctx, 0, ops.reverse(array));
    }
    case K::Length:
    case K::IsEmpty:
    case K::IsNotEmpty: {
      TRY_READ(array, read(ctx, 0));
      Result<std::uint64_t> length = ops.len(array);
      if (!length) return error_of(std::move(length.error()));
      if (kind == K::Length) {
        return ctx.set_output_value<std::int64_t>(0, static_cast<std::int64_t>(*length));
      }
      return ctx.set_output_value<bool>(0, (*length == 0) == (kind == K::IsEmpty));
    }
    case K::IsValidIndex: {
      TRY_READ(array, read(ctx, 0));
      TRY_READ(index, read_integer(ctx, 1));
      Result<std::uint64_t> length = ops.len(array);
      if (!length) return error_of(std::move(length.error()));
      const bool valid = index >= 0 && index < static_cast<std::int64_t>(*length);
      return ctx.set_output_value<bool>(0, valid);
    }
  }
  exec_graph_toolbox::invariant_failed("array node runner without an operation");
}

#undef TRY_READ

}  // namespace

std::string_view array_node_id(ArrayNodeKind kind) { return info(kind).id; }

NodeType array_node_docs(ArrayNodeKind kind) {
  const ArrayNodeInfo& node = info(kind);
  NodeType docs;
  docs.set_description(node.description);
  for (const PinText& pin : node.inputs) docs.add_input(pin.name, pin.description);
  for (const PinText& pin : node.outputs) docs.add_output(pin.name, pin.description);
  return docs;
}

Signature array_node_signature(ArrayNodeKind kind, const Registry& registry) {
  const PinTypes types{builtin::registered_type<std::int64_t>(registry, "i64"),
                       builtin::registered_type<bool>(registry, "boolean")};
  Signature signature;
  if (kind == ArrayNodeKind::Make) {
    tb::SignaturePin elements = wildcard_pin(PinContainer::Single);
    elements.count = tb::PinCount::ZeroOrMore;
    elements.default_count = 2;
    signature = tb::signature_input_pin(std::move(signature), elements);
  }
  const PinLayout pins = layout(kind);
  for (Pin pin : pins.inputs) signature = add_pin(std::move(signature), pin, true, types);
  for (Pin pin : pins.outputs) signature = add_pin(std::move(signature), pin, false, types);
  return signature;
}

Result<NodeInstance> build_array_node(ArrayNodeKind kind, BuildContext& context) {
  if (kind == ArrayNodeKind::Make) {
    Result<GraphBuildContext*> graph = builtin::require_graph_build_context(context);
    if (!graph) return std::unexpected(std::move(graph.error()));
    const PinDataType& type = builtin::required_output_type(**graph, 0, "array/make");
    Result<ReflectArray> ops =
        resolve_type_data<ReflectArray>(context.registry(), type, kOutputNotArray);
    if (!ops) return std::unexpected(std::move(ops.error()));
    const std::size_t count = context.input_count();
    return sync_instance(make_node_runner(
        [ops = *ops, count](RunContext& ctx) { return run_make(ops, count, ctx); }));
  }
  const PinDataType& type = builtin::required_input_type(context, 0, array_node_id(kind));
  Result<ReflectArray> ops =
      resolve_type_data<ReflectArray>(context.registry(), type, kInputNotArray);
  if (!ops) return std::unexpected(std::move(ops.error()));
  return sync_instance(
      make_node_runner([kind, ops = *ops](RunContext& ctx) { return run(kind, ops, ctx); }));
}

}  // namespace exec_graph_runner::nodes::containers::array
