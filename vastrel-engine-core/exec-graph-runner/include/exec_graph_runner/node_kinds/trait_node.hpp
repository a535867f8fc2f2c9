#pragma once
// Operator-trait nodes: comparison, to-string, NaN tests and interpolation on whatever
// data type reaches wildcard 0, provided that type implements the node's graph trait.
//
// The operation is resolved once per graph node at build time, under the registry's read
// lock; the runner keeps only that one function and runs without any lock.
//
//   UnaryTraitNode<ReflectToString>   wildcard 0 -> "string"
//   UnaryTraitNode<ReflectCheckNaN>   wildcard 0 -> "boolean"
//   CompareTraitNode<ReflectEq / Ord> wildcard 0, wildcard 0 -> "boolean"
//   InterpolateTraitNode<ReflectLerp / Slerp> wildcard 0, wildcard 0, "f64" -> wildcard 0

#include <string>
#include <string_view>
#include <type_traits>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/operators/operator_data.hpp"
#include "exec_graph_runner/operators/operator_records.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner {

inline constexpr const char* kMissingTraitRegistration = "missing trait registration";

namespace trait_node_detail {

// Wildcard 0, count one, single, not constant.
exec_graph_toolbox::SignaturePin wildcard_pin();
[[noreturn]] void missing_trait_name();
[[noreturn]] void build_without_inputs();
[[noreturn]] void missing_signature_type(std::string_view what);

template <class T>
PinDataType data_type_of(const Registry& registry, std::string_view what) {
  std::optional<PinDataType> type = registry.data_type_of<T>();
  if (!type) missing_signature_type(what);
  return *type;
}

template <class Record>
Signature require_trait(const Registry& registry, Signature signature) {
  std::optional<std::string_view> name = registry.get_trait_name(graph_trait_id<Record>());
  if (!name) missing_trait_name();
  return exec_graph_toolbox::signature_require_trait(std::move(signature), 0, std::string(*name));
}

// The trait's record for the data type bound to the node's first input: the registry's
// own implementation table first, then the type registration of its value type.
template <class Record>
Result<const Record*> find_record(const Registry& registry, const PinDataType& type) {
  if (const Record* record = registry.get_impl<Record>(type)) return record;
  if (std::optional<TypeId> value_type = registry.type_id_of_data_type(type)) {
    if (const TypeRegistration* reg = registry.reflection_registration(*value_type)) {
      if (const Record* record = reg->template get<Record>()) return record;
    }
  }
  return exec_graph_toolbox::fail(kMissingTraitRegistration);
}

// Resolves the operation for one graph node; the read lock is held only for the lookups.
template <class Record, class Op>
Result<Op> resolve_operation(BuildContext& context, Op (*select)(const Record&)) {
  Result<RegistryReadGuard> guard = context.registry().read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (context.input_count() == 0) build_without_inputs();
  Result<const Record*> record = find_record<Record>(guard->get(), context.input_pin(0).type);
  if (!record) return std::unexpected(std::move(record.error()));
  return select(**record);
}

// Unary operations give a string (to-string) or a boolean (NaN tests).
template <class Record>
struct UnaryTraits;
template <>
struct UnaryTraits<ReflectToString> {
  using Op = nodes::operators::ToStringOp;
  using Output = std::string;
};
template <>
struct UnaryTraits<ReflectCheckNaN> {
  using Op = nodes::operators::CheckOp;
  using Output = bool;
};

}  // namespace trait_node_detail

template <class Record>
class UnaryTraitNode final : public NodeDefOf<UnaryTraitNode<Record>> {
 public:
  using Op = typename trait_node_detail::UnaryTraits<Record>::Op;
  using Output = typename trait_node_detail::UnaryTraits<Record>::Output;
  using Selector = Op (*)(const Record&);
  explicit UnaryTraitNode(Selector select) : select_(select) {}

  Signature signature(const Registry& registry) const override {
    Signature signature =
        exec_graph_toolbox::signature_input_pin(Signature{}, trait_node_detail::wildcard_pin());
    signature = exec_graph_toolbox::signature_output(
        std::move(signature), trait_node_detail::data_type_of<Output>(registry, "result"));
    return trait_node_detail::require_trait<Record>(registry, std::move(signature));
  }

  Result<NodeInstance> build(BuildContext& context) const override {
    Result<Op> op = trait_node_detail::resolve_operation<Record>(context, select_);
    if (!op) return std::unexpected(std::move(op.error()));
    return sync_instance(make_node_runner([op = *op](RunContext& ctx) { return run(op, ctx); }));
  }

  static Result<void> run(Op op, RunContext& ctx) {
    Result<const Data*> value = ctx.input(0);
    if (!value) return std::unexpected(std::move(value.error()));
    Result<Output> result = op((*value)->ref());
    if (!result) return std::unexpected(std::move(result.error()));
    return ctx.set_output_value<Output>(0, std::move(*result));
  }

 private:
  Selector select_;
};

template <class Record>
class CompareTraitNode final : public NodeDefOf<CompareTraitNode<Record>> {
 public:
  using Op = nodes::operators::CompareOp;
  using Selector = Op (*)(const Record&);
  explicit CompareTraitNode(Selector select) : select_(select) {}

  Signature signature(const Registry& registry) const override {
    Signature signature =
        exec_graph_toolbox::signature_input_pin(Signature{}, trait_node_detail::wildcard_pin());
    signature = exec_graph_toolbox::signature_input_pin(std::move(signature),
                                                        trait_node_detail::wildcard_pin());
    signature = exec_graph_toolbox::signature_output(
        std::move(signature), trait_node_detail::data_type_of<bool>(registry, "boolean"));
    return trait_node_detail::require_trait<Record>(registry, std::move(signature));
  }

  Result<NodeInstance> build(BuildContext& context) const override {
    Result<Op> op = trait_node_detail::resolve_operation<Record>(context, select_);
    if (!op) return std::unexpected(std::move(op.error()));
    if constexpr (std::is_same_v<Record, ReflectOrd>) {
      // Orderings of the plain numbers, done inline: the operation then is exactly one of these.
      using nodes::operators::detail::compare;
      using nodes::operators::detail::OrdOp;
      if (*op == &compare<std::int64_t, OrdOp::Lt>) return plain<std::int64_t, OrdOp::Lt>(*op);
      if (*op == &compare<std::int64_t, OrdOp::Le>) return plain<std::int64_t, OrdOp::Le>(*op);
      if (*op == &compare<std::int64_t, OrdOp::Gt>) return plain<std::int64_t, OrdOp::Gt>(*op);
      if (*op == &compare<std::int64_t, OrdOp::Ge>) return plain<std::int64_t, OrdOp::Ge>(*op);
      if (*op == &compare<double, OrdOp::Lt>) return plain<double, OrdOp::Lt>(*op);
      if (*op == &compare<double, OrdOp::Le>) return plain<double, OrdOp::Le>(*op);
      if (*op == &compare<double, OrdOp::Gt>) return plain<double, OrdOp::Gt>(*op);
      if (*op == &compare<double, OrdOp::Ge>) return plain<double, OrdOp::Ge>(*op);
    }
    return sync_instance(boxed_node_runner(
        *op,
        [](const Op* held) {
          return NodeRunnerFn([held](RunContext& ctx) { return run(*held, ctx); });
        },
        [](const void* bound, RunContext& ctx) -> Result<void> {
          if (kernel(bound, ctx.direct_inputs(), ctx.direct_input_count(), ctx.direct_outputs(),
                     ctx.direct_output_count())) {
            return {};
          }
          return run(*static_cast<const Op*>(bound), ctx);
        },
        &kernel));
  }

  // Both inputs read where they are; a failure takes the general way for its message.
  static bool kernel(const void* bound, const Data* const* inputs, std::size_t input_count,
                     Data* outputs, std::size_t output_count) {
    if (input_count != 2 || output_count == 0) return false;
    Result<bool> result = (*static_cast<const Op*>(bound))(inputs[0]->ref(), inputs[1]->ref());
    if (!result) return false;
    outputs[0].store<bool>(*result);
    return true;
  }

  [[gnu::noinline]] static Result<void> run(Op op, RunContext& ctx) {
    Result<const Data*> a = ctx.input_value(0);
    if (!a) return std::unexpected(std::move(a.error()));
    Result<const Data*> b = ctx.input_value(1);
    if (!b) return std::unexpected(std::move(b.error()));
    Result<bool> result = op((*a)->ref(), (*b)->ref());
    if (!result) return std::unexpected(std::move(result.error()));
    return ctx.set_output_value<bool>(0, *result);
  }

 private:
  // A runner for an operation known to be `compare<T, O>`: two T inputs are compared in place,
  // anything else goes to the operation.
  template <class T, nodes::operators::detail::OrdOp O>
  static Result<NodeInstance> plain(Op op) {
    return sync_instance(boxed_node_runner(
        op,
        [](const Op* held) {
          return NodeRunnerFn([held](RunContext& ctx) { return run(*held, ctx); });
        },
        [](const void* bound, RunContext& ctx) -> Result<void> {
          if (plain_kernel<T, O>(bound, ctx.direct_inputs(), ctx.direct_input_count(),
                                 ctx.direct_outputs(), ctx.direct_output_count())) {
            return {};
          }
          return run(*static_cast<const Op*>(bound), ctx);
        },
        &plain_kernel<T, O>));
  }
  template <class T, nodes::operators::detail::OrdOp O>
  [[gnu::always_inline]] static bool ordered(const T& x, const T& y) {
    using nodes::operators::detail::OrdOp;
    if constexpr (O == OrdOp::Lt) return x < y;
    if constexpr (O == OrdOp::Le) return x <= y;
    if constexpr (O == OrdOp::Gt) return x > y;
    if constexpr (O == OrdOp::Ge) return x >= y;
  }
  template <class T, nodes::operators::detail::OrdOp O>
  static bool plain_kernel(const void* bound, const Data* const* inputs, std::size_t input_count,
                           Data* outputs, std::size_t output_count) {
    if (input_count != 2 || output_count == 0) return false;
    if constexpr (Data::fits_inline<T>) {
      // Plain values in their handles and an output slot with nothing to release: done here,
      // calling nothing.
      const T* x = inputs[0]->template inline_ref<T>();
      const T* y = inputs[1]->template inline_ref<T>();
      if (x != nullptr && y != nullptr && holds_no_block(outputs[0])) {
        put_inline<bool>(outputs[0], ordered<T, O>(*x, *y));
        return true;
      }
    }
    return general_plain_kernel<T, O>(bound, inputs, outputs);
  }
  template <class T, nodes::operators::detail::OrdOp O>
  [[gnu::noinline]] static bool general_plain_kernel(const void*, const Data* const* inputs,
                                                     Data* outputs) {
    const T* x = inputs[0]->template downcast_ref<T>();
    const T* y = inputs[1]->template downcast_ref<T>();
    if (x == nullptr || y == nullptr) return false;
    outputs[0].store<bool>(ordered<T, O>(*x, *y));
    return true;
  }

  Selector select_;
};

template <class Record>
class InterpolateTraitNode final : public NodeDefOf<InterpolateTraitNode<Record>> {
 public:
  using Op = nodes::operators::InterpolateOp;
  using Selector = Op (*)(const Record&);
  explicit InterpolateTraitNode(Selector select) : select_(select) {}

  Signature signature(const Registry& registry) const override {
    Signature signature =
        exec_graph_toolbox::signature_input_pin(Signature{}, trait_node_detail::wildcard_pin());
    signature = exec_graph_toolbox::signature_input_pin(std::move(signature),
                                                        trait_node_detail::wildcard_pin());
    signature = exec_graph_toolbox::signature_input(
        std::move(signature), trait_node_detail::data_type_of<double>(registry, "f64"));
    signature = exec_graph_toolbox::signature_output_pin(std::move(signature),
                                                         trait_node_detail::wildcard_pin());
    return trait_node_detail::require_trait<Record>(registry, std::move(signature));
  }

  Result<NodeInstance> build(BuildContext& context) const override {
    Result<Op> op = trait_node_detail::resolve_operation<Record>(context, select_);
    if (!op) return std::unexpected(std::move(op.error()));
    return sync_instance(make_node_runner([op = *op](RunContext& ctx) { return run(op, ctx); }));
  }

  static Result<void> run(Op op, RunContext& ctx) {
    Result<const Data*> a = ctx.input_value(0);
    if (!a) return std::unexpected(std::move(a.error()));
    Result<const Data*> b = ctx.input_value(1);
    if (!b) return std::unexpected(std::move(b.error()));
    Result<const double*> alpha = ctx.input_as<double>(2);
    if (!alpha) return std::unexpected(std::move(alpha.error()));
    Result<Data> result = op((*a)->ref(), (*b)->ref(), **alpha);
    if (!result) return std::unexpected(std::move(result.error()));
    return ctx.set_output(0, std::move(*result));
  }

 private:
  Selector select_;
};

// The six instances the catalogue registers its eleven node types on.
using ToStringTraitNode = UnaryTraitNode<ReflectToString>;
using NaNTraitNode = UnaryTraitNode<ReflectCheckNaN>;
using EqTraitNode = CompareTraitNode<ReflectEq>;
using OrdTraitNode = CompareTraitNode<ReflectOrd>;
using LerpTraitNode = InterpolateTraitNode<ReflectLerp>;
using SlerpTraitNode = InterpolateTraitNode<ReflectSlerp>;

// Selectors: entry 0, 1, 2 or 3 of a record.
namespace trait_select {
inline nodes::operators::ToStringOp to_string(const ReflectToString& r) { return r.to_string; }
inline nodes::operators::CheckOp is_nan(const ReflectCheckNaN& r) { return r.is_nan; }
inline nodes::operators::CheckOp is_finite(const ReflectCheckNaN& r) { return r.is_finite; }
inline nodes::operators::CompareOp eq(const ReflectEq& r) { return r.eq; }
inline nodes::operators::CompareOp ne(const ReflectEq& r) { return r.ne; }
inline nodes::operators::CompareOp lt(const ReflectOrd& r) { return r.lt; }
inline nodes::operators::CompareOp le(const ReflectOrd& r) { return r.le; }
inline nodes::operators::CompareOp gt(const ReflectOrd& r) { return r.gt; }
inline nodes::operators::CompareOp ge(const ReflectOrd& r) { return r.ge; }
inline nodes::operators::InterpolateOp lerp(const ReflectLerp& r) { return r.lerp; }
inline nodes::operators::InterpolateOp slerp(const ReflectSlerp& r) { return r.slerp; }
}  // namespace trait_select

}  // namespace exec_graph_runner
