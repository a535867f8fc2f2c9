#pragma once
// Node definitions: the one object per registered node type that states its pins and
// builds the runtime object of each graph node of that type.
//
// A `NodeDef` is immutable once registered and is shared by every graph, agent and thread
// that uses the registry; whatever a node keeps from one run to the next lives in its
// memory slots in the graph state, never in the definition or its runner.

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "exec_graph_runner/values/type_id.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/signature.hpp"

namespace exec_graph_runner {

using exec_graph_toolbox::Error;
using exec_graph_toolbox::Result;
using exec_graph_toolbox::Signature;

class Registry;       // registry.hpp
class RunContext;     // run_context.hpp
class BuildContext;   // run_context.hpp
class Data;           // values/data.hpp
struct KernelAnswer;  // graph/graph_run_context.hpp
class GraphState;     // graph/graph_state.hpp
struct GraphNode;     // graph/graph.hpp

// Whether a node type is a macro boundary; the loader refuses graphs that still hold
// one after macro expansion.
enum class NodeDefKind : std::uint8_t { MacroEntry = 0, MacroExit = 1, Regular = 2 };

// One memory-slot request: unnamed (a private slot) or a name shared by every node of the
// graph that requests the same name.
using MemoryRequest = std::optional<std::string>;
using MemoryRequests = std::vector<MemoryRequest>;

// A runner's direct forms, which the graph runner takes in place of the general callable:
// a plain function and the body bound to it (called without going through the callable),
// and the optional kernels below.
struct FastRun {
  Result<void> (*call)(const void* bound, RunContext& context) = nullptr;
  const void* bound = nullptr;
  // Pure runners may add a kernel: it computes the outputs from the inputs alone and returns
  // true, or returns false having changed nothing, and `call` then takes the node (and
  // reports any failure). The graph runner calls it without building a run context.
  bool (*kernel)(const void* bound, const Data* const* inputs, std::size_t input_count,
                 Data* outputs, std::size_t output_count) = nullptr;
  // The size of `*bound` when it is a small trivially copyable value that a kernel may as
  // well read from a copy (a big graph keeps copies beside its plans); 0 otherwise.
  std::size_t bound_size = 0;
  // Flow runners, and runners that reach the state (memory slots, global variables), may add
  // a state kernel: it takes the node's common case from the call's pointers alone (inputs,
  // outputs, memory slots) and answers with the continuation as an outflow index, or declines
  // having changed nothing, and `call` then takes the node (and reports any failure). A run
  // to its end calls it without building a run context; the call's parts and the answer
  // travel in registers (`KernelCall`, `KernelAnswer`).
  KernelAnswer (*state_kernel)(const void* bound, GraphState& state, const GraphNode& node,
                               std::uint64_t pin, const Data* const* inputs,
                               Data* outputs) = nullptr;
};
// The largest bound value a graph copies beside its plans.
inline constexpr std::size_t kMaxCopiedBound = 32;

// What runs once per execution of a synchronous node: the general callable, which any host
// may call with any run context, and the direct forms it offers the graph runner (none for a
// bare callable).
class NodeRunnerFn {
 public:
  using Call = std::function<Result<void>(RunContext&)>;
  NodeRunnerFn() = default;
  template <class F>
  requires(!std::same_as<std::decay_t<F>, NodeRunnerFn> && std::invocable<F&, RunContext&>)
  NodeRunnerFn(F&& f) : call_(std::forward<F>(f)) {}
  // `general` with the direct forms `fast` beside it.
  NodeRunnerFn(NodeRunnerFn general, const FastRun& fast)
      : call_(std::move(general.call_)), fast_(fast) {}

  Result<void> operator()(RunContext& context) const { return call_(context); }
  explicit operator bool() const { return static_cast<bool>(call_); }
  const FastRun& fast() const { return fast_; }

 private:
  Call call_;
  FastRun fast_;
};
using NodeRunner = std::shared_ptr<const NodeRunnerFn>;

// The direct forms a runner offers, or none.
inline FastRun fast_run_of(const NodeRunner& runner) {
  return runner != nullptr ? runner->fast() : FastRun{};
}

// How the graph runner calls a synchronous runner: always one function and what it is bound
// to. The runner's direct form where it offers one; else its general callable (its kernels, if
// it offered some without a direct form, are dropped: they only shortcut that form); for no
// runner at all, a call that does nothing.
inline FastRun runner_call_of(const NodeRunner& runner) {
  FastRun fast = fast_run_of(runner);
  if (fast.call != nullptr) return fast;
  if (runner == nullptr) {
    return FastRun{[](const void*, RunContext&) -> Result<void> { return {}; }};
  }
  return FastRun{[](const void* general, RunContext& context) {
                   return (*static_cast<const NodeRunnerFn*>(general))(context);
                 },
                 runner.get()};
}

// Puts `body` in one block with the runner made of the general callable `wrap(&body)` and
// the direct form `direct` (called with the body's address).
template <class Body, class Wrap>
NodeRunner boxed_node_runner(Body body, Wrap wrap,
                             Result<void> (*direct)(const void* bound, RunContext& context),
                             decltype(FastRun::kernel) kernel = nullptr,
                             decltype(FastRun::state_kernel) state_kernel = nullptr) {
  struct Box {
    Body body;
    NodeRunnerFn fn;
  };
  auto box = std::make_shared<Box>(Box{std::move(body), NodeRunnerFn{}});
  FastRun fast{direct, &box->body, kernel, 0, state_kernel};
  if constexpr (std::is_trivially_copyable_v<Body> && sizeof(Body) <= kMaxCopiedBound &&
                alignof(Body) <= alignof(std::max_align_t)) {
    fast.bound_size = sizeof(Body);
  }
  box->fn = NodeRunnerFn(wrap(static_cast<const Body*>(&box->body)), fast);
  return NodeRunner(box, &box->fn);
}

// The owned computation an asynchronous node's runner returns; the graph runner keeps it
// with the node's identity until it completes. Concrete futures derive from this.
class AsyncNodeFuture {
 public:
  virtual ~AsyncNodeFuture() = default;
};
using AsyncNodeFn = std::function<std::unique_ptr<AsyncNodeFuture>(RunContext&)>;
using AsyncNodeRunner = std::shared_ptr<const AsyncNodeFn>;

// A task object that the graph builder files under its node in the graph's task map.
class NodeTask {
 public:
  virtual ~NodeTask() = default;
};

namespace node_instance {
struct EventEntry {
  MemoryRequests memory;
};
struct FunctionEntry {
  MemoryRequests memory;
};
struct Sync {
  NodeRunner runner;
  MemoryRequests memory;
};
struct Async {
  AsyncNodeRunner runner;
  MemoryRequests memory;
};
struct Task {
  std::unique_ptr<NodeTask> task;
};
}  // namespace node_instance

// The runtime object of one graph node; variant order is significant.
using NodeInstance = std::variant<node_instance::EventEntry, node_instance::FunctionEntry,
                                  node_instance::Sync, node_instance::Async, node_instance::Task>;

// Wraps a callable into a fresh shared runner (reference count one).
template <class F>
NodeRunner make_node_runner(F&& f) {
  using Body = std::decay_t<F>;
  return boxed_node_runner(
      Body(std::forward<F>(f)),
      [](const Body* held) {
        return NodeRunnerFn([held](RunContext& ctx) { return (*held)(ctx); });
      },
      [](const void* bound, RunContext& ctx) -> Result<void> {
        return (*static_cast<const Body*>(bound))(ctx);
      });
}
template <class F>
AsyncNodeRunner make_async_node_runner(F&& f) {
  return std::make_shared<const AsyncNodeFn>(std::forward<F>(f));
}

// A `Sync` instance with no memory requests, the common case.
inline NodeInstance sync_instance(NodeRunner runner) {
  return node_instance::Sync{std::move(runner), {}};
}

// The table of operations of a node type. Every operation is const and thread-safe.
class NodeDef {
 public:
  virtual ~NodeDef() = default;

  // Identifies the implementation, not the node type: node types that share an
  // implementation (one-float-in, one-float-out functions...) report the same value.
  virtual TypeId type_id() const = 0;
  // A fresh signature on every call; data types are looked up in `registry` (held for
  // reading by the caller).
  virtual Signature signature(const Registry& registry) const = 0;
  virtual NodeDefKind kind() const { return NodeDefKind::Regular; }
  // Builds the runtime object of one graph node, or the error the graph caused.
  virtual Result<NodeInstance> build(BuildContext& context) const = 0;

  // Set by the engine's own catalogue on types whose build reads only the node's pins and the
  // registry, and whose runner keeps nothing of its own between runs: one built instance
  // serves every agent of a shared graph. Off for anything else, whose nodes are built again
  // for each agent (`AgentNodes`).
  bool builds_alike_for_agents() const { return builds_alike_for_agents_; }
  void set_builds_alike_for_agents() { builds_alike_for_agents_ = true; }

 private:
  bool builds_alike_for_agents_ = false;
};

// `def`, marked as building alike for every agent.
inline std::unique_ptr<NodeDef> built_alike(std::unique_ptr<NodeDef> def) {
  def->set_builds_alike_for_agents();
  return def;
}

// Convenience base: the implementation identifier is the identifier of `Self`.
template <class Self>
class NodeDefOf : public NodeDef {
 public:
  TypeId type_id() const override { return type_id_of<Self>(); }
};

// For the two macro boundary node types, which macro expansion replaces before any build.
[[noreturn]] void unreachable_node_build();

}  // namespace exec_graph_runner
