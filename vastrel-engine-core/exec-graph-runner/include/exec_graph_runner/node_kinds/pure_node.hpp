#pragma once
// Node definitions that turn plain functions into node types.
//
//   PureFnNode<O, I...>        fixed inputs (0 to 3), one output
//   VariadicFoldNode<T>        "A", "B", variadic "@C"; left fold of f(T, T) -> T
//   VariadicListNode<T, O>     "A", "B", variadic "@C"; f(all inputs) -> O
//   TripleOutputFnNode<I, ...> one input, three outputs
//   ArrayReduceFnNode<T, R>    array of T -> R
//   ArrayArgFnNode<T, U, R>    array of T, U -> R
//   ArrayIndexFnNode<T>        array of T -> (i64 index, T)
//
// Each instantiation is one implementation with its own `type_id`; node types registered
// on the same instantiation differ only in the function pointer. Runners read inputs by
// reference into the graph state's values (no copies), call the function once, and box
// only the outputs. A function's error is returned unchanged and no output is written.

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exec_graph_runner/node/core_functions.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/signature.hpp"

namespace exec_graph_runner {

namespace pure_node_detail {

[[noreturn]] void unregistered_value_type(const TypeId& id);
[[noreturn]] void not_a_plain_data_type(exec_graph_toolbox::TypeNameError error);

// The data type the registry recorded for value type T. The catalogue registers every
// data type before the node types that use it, so a miss is a broken invariant.
template <class T>
PinDataType data_type_of(const Registry& registry) {
  std::optional<PinDataType> type = registry.data_type_of<T>();
  if (!type) unregistered_value_type(type_id_of<T>());
  return *type;
}

// The plain data type index of T (a concrete, single type), for variadic and array pins.
template <class T>
ScalarDataTypeId scalar_of(const Registry& registry) {
  const PinDataType type = data_type_of<T>(registry);
  if (std::holds_alternative<exec_graph_toolbox::PinFlow>(type)) {
    not_a_plain_data_type(exec_graph_toolbox::TypeNameError::UnexpectedFlow);
  }
  if (std::holds_alternative<exec_graph_toolbox::PinWildcard>(type)) {
    not_a_plain_data_type(exec_graph_toolbox::TypeNameError::UnexpectedWildcard);
  }
  const auto& concrete = std::get<exec_graph_toolbox::PinConcrete>(type);
  if (concrete.container != PinContainer::Single) {
    not_a_plain_data_type(exec_graph_toolbox::TypeNameError::InvalidContainer);
  }
  return concrete.scalar;
}

inline exec_graph_toolbox::SignaturePin scalar_pin(ScalarDataTypeId scalar,
                                                   exec_graph_toolbox::PinCount count,
                                                   std::uint32_t default_count,
                                                   PinContainer container) {
  exec_graph_toolbox::SignaturePin pin;
  pin.count = count;
  pin.default_count = default_count;
  pin.type = exec_graph_toolbox::SigScalar{scalar};
  pin.is_const = false;
  pin.container = container;
  return pin;
}

// Reads inputs first..first+sizeof(I) in order into `out`; the first failure wins and
// later inputs are not read.
template <class... I, std::size_t... K>
Result<void> read_inputs(const RunContext& ctx, std::tuple<const I*...>& out,
                         std::index_sequence<K...>, std::size_t first = 0) {
  (void)first;  // unused when there are no inputs
  Result<void> status;
  const bool all = ([&] {
    Result<const I*> value = ctx.template input_as<I>(first + K);
    if (!value) {
      status = std::unexpected(std::move(value.error()));
      return false;
    }
    std::get<K>(out) = *value;
    return true;
  }() && ...);
  (void)all;
  return status;
}

// Input `index` as the array form of T; anything else is "invalid input type".
template <class T>
Result<const std::vector<T>*> read_array(const RunContext& ctx, std::size_t index) {
  return ctx.template input_as<std::vector<T>>(index);
}

}  // namespace pure_node_detail

// ---------------------------------------------------------------------------
// Functions that cannot fail (the geometry operations, for one) return plain values;
// `infallible<&f>` is `f` with the value-or-error result these nodes take.
//
//   registry.register_node("geom/vec2/neg",
//                          std::make_unique<PureFnNode<Vec2, Vec2>>(infallible<&vec2_neg>));

namespace pure_node_detail {
template <class Fn>
struct PlainSignature;
template <class R, class... I>
struct PlainSignature<R (*)(const I&...)> {
  using type = R(const I&...);
};
template <class R, class... I>
struct PlainSignature<R (*)(const I&...) noexcept> {
  using type = R(const I&...);
};
template <auto F, class Sig>
struct Infallible;
template <auto F, class R, class... I>
struct Infallible<F, R(const I&...)> {
  static Result<R> call(const I&... in) { return F(in...); }
};
}  // namespace pure_node_detail

template <auto F>
inline constexpr auto infallible = &pure_node_detail::Infallible<
    F, typename pure_node_detail::PlainSignature<decltype(F)>::type>::call;

// ---------------------------------------------------------------------------

template <class O, class... I>
class PureFnNode final : public NodeDefOf<PureFnNode<O, I...>> {
  static_assert(sizeof...(I) <= 3, "pure-function nodes take at most three inputs");

 public:
  using Fn = Result<O> (*)(const I&...);
  explicit PureFnNode(Fn fn) : fn_(fn) {}

  Fn function() const { return fn_; }

  Signature signature(const Registry& registry) const override {
    Signature signature;
    ((signature = exec_graph_toolbox::signature_input(std::move(signature),
                                                      pure_node_detail::data_type_of<I>(registry))),
     ...);
    return exec_graph_toolbox::signature_output(std::move(signature),
                                                pure_node_detail::data_type_of<O>(registry));
  }

  Result<NodeInstance> build(BuildContext&) const override {
    return sync_instance(boxed_node_runner(
        fn_,
        [](const Fn* held) {
          return NodeRunnerFn([held](RunContext& ctx) { return run(*held, ctx); });
        },
        [](const void* bound, RunContext& ctx) -> Result<void> {
          if (kernel(bound, ctx.direct_inputs(), ctx.direct_input_count(), ctx.direct_outputs(),
                     ctx.direct_output_count())) {
            return {};
          }
          return run(*static_cast<const Fn*>(bound), ctx);
        },
        &kernel));
  }

  // Every input of its type and the function's result; anything else (and every failure,
  // with its message) takes the general way.
  static bool kernel(const void* bound, const Data* const* inputs, std::size_t input_count,
                     Data* outputs, std::size_t output_count) {
    if (input_count != sizeof...(I) || output_count == 0) return false;
    return kernel_with(*static_cast<const Fn*>(bound), inputs, outputs,
                       std::index_sequence_for<I...>{});
  }

  static Result<void> run(Fn fn, RunContext& ctx) {
    std::tuple<const I*...> inputs{};
    if (Result<void> read =
            pure_node_detail::read_inputs<I...>(ctx, inputs, std::index_sequence_for<I...>{});
        !read) {
      return read;
    }
    Result<O> result = std::apply([fn](const I*... in) { return fn(*in...); }, inputs);
    if (!result) return std::unexpected(std::move(result.error()));
    return ctx.set_output_value<O>(0, std::move(*result));
  }

 private:
  template <std::size_t... K>
  static bool kernel_with(Fn fn, const Data* const* inputs, Data* outputs,
                          std::index_sequence<K...>) {
    const std::tuple<const I*...> in{inputs[K]->template downcast_ref<I>()...};
    if ((false || ... || (std::get<K>(in) == nullptr))) return false;
    Result<O> result = fn(*std::get<K>(in)...);
    if (!result) return false;
    outputs[0].template store<O>(std::move(*result));
    return true;
  }

  Fn fn_;
};

// ---------------------------------------------------------------------------
// Variadic forms: inputs "A", "B" and the variadic "@C", all of one value type.

namespace pure_node_detail {
template <class T, class O>
Signature variadic_signature(const Registry& registry, std::uint32_t default_count) {
  Signature signature;
  const PinDataType t = data_type_of<T>(registry);
  signature = exec_graph_toolbox::signature_input(std::move(signature), t);
  signature = exec_graph_toolbox::signature_input(std::move(signature), t);
  signature = exec_graph_toolbox::signature_input_pin(
      std::move(signature),
      scalar_pin(scalar_of<T>(registry), exec_graph_toolbox::PinCount::ZeroOrMore, default_count,
                 PinContainer::Single));
  return exec_graph_toolbox::signature_output(std::move(signature), data_type_of<O>(registry));
}
}  // namespace pure_node_detail

namespace pure_node_detail {
// The arithmetic folds the catalogue registers, done inline when a node's function is one of
// them. The function stays the authority: whatever a step does not take (an overflow, for
// one) goes to it, so results and errors are the function's own.
enum class FoldStep : std::uint8_t { Call, Add, Sub, Mul };

template <class T>
FoldStep fold_step_of(Result<T> (*fn)(const T&, const T&)) {
  if constexpr (std::is_same_v<T, double>) {
    if (fn == &core::float_add) return FoldStep::Add;
    if (fn == &core::float_sub) return FoldStep::Sub;
    if (fn == &core::float_mul) return FoldStep::Mul;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (fn == &core::integer_add) return FoldStep::Add;
    if (fn == &core::integer_sub) return FoldStep::Sub;
    if (fn == &core::integer_mul) return FoldStep::Mul;
  }
  return FoldStep::Call;
}

// One step into `out`; false when the function must decide.
template <class T, FoldStep S>
[[gnu::always_inline]] inline bool fold_step(const T& a, const T& b, T& out) {
  if constexpr (std::is_integral_v<T>) {
    if constexpr (S == FoldStep::Add) return !__builtin_add_overflow(a, b, &out);
    if constexpr (S == FoldStep::Sub) return !__builtin_sub_overflow(a, b, &out);
    if constexpr (S == FoldStep::Mul) return !__builtin_mul_overflow(a, b, &out);
  } else {
    if constexpr (S == FoldStep::Add) out = a + b;
    if constexpr (S == FoldStep::Sub) out = a - b;
    if constexpr (S == FoldStep::Mul) out = a * b;
    return true;
  }
}
}  // namespace pure_node_detail

template <class T>
class VariadicFoldNode final : public NodeDefOf<VariadicFoldNode<T>> {
 public:
  using Fn = Result<T> (*)(const T&, const T&);
  explicit VariadicFoldNode(Fn fn) : fn_(fn) {}

  Signature signature(const Registry& registry) const override {
    return pure_node_detail::variadic_signature<T, T>(registry, 0);
  }

  Result<NodeInstance> build(BuildContext& context) const override {
    using pure_node_detail::FoldStep;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
      switch (pure_node_detail::fold_step_of<T>(fn_)) {
        case FoldStep::Add:
          return runner<FoldStep::Add>(context);
        case FoldStep::Sub:
          return runner<FoldStep::Sub>(context);
        case FoldStep::Mul:
          return runner<FoldStep::Mul>(context);
        case FoldStep::Call:
          break;
      }
    }
    return runner<FoldStep::Call>(context);
  }

  // Left fold without a starting value: f(f(in0, in1), in2)...; every step may fail.
  [[gnu::noinline]] static Result<void> run(Fn fn, std::size_t n, RunContext& ctx) {
    Result<const T*> a = ctx.template input_as<T>(0);
    if (!a) return std::unexpected(std::move(a.error()));
    Result<const T*> b = ctx.template input_as<T>(1);
    if (!b) return std::unexpected(std::move(b.error()));
    Result<T> acc = fn(**a, **b);
    if (!acc) return std::unexpected(std::move(acc.error()));
    for (std::size_t i = 2; i < n; ++i) {
      Result<const T*> next = ctx.template input_as<T>(i);
      if (!next) return std::unexpected(std::move(next.error()));
      Result<T> step = fn(*acc, **next);
      if (!step) return std::unexpected(std::move(step.error()));
      acc = std::move(step);
    }
    return ctx.set_output_value<T>(0, std::move(*acc));
  }

 private:
  struct Body {
    Fn fn;
    std::size_t n;
  };

  template <pure_node_detail::FoldStep S>
  Result<NodeInstance> runner(BuildContext& context) const {
    return sync_instance(boxed_node_runner(
        Body{fn_, context.input_count()},
        [](const Body* held) {
          return NodeRunnerFn([held](RunContext& ctx) { return run(held->fn, held->n, ctx); });
        },
        [](const void* bound, RunContext& ctx) -> Result<void> {
          if (kernel<S>(bound, ctx.direct_inputs(), ctx.direct_input_count(), ctx.direct_outputs(),
                        ctx.direct_output_count())) {
            return {};
          }
          const Body& body = *static_cast<const Body*>(bound);
          return run(body.fn, body.n, ctx);
        },
        &kernel<S>));
  }

  // Two inputs of the right type, read where they are; anything else (and every failure,
  // with its message) takes the general way.
  template <pure_node_detail::FoldStep S>
  static bool kernel(const void* bound, const Data* const* inputs, std::size_t input_count,
                     Data* outputs, std::size_t output_count) {
    const Body& body = *static_cast<const Body*>(bound);
    if (body.n != 2 || input_count != 2 || output_count == 0) return false;
    if constexpr (S != pure_node_detail::FoldStep::Call && Data::fits_inline<T>) {
      // Plain values in their handles and an output slot with nothing to release: done here,
      // calling nothing. Anything else, an overflow too, goes the general way below.
      const T* a = inputs[0]->template inline_ref<T>();
      const T* b = inputs[1]->template inline_ref<T>();
      T result;
      if (a != nullptr && b != nullptr && holds_no_block(outputs[0]) &&
          pure_node_detail::fold_step<T, S>(*a, *b, result)) {
        put_inline<T>(outputs[0], result);
        return true;
      }
    }
    return general_kernel<S>(body, inputs, outputs);
  }

  template <pure_node_detail::FoldStep S>
  [[gnu::noinline]] static bool general_kernel(const Body& body, const Data* const* inputs,
                                               Data* outputs) {
    const T* a = inputs[0]->template downcast_ref<T>();
    const T* b = inputs[1]->template downcast_ref<T>();
    if (a == nullptr || b == nullptr) return false;
    if constexpr (S == pure_node_detail::FoldStep::Call) {
      Result<T> result = body.fn(*a, *b);
      if (!result) return false;
      outputs[0].template store<T>(std::move(*result));
    } else {
      T result;
      if (!pure_node_detail::fold_step<T, S>(*a, *b, result)) return false;
      outputs[0].template store<T>(result);
    }
    return true;
  }

  Fn fn_;
};

template <class T, class O>
class VariadicListNode final : public NodeDefOf<VariadicListNode<T, O>> {
 public:
  using Fn = Result<O> (*)(std::span<const T* const>);
  explicit VariadicListNode(Fn fn) : fn_(fn) {}

  Signature signature(const Registry& registry) const override {
    return pure_node_detail::variadic_signature<T, O>(registry, 2);
  }

  Result<NodeInstance> build(BuildContext& context) const override {
    const Fn fn = fn_;
    const std::size_t n = context.input_count();
    return sync_instance(make_node_runner([fn, n](RunContext& ctx) { return run(fn, n, ctx); }));
  }

  // Reads every input first, then calls the function once with all of them in order.
  static Result<void> run(Fn fn, std::size_t n, RunContext& ctx) {
    // Most nodes have a handful of inputs; those stay on the stack.
    boost::container::small_vector<const T*, 8> inputs;
    inputs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Result<const T*> value = ctx.template input_as<T>(i);
      if (!value) return std::unexpected(std::move(value.error()));
      inputs.push_back(*value);
    }
    Result<O> result = fn(std::span<const T* const>(inputs.data(), inputs.size()));
    if (!result) return std::unexpected(std::move(result.error()));
    return ctx.set_output_value<O>(0, std::move(*result));
  }

 private:
  Fn fn_;
};

// ---------------------------------------------------------------------------
// Several outputs and array inputs.

template <class I, class O1, class O2, class O3>
class TripleOutputFnNode final : public NodeDefOf<TripleOutputFnNode<I, O1, O2, O3>> {
 public:
  using Fn = Result<std::tuple<O1, O2, O3>> (*)(const I&);
  explicit TripleOutputFnNode(Fn fn) : fn_(fn) {}

  Signature signature(const Registry& registry) const override {
    using exec_graph_toolbox::signature_output;
    Signature signature = exec_graph_toolbox::signature_input(
        Signature{}, pure_node_detail::data_type_of<I>(registry));
    signature =
        signature_output(std::move(signature), pure_node_detail::data_type_of<O1>(registry));
    signature =
        signature_output(std::move(signature), pure_node_detail::data_type_of<O2>(registry));
    return signature_output(std::move(signature), pure_node_detail::data_type_of<O3>(registry));
  }

  Result<NodeInstance> build(BuildContext&) const override {
    const Fn fn = fn_;
    return sync_instance(make_node_runner([fn](RunContext& ctx) { return run(fn, ctx); }));
  }

  // Outputs are stored in order; the first failing store ends the run.
  static Result<void> run(Fn fn, RunContext& ctx) {
    Result<const I*> input = ctx.template input_as<I>(0);
    if (!input) return std::unexpected(std::move(input.error()));
    Result<std::tuple<O1, O2, O3>> result = fn(**input);
    if (!result) return std::unexpected(std::move(result.error()));
    auto& [o1, o2, o3] = *result;
    if (Result<void> r = ctx.set_output_value<O1>(0, std::move(o1)); !r) return r;
    if (Result<void> r = ctx.set_output_value<O2>(1, std::move(o2)); !r) return r;
    return ctx.set_output_value<O3>(2, std::move(o3));
  }

 private:
  Fn fn_;
};

namespace pure_node_detail {
template <class T>
Signature array_input_signature(const Registry& registry) {
  return exec_graph_toolbox::signature_input_pin(
      Signature{}, scalar_pin(scalar_of<T>(registry), exec_graph_toolbox::PinCount::One, 0,
                              PinContainer::Array));
}
}  // namespace pure_node_detail

template <class T, class R>
class ArrayReduceFnNode final : public NodeDefOf<ArrayReduceFnNode<T, R>> {
 public:
  using Fn = Result<R> (*)(const std::vector<T>&);
  explicit ArrayReduceFnNode(Fn fn) : fn_(fn) {}

  Signature signature(const Registry& registry) const override {
    return exec_graph_toolbox::signature_output(
        pure_node_detail::array_input_signature<T>(registry),
        pure_node_detail::data_type_of<R>(registry));
  }

  Result<NodeInstance> build(BuildContext&) const override {
    const Fn fn = fn_;
    return sync_instance(make_node_runner([fn](RunContext& ctx) { return run(fn, ctx); }));
  }

  static Result<void> run(Fn fn, RunContext& ctx) {
    Result<const std::vector<T>*> array = pure_node_detail::read_array<T>(ctx, 0);
    if (!array) return std::unexpected(std::move(array.error()));
    Result<R> result = fn(**array);
    if (!result) return std::unexpected(std::move(result.error()));
    return ctx.set_output_value<R>(0, std::move(*result));
  }

 private:
  Fn fn_;
};

template <class T, class U, class R>
class ArrayArgFnNode final : public NodeDefOf<ArrayArgFnNode<T, U, R>> {
 public:
  using Fn = Result<R> (*)(const std::vector<T>&, const U&);
  explicit ArrayArgFnNode(Fn fn) : fn_(fn) {}

  Signature signature(const Registry& registry) const override {
    Signature signature =
        exec_graph_toolbox::signature_input(pure_node_detail::array_input_signature<T>(registry),
                                            pure_node_detail::data_type_of<U>(registry));
    return exec_graph_toolbox::signature_output(std::move(signature),
                                                pure_node_detail::data_type_of<R>(registry));
  }

  Result<NodeInstance> build(BuildContext&) const override {
    const Fn fn = fn_;
    return sync_instance(make_node_runner([fn](RunContext& ctx) { return run(fn, ctx); }));
  }

  // The second input is read only once the array was accepted.
  static Result<void> run(Fn fn, RunContext& ctx) {
    Result<const std::vector<T>*> array = pure_node_detail::read_array<T>(ctx, 0);
    if (!array) return std::unexpected(std::move(array.error()));
    Result<const U*> arg = ctx.template input_as<U>(1);
    if (!arg) return std::unexpected(std::move(arg.error()));
    Result<R> result = fn(**array, **arg);
    if (!result) return std::unexpected(std::move(result.error()));
    return ctx.set_output_value<R>(0, std::move(*result));
  }

 private:
  Fn fn_;
};

template <class T>
class ArrayIndexFnNode final : public NodeDefOf<ArrayIndexFnNode<T>> {
 public:
  using Fn = Result<std::pair<std::int64_t, T>> (*)(const std::vector<T>&);
  explicit ArrayIndexFnNode(Fn fn) : fn_(fn) {}

  Signature signature(const Registry& registry) const override {
    Signature signature = exec_graph_toolbox::signature_output(
        pure_node_detail::array_input_signature<T>(registry),
        pure_node_detail::data_type_of<std::int64_t>(registry));
    return exec_graph_toolbox::signature_output(std::move(signature),
                                                pure_node_detail::data_type_of<T>(registry));
  }

  Result<NodeInstance> build(BuildContext&) const override {
    const Fn fn = fn_;
    return sync_instance(make_node_runner([fn](RunContext& ctx) { return run(fn, ctx); }));
  }

  // "Index" (output 0) is stored before the value (output 1).
  static Result<void> run(Fn fn, RunContext& ctx) {
    Result<const std::vector<T>*> array = pure_node_detail::read_array<T>(ctx, 0);
    if (!array) return std::unexpected(std::move(array.error()));
    Result<std::pair<std::int64_t, T>> result = fn(**array);
    if (!result) return std::unexpected(std::move(result.error()));
    if (Result<void> r = ctx.set_output_value<std::int64_t>(0, result->first); !r) return r;
    return ctx.set_output_value<T>(1, std::move(result->second));
  }

 private:
  Fn fn_;
};

}  // namespace exec_graph_runner
