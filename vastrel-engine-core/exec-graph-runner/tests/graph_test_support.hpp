#pragma once
// A registry with scalar types and small node types for graph tests, and a tiny graph
// document builder.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_runner/graph/flow_runners.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_toolbox/edit_operations.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0_canonical.hpp"
#include "node_test_registry.hpp"

namespace exec_graph_runner::graph_testing {

namespace tb = exec_graph_toolbox;
namespace g6 = exec_graph_toolbox::versions::graph_v0_6_0;

using BuildFn = std::function<Result<NodeInstance>(BuildContext&)>;

// A node type with a fixed signature whose build is a callable.
class TestNode final : public NodeDefOf<TestNode> {
 public:
  TestNode(Signature signature, BuildFn build, NodeDefKind kind = NodeDefKind::Regular)
      : signature_(std::move(signature)), build_(std::move(build)), kind_(kind) {}
  Signature signature(const Registry&) const override { return signature_; }
  NodeDefKind kind() const override { return kind_; }
  Result<NodeInstance> build(BuildContext& context) const override { return build_(context); }

 private:
  Signature signature_;
  BuildFn build_;
  NodeDefKind kind_;
};

// The function return node's implementation is its own type, so the build can tell it.
class ReturnNode final : public NodeDefOf<ReturnNode> {
 public:
  explicit ReturnNode(Signature signature) : signature_(std::move(signature)) {}
  Signature signature(const Registry&) const override { return signature_; }
  Result<NodeInstance> build(BuildContext&) const override {
    return sync_instance(make_node_runner([](RunContext& ctx) -> Result<void> {
      auto graph = require_graph_run_context(ctx);
      if (!graph) return std::unexpected(graph.error());
      for (std::size_t i = 0; i < ctx.inputs_len(); ++i) {
        auto value = ctx.input(i);
        if (!value) return std::unexpected(value.error());
        (*graph)->push_return_value((*value)->clone());
      }
      (*graph)->end_flow();
      return {};
    }));
  }

 private:
  Signature signature_;
};

struct Counters {
  int add_runs = 0;
};

struct Fixture {
  SharedRegistry registry;
  testing::TestTypes types;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();

  PinDataType f64() const { return concrete(types.f64); }
  PinDataType i64() const { return concrete(types.i64); }
  PinDataType boolean() const { return concrete(types.boolean); }
  PinDataType str() const { return concrete(types.string); }
};

template <class T>
void add_value_impls(Registry& registry, const PinDataType& type, T default_value) {
  registry.insert_impl<DefaultImpl>(type,
                                    DefaultImpl{[default_value](const Registry&) -> Result<Data> {
                                      return Data::make<T>(default_value);
                                    }});
  registry.insert_impl<DeserializeImpl>(
      type, DeserializeImpl{[](Json json, const Registry&) -> Result<Data> {
        try {
          if constexpr (std::is_same_v<T, double>) {
            if (!json.is_number()) return tb::fail("invalid type: expected f64");
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            if (!json.is_number_integer()) return tb::fail("invalid type: expected i64");
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!json.is_boolean()) return tb::fail("invalid type: expected a boolean");
          } else {
            if (!json.is_string()) return tb::fail("invalid type: expected a string");
          }
          return Data::make<T>(json.get<T>());
        } catch (const std::exception& e) {
          return tb::fail(e.what());
        }
      }});
}

inline Signature sig(std::vector<PinDataType> inputs, std::vector<PinDataType> outputs) {
  Signature s;
  s = tb::signature_inputs(std::move(s), inputs);
  s = tb::signature_outputs(std::move(s), outputs);
  return s;
}

inline NodeInstance sync_of(NodeRunnerFn fn, MemoryRequests memory = {}) {
  return node_instance::Sync{make_node_runner(std::move(fn)), std::move(memory)};
}

// Registers the test node types:
//   event/on_start       -> flow
//   function/entry       -> flow, f64
//   function/return      flow, f64 ->
//   test/add             f64, f64 -> f64   (pure; counts its runs)
//   test/less            i64, i64 -> boolean (pure)
//   test/log             flow, f64 -> flow (debug message with the value)
//   test/fail            flow -> flow        (fails with "boom")
//   test/counter         flow -> flow, i64 (memory slot "count"; adds one each run)
//   flow/branch          flow, boolean -> flow, flow
//   flow/while_loop      flow, boolean -> flow, flow
//   flow/try             flow -> flow, flow, flow
//   flow/sequence        flow -> flow, flow
//   test/async           flow, f64 -> flow, f64 (doubles the input asynchronously)
//   macro/entry, macro/exit (boundaries)
inline Fixture make_fixture() {
  Registry registry;
  Fixture fx;
  fx.types = testing::declare_scalar_types(registry);
  const PinDataType flow = exec_graph_runner::flow();
  const PinDataType f64 = concrete(fx.types.f64), i64 = concrete(fx.types.i64),
                    boolean = concrete(fx.types.boolean), str = concrete(fx.types.string);
  add_value_impls<double>(registry, f64, 0.0);
  add_value_impls<std::int64_t>(registry, i64, 0);
  add_value_impls<bool>(registry, boolean, false);
  add_value_impls<std::string>(registry, str, std::string());
  auto counters = fx.counters;

  auto reg = [&](std::string id, Signature s, BuildFn build,
                 NodeDefKind kind = NodeDefKind::Regular) {
    registry.register_node(id, std::make_unique<TestNode>(std::move(s), std::move(build), kind));
  };
  reg("event/on_start", sig({}, {flow}),
      [](BuildContext&) -> Result<NodeInstance> { return node_instance::EventEntry{}; });
  reg("function/entry", sig({}, {flow, f64}),
      [](BuildContext&) -> Result<NodeInstance> { return node_instance::FunctionEntry{}; });
  registry.register_node("function/return", std::make_unique<ReturnNode>(sig({flow, f64}, {})));
  reg("test/add", sig({f64, f64}, {f64}), [counters](BuildContext&) -> Result<NodeInstance> {
    return sync_of([counters](RunContext& ctx) -> Result<void> {
      ++counters->add_runs;
      auto a = ctx.input_as<double>(0);
      if (!a) return std::unexpected(a.error());
      auto b = ctx.input_as<double>(1);
      if (!b) return std::unexpected(b.error());
      return ctx.set_output(0, Data::make<double>(**a + **b));
    });
  });
  reg("test/less", sig({i64, i64}, {boolean}), [](BuildContext&) -> Result<NodeInstance> {
    return sync_of([](RunContext& ctx) -> Result<void> {
      auto a = ctx.input_as<std::int64_t>(0);
      if (!a) return std::unexpected(a.error());
      auto b = ctx.input_as<std::int64_t>(1);
      if (!b) return std::unexpected(b.error());
      return ctx.set_output(0, Data::make<bool>(**a < **b));
    });
  });
  reg("test/log", sig({flow, f64}, {flow}), [](BuildContext&) -> Result<NodeInstance> {
    return sync_of([](RunContext& ctx) -> Result<void> {
      auto v = ctx.input_as<double>(0);
      if (!v) return std::unexpected(v.error());
      return ctx.debug_message(std::to_string(static_cast<long long>(**v)), 0);
    });
  });
  reg("test/log_int", sig({flow, i64}, {flow}), [](BuildContext&) -> Result<NodeInstance> {
    return sync_of([](RunContext& ctx) -> Result<void> {
      auto v = ctx.input_as<std::int64_t>(0);
      if (!v) return std::unexpected(v.error());
      return ctx.debug_message(std::to_string(**v), 0);
    });
  });
  reg("test/log2", sig({flow, f64, f64}, {flow}), [](BuildContext&) -> Result<NodeInstance> {
    return sync_of([](RunContext& ctx) -> Result<void> {
      auto a = ctx.input_as<double>(0);
      if (!a) return std::unexpected(a.error());
      auto b = ctx.input_as<double>(1);
      if (!b) return std::unexpected(b.error());
      return ctx.debug_message(std::to_string(static_cast<long long>(**a + **b)), 0);
    });
  });
  // Pure: whether the shared memory slot "count" (absent: 0) is below the limit.
  reg("test/below", sig({i64}, {boolean}), [](BuildContext&) -> Result<NodeInstance> {
    return sync_of(
        [](RunContext& ctx) -> Result<void> {
          GraphRunContext* g = as_graph_run_context(ctx);
          auto limit = ctx.input_as<std::int64_t>(0);
          if (!limit) return std::unexpected(limit.error());
          auto held = g->memory(0);
          std::int64_t count = *held ? *(*held)->downcast_ref<std::int64_t>() : 0;
          return ctx.set_output(0, Data::make<bool>(count < **limit));
        },
        MemoryRequests{std::string("count")});
  });
  reg("test/fail", sig({flow}, {flow}), [](BuildContext&) -> Result<NodeInstance> {
    return sync_of([](RunContext&) -> Result<void> { return tb::fail("boom"); });
  });
  reg("test/counter", sig({flow}, {flow, i64}), [](BuildContext&) -> Result<NodeInstance> {
    return sync_of(
        [](RunContext& ctx) -> Result<void> {
          GraphRunContext* g = as_graph_run_context(ctx);
          auto held = g->memory(0);
          if (!held) return std::unexpected(held.error());
          std::int64_t next = 1;
          if (*held) next = *(*held)->downcast_ref<std::int64_t>() + 1;
          if (auto set = g->set_memory_integer(0, next); !set) return set;
          return g->set_output_integer(0, next);
        },
        MemoryRequests{std::string("count")});
  });
  reg("flow/branch", sig({flow, boolean}, {flow, flow}),
      [](BuildContext&) -> Result<NodeInstance> { return sync_instance(branch_runner()); });
  reg("flow/while_loop", sig({flow, boolean}, {flow, flow}),
      [](BuildContext&) -> Result<NodeInstance> { return sync_instance(while_loop_runner()); });
  reg("flow/try", sig({flow}, {flow, flow, flow}), [](BuildContext& ctx) -> Result<NodeInstance> {
    GraphBuildContext* g = as_graph_build_context(ctx);
    if (!g) return tb::fail("no graph build context");
    return sync_instance(try_runner(g->key));
  });
  // Runs each outflow in turn: the node re-enters itself with pin 100 + next index.
  reg("flow/sequence", sig({flow}, {flow, flow}), [](BuildContext&) -> Result<NodeInstance> {
    return sync_of([](RunContext& ctx) -> Result<void> {
      GraphRunContext* g = as_graph_run_context(ctx);
      std::uint64_t index = g->pin() >= 100 ? g->pin() - 100 : 0;
      if (index + 1 < g->outflows().size()) g->push_flow(100 + index + 1);
      return g->continue_flow(index);
    });
  });
  reg("test/async", sig({flow, f64}, {flow, f64}), [](BuildContext&) -> Result<NodeInstance> {
    return node_instance::Async{
        make_async_node_runner([](RunContext& ctx) -> std::unique_ptr<AsyncNodeFuture> {
          GraphRunContext* g = as_graph_run_context(ctx);
          AsyncRunContext snapshot(*g);
          double doubled = *(*ctx.input(0))->downcast_ref<double>() * 2;
          struct Work {
            using Output = Result<AsyncRunContext>;
            std::optional<AsyncRunContext> context;
            double value;
            async::Poll<Output> poll(async::Context&) {
              (void)context->set_output(0, Data::make<double>(value));
              Output out(std::move(*context));
              return out;
            }
          };
          return make_async_node_work(Work{std::move(snapshot), doubled});
        }),
        {}};
  });
  reg(
      "macro/entry", sig({}, {}),
      [](BuildContext&) -> Result<NodeInstance> { return tb::fail("boundary"); },
      NodeDefKind::MacroEntry);
  fx.registry = SharedRegistry(std::move(registry));
  return fx;
}

// ---- document building ----

inline g6::Socket sock(std::string id, std::string type, std::optional<Json> value = {}) {
  return g6::Socket{id, id, std::nullopt, std::move(type), std::move(value)};
}

struct Doc {
  tb::CanonicalGraph graph = tb::versions::graph_v0_6_0::empty_graph_document();

  Doc& node(std::string id, std::string type, std::vector<g6::Socket> inputs,
            std::vector<g6::Socket> outputs) {
    auto outcome = tb::apply_operation(
        graph, g6::op::NodeAdd{g6::Node{
                   std::move(id), std::move(type), {}, std::move(inputs), std::move(outputs)}});
    if (!outcome) ADD_FAILURE() << tb::error_fmt(outcome.error());
    return *this;
  }
  Doc& edge(std::string source, std::string source_pin, std::string target,
            std::string target_pin) {
    auto outcome = tb::apply_operation(
        graph, g6::op::ConnectionAdd{g6::Edge{std::move(source), std::move(source_pin),
                                              std::move(target), std::move(target_pin)}});
    if (!outcome) ADD_FAILURE() << tb::error_fmt(outcome.error());
    return *this;
  }
};

inline Result<Graph> load(const Fixture& fx, Doc doc) {
  return load_graph(std::move(doc.graph), fx.registry, ResourceSet(), 0);
}

inline std::vector<DebugMessage> drain_log(const GraphState& state) {
  auto log = state.resource_mut<DebugLog>();
  if (!log) return {};
  return (*log)->drain();
}

inline NodeKey key_of(const Graph& graph, std::string_view name) {
  auto key = graph.meta().key_of(name);
  if (!key) ADD_FAILURE() << "no node " << name;
  return key.value_or(NodeKey{});
}

}  // namespace exec_graph_runner::graph_testing
