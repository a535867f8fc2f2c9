// The engine core measured side by side in one run:
//   1. a for-loop graph against the same loop in Lua 5.4 (in-process, C API) and in plain C++
//      (nanoseconds per loop iteration and the ratios, printed as a table at the end);
//   2. an agent-sized event graph run from its entry node, as one agent tick (nanoseconds and
//      heap allocations per run), one of scalars and one of text and arrays;
//   3. loading a generated graph file of about 10,000 nodes against parsing its text alone,
//      and one run of that graph (the cost of a step in a large graph);
//   4. 1, 100 and 10,000 agents of the tick graph of 2. in one process, ticked in turn with
//      simulated time through the agent's own tick (nanoseconds per agent tick, heap bytes
//      per agent);
//   5. crafted files whose cost must grow linearly (`Robust`): a node with tens of thousands
//      of linked inputs, a large flow fan-in, a wide macro instance, a node reading many pure
//      sources, legacy files with many parameters or links to missing sockets, and a macro
//      refused at the expansion size budget; each at two sizes four times apart.
//
// Heap allocations are counted by replacing the global allocator below; Lua allocates through
// its own allocator and is not counted.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

// ---- allocation counting ----

namespace {
std::atomic<std::uint64_t> g_allocations{0};

void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  const std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return counted_aligned_alloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return counted_aligned_alloc(size, align);
}
// The no-throw forms too, so every allocation is counted and freed by the same pair (a
// sanitizer's own forms would otherwise meet the `free` below).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return counted_aligned_alloc(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return counted_aligned_alloc(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace tb = exec_graph_toolbox;
using exec_graph_runner::Data;
using exec_graph_runner::Graph;
using exec_graph_runner::GraphState;
using exec_graph_runner::NodeKey;
using exec_graph_runner::Runner;
using exec_graph_runner::SharedRegistry;
using Json = tb::Json;

constexpr std::int64_t kLoopIterations = 100'000;
constexpr double kFactor = 0.999;
constexpr double kOffset = 1.5;

// The registry with the built-in catalogue, made once.
const SharedRegistry& registry() {
  static const SharedRegistry shared = [] {
    auto made = exec_graph_runner::catalogue::default_shared_registry();
    if (!made) {
      std::fprintf(stderr, "registry: %s\n", tb::error_fmt(made.error()).c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return shared;
}

// ---- graph documents (format 0.6.0) ----

Json socket(std::string id, std::string type, std::optional<Json> value = std::nullopt) {
  Json s = Json::object();
  s["id"] = id;
  s["label"] = id;
  s["valueType"] = std::move(type);
  if (value) s["value"] = std::move(*value);
  return s;
}

struct DocumentWriter {
  Json operations = Json::array();
  std::size_t nodes = 0;
  std::size_t edges = 0;

  void node(const std::string& id, const std::string& type, std::vector<Json> inputs,
            std::vector<Json> outputs, double x = 0.0) {
    Json node = Json::object();
    node["id"] = id;
    node["type"] = type;
    node["position"] = Json::array({x, 0.0});
    node["inputs"] = Json(std::move(inputs));
    node["outputs"] = Json(std::move(outputs));
    Json op = Json::object();
    op["NodeAdd"] = std::move(node);
    operations.push_back(std::move(op));
    ++nodes;
  }
  void edge(const std::string& source, const std::string& source_pin, const std::string& target,
            const std::string& target_pin) {
    edge_operation("ConnectionAdd", source, source_pin, target, target_pin);
    ++edges;
  }
  void remove_edge(const std::string& source, const std::string& source_pin,
                   const std::string& target, const std::string& target_pin) {
    edge_operation("ConnectionRemove", source, source_pin, target, target_pin);
    --edges;
  }
  void edge_operation(const char* kind, const std::string& source, const std::string& source_pin,
                      const std::string& target, const std::string& target_pin) {
    Json edge = Json::object();
    edge["source"] = source;
    edge["sourceHandle"] = source_pin;
    edge["target"] = target;
    edge["targetHandle"] = target_pin;
    Json op = Json::object();
    op[kind] = std::move(edge);
    operations.push_back(std::move(op));
  }
  std::string text() const {
    Json doc = Json::object();
    doc["vastrelVersion"] = "0.6.0";
    doc["operations"] = operations;
    return tb::write_json(doc);
  }
};

Graph load_or_die(const std::string& text) {
  auto canonical = exec_graph_runner::canonical_graph_from_text(text);
  if (!canonical) {
    std::fprintf(stderr, "canonical: %s\n", tb::error_fmt(canonical.error()).c_str());
    std::abort();
  }
  auto graph = exec_graph_runner::load_graph(std::move(*canonical), registry(),
                                             exec_graph_runner::ResourceSet(), 0);
  if (!graph) {
    std::fprintf(stderr, "load: %s\n", tb::error_fmt(graph.error()).c_str());
    std::abort();
  }
  return std::move(*graph);
}

NodeKey key_or_die(const Graph& graph, std::string_view name) {
  auto key = graph.meta().key_of(name);
  if (!key) std::abort();
  return *key;
}

// Any error the runner logged means the figures measure a failing graph.
void check_no_errors(const GraphState& state, const char* what) {
  auto log = state.resource_mut<exec_graph_runner::DebugLog>();
  if (!log) return;
  for (const auto& message : (*log)->drain()) {
    if (const auto* text = std::get_if<exec_graph_runner::debug_content::Text>(&message.content)) {
      std::fprintf(stderr, "%s: node message: %s\n", what, text->text.c_str());
      if (text->level != 0) std::abort();
    }
  }
}

std::optional<double> global_f64(const GraphState& state, const std::string& name) {
  auto globals = state.resource<exec_graph_runner::GlobalVariables>();
  if (!globals) return std::nullopt;
  auto it = (*globals)->variables.find(name);
  if (it == (*globals)->variables.end()) return std::nullopt;
  const double* value = it->second.downcast_ref<double>();
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<std::string> global_string(const GraphState& state, const std::string& name) {
  auto globals = state.resource<exec_graph_runner::GlobalVariables>();
  if (!globals) return std::nullopt;
  auto it = (*globals)->variables.find(name);
  if (it == (*globals)->variables.end()) return std::nullopt;
  const std::string* value = it->second.downcast_ref<std::string>();
  if (value == nullptr) return std::nullopt;
  return *value;
}

// ---- 1. the loop ----

// acc = acc * 0.999 + 1.5, for index 1..n, acc a graph variable (global or local).
std::string loop_document(std::int64_t n, bool local) {
  const std::string get = local ? "variable/get/local/2" : "variable/get/2";
  const std::string set = local ? "variable/set/local/2" : "variable/set/2";
  DocumentWriter d;
  d.node("start", "event/on_start", {}, {socket("exec", "flow")});
  d.node("loop", "flow/for_loop",
         {socket("flow", "flow"), socket("First Index", "integer", Json(1)),
          socket("Last Index", "integer", Json(n))},
         {socket("Loop Body", "flow"), socket("Index", "integer"), socket("Completed", "flow")});
  d.node("get", get, {socket("Name", "var_name", Json("acc"))}, {socket("Value", "float")});
  d.node("mul", "math/float/mul", {socket("A", "float"), socket("B", "float", Json(kFactor))},
         {socket("Result", "float")});
  d.node("add", "math/float/add", {socket("A", "float"), socket("B", "float", Json(kOffset))},
         {socket("Result", "float")});
  d.node(
      "set", set,
      {socket("flow", "flow"), socket("Name", "var_name", Json("acc")), socket("Value", "float")},
      {socket("flow", "flow")});
  d.edge("start", "exec", "loop", "flow");
  d.edge("loop", "Loop Body", "set", "flow");
  d.edge("get", "Value", "mul", "A");
  d.edge("mul", "Result", "add", "A");
  d.edge("add", "Result", "set", "Value");
  return d.text();
}

double cpp_loop(std::int64_t n, double factor, double offset) {
  double acc = 0.0;
  for (std::int64_t i = 1; i <= n; ++i) acc = acc * factor + offset;
  return acc;
}

void report_loop(benchmark::State& state, std::uint64_t allocations) {
  state.counters["loop_iters"] = static_cast<double>(kLoopIterations);
  state.counters["ns_per_loop_iter"] = benchmark::Counter(
      static_cast<double>(kLoopIterations),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_loop_iter"] =
      static_cast<double>(allocations) /
      (static_cast<double>(state.iterations()) * static_cast<double>(kLoopIterations));
}

void run_graph_loop(benchmark::State& state, bool local) {
  Graph graph = load_or_die(loop_document(kLoopIterations, local));
  const NodeKey start = key_or_die(graph, "start");
  const double expected = cpp_loop(kLoopIterations, kFactor, kOffset);
  {
    // One checked run on a fresh state: the graph must compute what the C++ loop does.
    GraphState check(graph);
    auto ran = Runner::run_entry(graph, check, start, {});
    if (!ran) std::abort();
    check_no_errors(check, "graph loop");
    if (!local) {
      std::optional<double> acc = global_f64(check, "acc");
      if (!acc || std::fabs(*acc - expected) > 1e-9 * std::fabs(expected)) {
        state.SkipWithError("graph loop computed another value");
        return;
      }
    }
    if (check.step_count < static_cast<std::uint64_t>(kLoopIterations)) {
      state.SkipWithError("graph loop ran fewer steps than iterations");
      return;
    }
    state.counters["steps_per_loop_iter"] =
        static_cast<double>(check.step_count) / static_cast<double>(kLoopIterations);
    // Nodes built per agent run through their agent's instance: none of the engine's own.
    state.counters["agent_nodes"] = static_cast<double>(graph.agent_node_count());
  }
  GraphState run_state(graph);
  // One warm-up run grows the state's stacks to their working size.
  if (!Runner::run_entry(graph, run_state, start, {})) std::abort();
  // Counted around the runs alone (the harness's own bookkeeping allocates now and then).
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto ran = Runner::run_entry(graph, run_state, start, {});
    benchmark::DoNotOptimize(ran);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  report_loop(state, allocations);
  check_no_errors(run_state, "graph loop");
}

void BM_Loop_Graph_GlobalVariable(benchmark::State& state) { run_graph_loop(state, false); }
void BM_Loop_Graph_LocalVariable(benchmark::State& state) { run_graph_loop(state, true); }

constexpr const char* kLuaLocalLoop = R"lua(
local n, factor, offset = ...
local acc = 0.0
for i = 1, n do acc = acc * factor + offset end
return acc
)lua";

constexpr const char* kLuaGlobalLoop = R"lua(
local n, factor, offset = ...
acc = 0.0
for i = 1, n do acc = acc * factor + offset end
return acc
)lua";

void run_lua_loop(benchmark::State& state, const char* chunk) {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  if (luaL_loadstring(lua, chunk) != LUA_OK) {
    state.SkipWithError(lua_tostring(lua, -1));
    lua_close(lua);
    return;
  }
  const int function = luaL_ref(lua, LUA_REGISTRYINDEX);
  auto call = [&]() -> double {
    lua_rawgeti(lua, LUA_REGISTRYINDEX, function);
    lua_pushinteger(lua, kLoopIterations);
    lua_pushnumber(lua, kFactor);
    lua_pushnumber(lua, kOffset);
    if (lua_pcall(lua, 3, 1, 0) != LUA_OK) std::abort();
    const double result = lua_tonumber(lua, -1);
    lua_pop(lua, 1);
    return result;
  };
  const double expected = cpp_loop(kLoopIterations, kFactor, kOffset);
  if (std::fabs(call() - expected) > 1e-9 * std::fabs(expected)) {
    state.SkipWithError("Lua loop computed another value");
    lua_close(lua);
    return;
  }
  for (auto _ : state) {
    double result = call();
    benchmark::DoNotOptimize(result);
  }
  report_loop(state, 0);
  lua_close(lua);
}

void BM_Loop_Lua_GlobalVariable(benchmark::State& state) { run_lua_loop(state, kLuaGlobalLoop); }
void BM_Loop_Lua_LocalVariable(benchmark::State& state) { run_lua_loop(state, kLuaLocalLoop); }

void BM_Loop_Cpp(benchmark::State& state) {
  double factor = kFactor, offset = kOffset;
  std::int64_t n = kLoopIterations;
  for (auto _ : state) {
    // Hidden from the optimiser so the loop is computed every time.
    benchmark::DoNotOptimize(factor);
    benchmark::DoNotOptimize(offset);
    benchmark::DoNotOptimize(n);
    double acc = cpp_loop(n, factor, offset);
    benchmark::DoNotOptimize(acc);
  }
  report_loop(state, 0);
}

BENCHMARK(BM_Loop_Graph_GlobalVariable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_Graph_LocalVariable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_Lua_GlobalVariable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_Lua_LocalVariable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_Cpp)->Unit(benchmark::kMillisecond);

// ---- 2. an agent tick ----

// A small controller run once per tick (21 nodes): it drives "pos" towards 10 with a clamped
// spring-damper acceleration and counts the ticks spent near the target.
//   tick -> sequence: 0) vel += clamp(2 * (10 - pos) - 0.5 * vel, -5, 5) * delta
//                     1) pos += vel * delta
//                     2) if |10 - pos| < 0.01: near += 1
std::string agent_document() {
  DocumentWriter d;
  auto f = [](const char* id, std::optional<double> value = std::nullopt) {
    return socket(id, "float", value ? std::optional<Json>(Json(*value)) : std::nullopt);
  };
  auto name = [](const char* variable) { return socket("Name", "var_name", Json(variable)); };
  d.node("tick", "event/on_tick", {}, {socket("exec", "flow"), f("Delta")});
  d.node("seq", "flow/sequence", {socket("flow", "flow")},
         {socket("Then 0", "flow"), socket("Then 1", "flow"), socket("Then 2", "flow")});
  d.node("get_pos", "variable/get/2", {name("pos")}, {f("Value")});
  d.node("get_vel", "variable/get/2", {name("vel")}, {f("Value")});
  d.node("err", "math/float/sub", {f("A", 10.0), f("B")}, {f("Result")});
  d.node("spring", "math/float/mul", {f("A"), f("B", 2.0)}, {f("Result")});
  d.node("damper", "math/float/mul", {f("A"), f("B", 0.5)}, {f("Result")});
  d.node("accel", "math/float/sub", {f("A"), f("B")}, {f("Result")});
  d.node("clamp", "math/float/clamp", {f("Value"), f("Min", -5.0), f("Max", 5.0)}, {f("Result")});
  d.node("dv", "math/float/mul", {f("A"), f("B")}, {f("Result")});
  d.node("new_vel", "math/float/add", {f("A"), f("B")}, {f("Result")});
  d.node("set_vel", "variable/set/2", {socket("flow", "flow"), name("vel"), f("Value")},
         {socket("flow", "flow")});
  d.node("dp", "math/float/mul", {f("A"), f("B")}, {f("Result")});
  d.node("new_pos", "math/float/add", {f("A"), f("B")}, {f("Result")});
  d.node("set_pos", "variable/set/2", {socket("flow", "flow"), name("pos"), f("Value")},
         {socket("flow", "flow")});
  d.node("abs_err", "math/float/abs", {f("A")}, {f("Result")});
  d.node("near", "compare/less", {f("A"), f("B", 0.01)}, {socket("Result", "boolean")});
  d.node("branch", "flow/branch", {socket("flow", "flow"), socket("Condition", "boolean")},
         {socket("True", "flow"), socket("False", "flow")});
  d.node("get_near", "variable/get/2", {name("near")}, {socket("Value", "integer")});
  d.node("inc", "math/integer/add", {socket("A", "integer"), socket("B", "integer", Json(1))},
         {socket("Result", "integer")});
  d.node("set_near", "variable/set/2",
         {socket("flow", "flow"), name("near"), socket("Value", "integer")},
         {socket("flow", "flow")});

  d.edge("tick", "exec", "seq", "flow");
  d.edge("seq", "Then 0", "set_vel", "flow");
  d.edge("seq", "Then 1", "set_pos", "flow");
  d.edge("seq", "Then 2", "branch", "flow");
  d.edge("get_pos", "Value", "err", "B");
  d.edge("err", "Result", "spring", "A");
  d.edge("get_vel", "Value", "damper", "A");
  d.edge("spring", "Result", "accel", "A");
  d.edge("damper", "Result", "accel", "B");
  d.edge("accel", "Result", "clamp", "Value");
  d.edge("clamp", "Result", "dv", "A");
  d.edge("tick", "Delta", "dv", "B");
  d.edge("get_vel", "Value", "new_vel", "A");
  d.edge("dv", "Result", "new_vel", "B");
  d.edge("new_vel", "Result", "set_vel", "Value");
  d.edge("get_vel", "Value", "dp", "A");
  d.edge("tick", "Delta", "dp", "B");
  d.edge("get_pos", "Value", "new_pos", "A");
  d.edge("dp", "Result", "new_pos", "B");
  d.edge("new_pos", "Result", "set_pos", "Value");
  d.edge("err", "Result", "abs_err", "A");
  d.edge("abs_err", "Result", "near", "A");
  d.edge("near", "Result", "branch", "Condition");
  d.edge("branch", "True", "set_near", "flow");
  d.edge("get_near", "Value", "inc", "A");
  d.edge("inc", "Result", "set_near", "Value");
  return d.text();
}

void BM_AgentTick(benchmark::State& state) {
  Graph graph = load_or_die(agent_document());
  const NodeKey tick = key_or_die(graph, "tick");
  const double delta = 1.0 / 64.0;
  GraphState run_state(graph);
  // Warm-up ticks grow the value and flow stacks to their working size and run long enough
  // (32 s of simulated time) for the controller to settle and create its "near" counter.
  for (int i = 0; i < 2048; ++i) {
    std::vector<Data> values;
    values.push_back(Data::make_inline(delta));
    if (!Runner::run_entry(graph, run_state, tick, std::move(values))) std::abort();
  }
  check_no_errors(run_state, "agent tick");
  if (!global_f64(run_state, "pos")) {
    state.SkipWithError("agent graph did not store its position");
    return;
  }
  // Allocations of the engine alone: the caller's argument vector is counted apart.
  std::uint64_t caller_allocations = 0;
  std::uint64_t allocations = 0;
  const std::uint64_t steps_before = run_state.step_count;
  for (auto _ : state) {
    const std::uint64_t a0 = g_allocations.load(std::memory_order_relaxed);
    std::vector<Data> values;
    values.push_back(Data::make_inline(delta));
    const std::uint64_t a1 = g_allocations.load(std::memory_order_relaxed);
    auto ran = Runner::run_entry(graph, run_state, tick, std::move(values));
    benchmark::DoNotOptimize(ran);
    const std::uint64_t a2 = g_allocations.load(std::memory_order_relaxed);
    caller_allocations += a1 - a0;
    allocations += a2 - a1;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["nodes"] = static_cast<double>(graph.nodes().size());
  const double steps = static_cast<double>(run_state.step_count - steps_before) / runs;
  state.counters["steps_per_run"] = steps;
  state.counters["ns_per_step"] = benchmark::Counter(
      steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_run"] = static_cast<double>(allocations) / runs;
  state.counters["caller_allocs_per_run"] = static_cast<double>(caller_allocations) / runs;
  check_no_errors(run_state, "agent tick");
}
BENCHMARK(BM_AgentTick);

// The fixed cost of a small run entered from outside, as an agent pays it every tick: an
// on_tick event feeding one node (the tick's delta stored in a local variable).
std::string small_run_document() {
  DocumentWriter d;
  d.node("tick", "event/on_tick", {}, {socket("exec", "flow"), socket("Delta", "float")});
  d.node("set", "variable/set/local/2",
         {socket("flow", "flow"), socket("Name", "var_name", Json("delta")),
          socket("Value", "float")},
         {socket("flow", "flow")});
  d.edge("tick", "exec", "set", "flow");
  d.edge("tick", "Delta", "set", "Value");
  return d.text();
}

void BM_SmallRun(benchmark::State& state) {
  Graph graph = load_or_die(small_run_document());
  const NodeKey tick = key_or_die(graph, "tick");
  GraphState run_state(graph);
  for (int i = 0; i < 16; ++i) {
    Data value = Data::make_inline(1.0 / 64.0);
    if (!Runner::run_entry_from(graph, run_state, tick, std::span<Data>(&value, 1))) std::abort();
  }
  check_no_errors(run_state, "small run");
  std::uint64_t allocations = 0;
  const std::uint64_t steps_before = run_state.step_count;
  for (auto _ : state) {
    Data value = Data::make_inline(1.0 / 64.0);
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto ran = Runner::run_entry_from(graph, run_state, tick, std::span<Data>(&value, 1));
    benchmark::DoNotOptimize(ran);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["steps_per_run"] = static_cast<double>(run_state.step_count - steps_before) / runs;
  state.counters["allocs_per_run"] = static_cast<double>(allocations) / runs;
  check_no_errors(run_state, "small run");
}
BENCHMARK(BM_SmallRun);

// A fresh state per tick (what a one-shot run pays on top).
void BM_AgentTick_FreshState(benchmark::State& state) {
  Graph graph = load_or_die(agent_document());
  const NodeKey tick = key_or_die(graph, "tick");
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    GraphState run_state(graph);
    std::vector<Data> values;
    values.push_back(Data::make_inline(1.0 / 64.0));
    auto ran = Runner::run_entry(graph, run_state, tick, std::move(values));
    benchmark::DoNotOptimize(ran);
  }
  state.counters["allocs_per_run"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_AgentTick_FreshState);

// An agent-sized graph (19 nodes) whose values are text and arrays: it keeps the last 16
// tick deltas in a global array and writes a status line from its length.
//   tick -> sequence: 0) samples = add(samples, delta)
//                     1) if length(samples) > 16: samples = remove_index(samples, 0)
//                     2) label = concat("agent 7: ", to_string(length(samples)), " samples")
//                     3) full = contains(label, "16")
std::string text_array_document() {
  DocumentWriter d;
  auto name = [](const char* variable) { return socket("Name", "var_name", Json(variable)); };
  auto flow = [] { return socket("flow", "flow"); };
  const char* kSamples = "array<float>";
  d.node("tick", "event/on_tick", {}, {socket("exec", "flow"), socket("Delta", "float")});
  d.node("seq", "flow/sequence", {flow()},
         {socket("Then 0", "flow"), socket("Then 1", "flow"), socket("Then 2", "flow"),
          socket("Then 3", "flow")});
  d.node("get_a", "variable/get/2", {name("samples")}, {socket("Value", kSamples)});
  d.node("add", "array/add", {socket("Array", kSamples), socket("Element", "float")},
         {socket("Result", kSamples), socket("Index", "integer")});
  d.node("set_a", "variable/set/2", {flow(), name("samples"), socket("Value", kSamples)}, {flow()});
  d.node("get_b", "variable/get/2", {name("samples")}, {socket("Value", kSamples)});
  d.node("len_b", "array/length", {socket("Array", kSamples)}, {socket("Result", "integer")});
  d.node("full", "compare/greater", {socket("A", "integer"), socket("B", "integer", Json(16))},
         {socket("Result", "boolean")});
  d.node("branch", "flow/branch", {flow(), socket("Condition", "boolean")},
         {socket("True", "flow"), socket("False", "flow")});
  d.node("drop", "array/remove_index",
         {socket("Array", kSamples), socket("Index", "integer", Json(0))},
         {socket("Result", kSamples)});
  d.node("set_b", "variable/set/2", {flow(), name("samples"), socket("Value", kSamples)}, {flow()});
  d.node("get_c", "variable/get/2", {name("samples")}, {socket("Value", kSamples)});
  d.node("len_c", "array/length", {socket("Array", kSamples)}, {socket("Result", "integer")});
  d.node("count", "convert/to_string", {socket("Value", "integer")}, {socket("Result", "string")});
  d.node("concat", "string/concat",
         {socket("A", "string", Json("agent 7: ")), socket("B", "string"),
          socket("C", "string", Json(" samples"))},
         {socket("Result", "string")});
  d.node("set_label", "variable/set/2", {flow(), name("label"), socket("Value", "string")},
         {flow()});
  d.node("get_label", "variable/get/2", {name("label")}, {socket("Value", "string")});
  d.node("contains", "string/contains",
         {socket("Search In", "string"), socket("Substring", "string", Json("16"))},
         {socket("Result", "boolean")});
  d.node("set_full", "variable/set/2", {flow(), name("full"), socket("Value", "boolean")},
         {flow()});

  d.edge("tick", "exec", "seq", "flow");
  d.edge("seq", "Then 0", "set_a", "flow");
  d.edge("get_a", "Value", "add", "Array");
  d.edge("tick", "Delta", "add", "Element");
  d.edge("add", "Result", "set_a", "Value");
  d.edge("seq", "Then 1", "branch", "flow");
  d.edge("get_b", "Value", "len_b", "Array");
  d.edge("len_b", "Result", "full", "A");
  d.edge("full", "Result", "branch", "Condition");
  d.edge("branch", "True", "set_b", "flow");
  d.edge("get_b", "Value", "drop", "Array");
  d.edge("drop", "Result", "set_b", "Value");
  d.edge("seq", "Then 2", "set_label", "flow");
  d.edge("get_c", "Value", "len_c", "Array");
  d.edge("len_c", "Result", "count", "Value");
  d.edge("count", "Result", "concat", "B");
  d.edge("concat", "Result", "set_label", "Value");
  d.edge("seq", "Then 3", "set_full", "flow");
  d.edge("get_label", "Value", "contains", "Search In");
  d.edge("contains", "Result", "set_full", "Value");
  return d.text();
}

void BM_AgentTick_TextAndArrays(benchmark::State& state) {
  Graph graph = load_or_die(text_array_document());
  const NodeKey tick = key_or_die(graph, "tick");
  GraphState run_state(graph);
  // Warm-up: the array fills to its 16 samples and the stacks grow to their working size.
  for (int i = 0; i < 64; ++i) {
    std::vector<Data> values;
    values.push_back(Data::make_inline(1.0 / 64.0));
    if (!Runner::run_entry(graph, run_state, tick, std::move(values))) std::abort();
  }
  check_no_errors(run_state, "text and array tick");
  if (global_string(run_state, "label") != "agent 7: 16 samples") {
    state.SkipWithError("text and array graph did not write its status line");
    return;
  }
  std::uint64_t allocations = 0;
  const std::uint64_t steps_before = run_state.step_count;
  for (auto _ : state) {
    std::vector<Data> values;
    values.push_back(Data::make_inline(1.0 / 64.0));
    const std::uint64_t a1 = g_allocations.load(std::memory_order_relaxed);
    auto ran = Runner::run_entry(graph, run_state, tick, std::move(values));
    benchmark::DoNotOptimize(ran);
    allocations += g_allocations.load(std::memory_order_relaxed) - a1;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["nodes"] = static_cast<double>(graph.nodes().size());
  const double steps = static_cast<double>(run_state.step_count - steps_before) / runs;
  state.counters["steps_per_run"] = steps;
  state.counters["ns_per_step"] = benchmark::Counter(
      steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_run"] = static_cast<double>(allocations) / runs;
  check_no_errors(run_state, "text and array tick");
}
BENCHMARK(BM_AgentTick_TextAndArrays);

// ---- 4. many agents ----

// N agents of the tick graph on one connector, each ticked once per iteration at 64 Hz of
// simulated time: the whole agent tick (schedule, tasks, channel, run, outbox), not the
// graph run alone. `orders` other than 1: the host ticks them in that many shuffled orders
// by turns, a new order on each iteration.
void run_agents(benchmark::State& state, std::size_t orders) {
  namespace ec = exec_graph_connector;
  const auto count = static_cast<std::size_t>(state.range(0));
  auto canonical = exec_graph_runner::canonical_graph_from_text(agent_document());
  if (!canonical) std::abort();
  ec::ProjectInfo project;
  project.main_graph_id = "tick";
  project.graphs.emplace("tick", std::move(*canonical));
  exec_graph_runner::async::Runtime runtime = exec_graph_runner::async::Runtime::current_thread();
  auto connector = std::make_shared<ec::Connector>(runtime.handle(), std::move(project),
                                                   std::make_unique<ec::LocalBackend>());
  const std::size_t heap_before = mallinfo2().uordblks;
  std::vector<std::unique_ptr<ec::Agent>> agents;
  agents.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto made = runtime.block_on(ec::Agent::create(connector, static_cast<std::int64_t>(i),
                                                   std::nullopt, registry(), std::nullopt));
    if (!made || !*made) std::abort();
    agents.push_back(std::move(**made));
  }
  const std::size_t heap_after = mallinfo2().uordblks;
  const ec::Duration delta{0, 15'625'000};  // 1/64 s
  ec::Duration elapsed{};
  // Warm-up: the first tick runs the start nodes and grows the stacks.
  for (auto& agent : agents) {
    if (!agent->execute_tick(elapsed, delta)) std::abort();
  }
  // A second warm tick: the lists a tick keeps reach their working size.
  elapsed = ec::add_durations(elapsed, delta);
  for (auto& agent : agents) {
    if (!agent->execute_tick(elapsed, delta)) std::abort();
  }
  std::vector<std::vector<ec::Agent*>> turns(orders);
  std::mt19937 shuffler(7);
  for (auto& order : turns) {
    for (auto& agent : agents) order.push_back(agent.get());
    if (orders > 1) std::shuffle(order.begin(), order.end(), shuffler);
  }
  std::size_t turn = 0;
  const std::uint64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    elapsed = ec::add_durations(elapsed, delta);
    // As a host ticking many agents does: the next agent's lines and the record of the one
    // after are asked for while this one ticks.
    const std::vector<ec::Agent*>& order = turns[turn];
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 2 < order.size()) order[i + 2]->prefetch_record();
      if (i + 1 < order.size()) order[i + 1]->prefetch_tick();
      auto ticked = order[i]->execute_tick(elapsed, delta);
      benchmark::DoNotOptimize(ticked);
    }
    turn = turn + 1 == orders ? 0 : turn + 1;
  }
  state.counters["allocs_per_agent_tick"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - allocations_before) /
      (static_cast<double>(state.iterations()) * static_cast<double>(count));
  state.counters["agents"] = static_cast<double>(count);
  state.counters["ns_per_agent_tick"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["heap_bytes_per_agent"] =
      static_cast<double>(heap_after - heap_before) / static_cast<double>(count);
  auto first = agents.front()->state();
  if (first) check_no_errors(*(*first)->state, "agents");
}
void BM_Agents(benchmark::State& state) { run_agents(state, 1); }
BENCHMARK(BM_Agents)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
// The same agents in an order that changes on every iteration: a host whose next agent
// cannot be foreseen from the one before.
void BM_AgentsInChangingOrder(benchmark::State& state) { run_agents(state, 8); }
BENCHMARK(BM_AgentsInChangingOrder)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---- 3. loading ----

// About 10,000 nodes: an on_start node, then blocks of five nodes chained by flow:
//   v = abs(v * 1.01) + v * 1.01   (get, mul, abs, add, set)
// every 50th block has a for_loop macro in its flow chain in place of the abs node.
struct LoadDocument {
  std::string text;
  std::size_t nodes = 0;
  std::size_t edges = 0;
};

const LoadDocument& load_document() {
  static const LoadDocument document = [] {
    constexpr int kBlocks = 2000;
    DocumentWriter d;
    d.node("start", "event/on_start", {}, {socket("exec", "flow")});
    std::string flow_source = "start", flow_pin = "exec";
    for (int k = 0; k < kBlocks; ++k) {
      const std::string s = std::to_string(k);
      const double x = 10.0 * k;
      const bool looped = k % 50 == 0;
      d.node("get" + s, "variable/get/2", {socket("Name", "var_name", Json("v"))},
             {socket("Value", "float")}, x);
      d.node("mul" + s, "math/float/mul", {socket("A", "float"), socket("B", "float", Json(1.01))},
             {socket("Result", "float")}, x);
      d.edge("get" + s, "Value", "mul" + s, "A");
      d.node(
          "add" + s, "math/float/add",
          {socket("A", "float"), looped ? socket("B", "float", Json(0.5)) : socket("B", "float")},
          {socket("Result", "float")}, x);
      d.edge("mul" + s, "Result", "add" + s, "A");
      d.node(
          "set" + s, "variable/set/2",
          {socket("flow", "flow"), socket("Name", "var_name", Json("v")), socket("Value", "float")},
          {socket("flow", "flow")}, x);
      d.edge("add" + s, "Result", "set" + s, "Value");
      if (looped) {
        d.node(
            "loop" + s, "flow/for_loop",
            {socket("flow", "flow"), socket("First Index", "integer", Json(1)),
             socket("Last Index", "integer", Json(2))},
            {socket("Loop Body", "flow"), socket("Index", "integer"), socket("Completed", "flow")},
            x);
        d.edge(flow_source, flow_pin, "loop" + s, "flow");
        d.edge("loop" + s, "Completed", "set" + s, "flow");
      } else {
        d.node("abs" + s, "math/float/abs", {socket("A", "float")}, {socket("Result", "float")}, x);
        d.edge("mul" + s, "Result", "abs" + s, "A");
        d.edge("abs" + s, "Result", "add" + s, "B");
        d.edge(flow_source, flow_pin, "set" + s, "flow");
      }
      flow_source = "set" + s;
      flow_pin = "flow";
    }
    return LoadDocument{d.text(), d.nodes, d.edges};
  }();
  return document;
}

// `before`: the allocation count when the timed loop started.
void set_load_counters(benchmark::State& state, std::uint64_t before) {
  const LoadDocument& doc = load_document();
  state.counters["allocs_per_load"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) /
      static_cast<double>(state.iterations());
  state.counters["nodes"] = static_cast<double>(doc.nodes);
  state.counters["edges"] = static_cast<double>(doc.edges);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(doc.text.size()));
}

// The floor: the text parsed into a JSON value and nothing else.
void BM_Load_ParseJsonOnly(benchmark::State& state) {
  const LoadDocument& doc = load_document();
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto value = tb::parse_json(doc.text);
    if (!value) std::abort();
    benchmark::DoNotOptimize(value);
  }
  set_load_counters(state, before);
}

// Parsed, migrated and replayed into a canonical graph.
void BM_Load_CanonicalGraph(benchmark::State& state) {
  const LoadDocument& doc = load_document();
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto canonical = exec_graph_runner::canonical_graph_from_text(doc.text);
    if (!canonical) std::abort();
    benchmark::DoNotOptimize(canonical);
  }
  set_load_counters(state, before);
}

// The whole load: parsed, migrated, macros expanded and the runtime graph built.
void BM_Load_FullGraph(benchmark::State& state) {
  const LoadDocument& doc = load_document();
  std::size_t built_nodes = 0;
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto canonical = exec_graph_runner::canonical_graph_from_text(doc.text);
    if (!canonical) std::abort();
    auto graph = exec_graph_runner::load_graph(std::move(*canonical), registry(),
                                               exec_graph_runner::ResourceSet(), 0);
    if (!graph) {
      state.SkipWithError(tb::error_fmt(graph.error()).c_str());
      return;
    }
    built_nodes = graph->nodes().size();
    benchmark::DoNotOptimize(graph);
  }
  state.counters["built_nodes"] = static_cast<double>(built_nodes);
  set_load_counters(state, before);
}

// The loaded 10,000-node graph run once from its start node: the cost of a step in a large
// graph, to set against the agent tick's (a step should not cost more in a bigger graph).
void BM_LargeGraphRun(benchmark::State& state) {
  Graph graph = load_or_die(load_document().text);
  const NodeKey start = key_or_die(graph, "start");
  GraphState run_state(graph);
  if (!Runner::run_entry(graph, run_state, start, {})) std::abort();
  check_no_errors(run_state, "large graph");
  const std::uint64_t steps_before = run_state.step_count;
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto ran = Runner::run_entry(graph, run_state, start, {});
    benchmark::DoNotOptimize(ran);
  }
  const double runs = static_cast<double>(state.iterations());
  const double steps = static_cast<double>(run_state.step_count - steps_before) / runs;
  state.counters["nodes"] = static_cast<double>(graph.nodes().size());
  state.counters["steps_per_run"] = steps;
  state.counters["ns_per_step"] = benchmark::Counter(
      steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_step"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) / runs / steps;
  check_no_errors(run_state, "large graph");
}
BENCHMARK(BM_LargeGraphRun)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Load_ParseJsonOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_CanonicalGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_FullGraph)->Unit(benchmark::kMillisecond);

// ---- 5. robustness: costs that must grow linearly with a crafted file ----

// Each benchmark runs at two sizes, the second four times the first; a linear cost takes
// about four times as long at the second.

std::string arg_text(const benchmark::State& state) { return std::to_string(state.range(0)); }

void load_or_skip(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto canonical = exec_graph_runner::canonical_graph_from_text(text);
    if (!canonical) {
      state.SkipWithError(tb::error_fmt(canonical.error()).c_str());
      return;
    }
    auto graph = exec_graph_runner::load_graph(std::move(*canonical), registry(),
                                               exec_graph_runner::ResourceSet(), 0);
    if (!graph) {
      state.SkipWithError(tb::error_fmt(graph.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(graph);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}

// Registers a macro document under its type unless an earlier run of the benchmark did.
bool register_macro_once(const std::string& type, const Json& document) {
  auto guard = registry().write();
  if (!guard) return false;
  if (guard->get().get_macro(type) != nullptr) return true;
  auto graph = tb::migrate_graph_json(document);
  return graph && guard->get().register_macro(std::move(*graph));
}

// One array/make node with N inputs, all fed by one output.
void BM_Robust_WideNode(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  DocumentWriter d;
  d.node("one", "math/float/add", {socket("A", "float", Json(1.0)), socket("B", "float")},
         {socket("Result", "float")});
  std::vector<Json> inputs;
  for (std::int64_t i = 0; i < n; ++i) inputs.push_back(socket("e" + std::to_string(i), "float"));
  d.node("make", "array/make", std::move(inputs), {socket("Array", "array<f64>")});
  for (std::int64_t i = 0; i < n; ++i) d.edge("one", "Result", "make", "e" + std::to_string(i));
  load_or_skip(state, d.text());
}
BENCHMARK(BM_Robust_WideNode)->Arg(20'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

// N event nodes whose flows all lead into one node.
DocumentWriter flow_fan_in(std::int64_t n) {
  DocumentWriter d;
  d.node("set", "variable/set/2",
         {socket("flow", "flow"), socket("Name", "var_name", Json("v")),
          socket("Value", "float", Json(1.0))},
         {socket("flow", "flow")});
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string id = "start" + std::to_string(i);
    d.node(id, "event/on_start", {}, {socket("exec", "flow")});
    d.edge(id, "exec", "set", "flow");
  }
  return d;
}

void BM_Robust_FlowFanIn(benchmark::State& state) {
  load_or_skip(state, flow_fan_in(state.range(0)).text());
}
BENCHMARK(BM_Robust_FlowFanIn)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same fan-in, then every connection removed again in the order it was added.
void BM_Robust_FlowFanInRemoved(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  DocumentWriter d = flow_fan_in(n);
  for (std::int64_t i = 0; i < n; ++i) {
    d.remove_edge("start" + std::to_string(i), "exec", "set", "flow");
  }
  load_or_skip(state, d.text());
}
BENCHMARK(BM_Robust_FlowFanInRemoved)
    ->Arg(25'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// A macro instance with N inputs, each linked from one output and passed to an inner
// array/make.
void BM_Robust_WideMacroInstance(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::string type = "bench/wide" + arg_text(state);
  {
    DocumentWriter body;
    std::vector<Json> entry_outputs{socket("exec", "flow")};
    std::vector<Json> inner_inputs;
    for (std::int64_t i = 0; i < n; ++i) {
      entry_outputs.push_back(socket("x" + std::to_string(i), "float"));
      inner_inputs.push_back(socket("e" + std::to_string(i), "float"));
    }
    body.node("entry", "macro/entry", {}, std::move(entry_outputs));
    body.node("make", "array/make", std::move(inner_inputs), {socket("Array", "array<f64>")});
    body.node("exit", "macro/exit", {socket("then", "flow")}, {});
    for (std::int64_t i = 0; i < n; ++i) {
      body.edge("entry", "x" + std::to_string(i), "make", "e" + std::to_string(i));
    }
    Json document = Json::object();
    document["vastrelVersion"] = "0.6.0";
    document["metadata"] =
        Json{{"type", type}, {"category", "Graph/Macro"}, {"label", type}, {"helpText", ""}};
    document["operations"] = body.operations;
    if (!register_macro_once(type, document)) {
      state.SkipWithError("macro registration failed");
      return;
    }
  }
  DocumentWriter d;
  d.node("one", "math/float/add", {socket("A", "float", Json(1.0)), socket("B", "float")},
         {socket("Result", "float")});
  std::vector<Json> inputs{socket("exec", "flow")};
  for (std::int64_t i = 0; i < n; ++i) inputs.push_back(socket("x" + std::to_string(i), "float"));
  d.node("m", type, std::move(inputs), {socket("then", "flow")});
  for (std::int64_t i = 0; i < n; ++i) d.edge("one", "Result", "m", "x" + std::to_string(i));
  load_or_skip(state, d.text());
}
BENCHMARK(BM_Robust_WideMacroInstance)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One node reading N inputs from N pure nodes of their own, run once per iteration; the
// peak value stack is reported in slots.
void BM_Robust_RunManyPureSources(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  DocumentWriter d;
  d.node("start", "event/on_start", {}, {socket("exec", "flow")});
  std::vector<Json> elements;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    d.node("c" + s, "math/float/add",
           {socket("A", "float", Json(static_cast<double>(i))), socket("B", "float", Json(0.5))},
           {socket("Result", "float")});
    elements.push_back(socket("e" + s, "float"));
  }
  d.node("make", "array/make", std::move(elements), {socket("Array", "array<f64>")});
  d.node("set", "variable/set/2",
         {socket("flow", "flow"), socket("Name", "var_name", Json("v")),
          socket("Value", "array<f64>")},
         {socket("flow", "flow")});
  for (std::int64_t i = 0; i < n; ++i) {
    d.edge("c" + std::to_string(i), "Result", "make", "e" + std::to_string(i));
  }
  d.edge("make", "Array", "set", "Value");
  d.edge("start", "exec", "set", "flow");
  Graph graph = load_or_die(d.text());
  const NodeKey start = key_or_die(graph, "start");
  std::size_t peak = 0;
  for (auto _ : state) {
    GraphState run_state(graph);
    auto ran = Runner::run_entry(graph, run_state, start, {});
    if (!ran) {
      state.SkipWithError(tb::error_fmt(ran.error()).c_str());
      return;
    }
    // The value stack and the pure nodes' slots together.
    peak = std::max(peak, run_state.values.capacity() + run_state.pure_values.capacity());
    check_no_errors(run_state, "many pure sources");
  }
  state.counters["peak_value_slots"] = static_cast<double>(peak);
}
BENCHMARK(BM_Robust_RunManyPureSources)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

// 0.3.0 files: one node with N parameters (values), and one with N links to a socket that a
// variable getter no longer has.
std::string legacy_document(std::int64_t n, bool links) {
  Json inputs = Json::array();
  Json parameters = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(parameters.get_ref<Json::object_t&>());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string name = "e" + std::to_string(i);
    inputs.push_back(Json{{"name", name}, {"valueType", "float"}});
    Json parameter = links ? Json{{"link", Json{{"nodeId", "get"}, {"socket", "gone"}}}}
                           : Json{{"value", static_cast<double>(i)}};
    members.emplace_back(name, std::move(parameter));
  }
  Json get{
      {"id", "get"},
      {"type", "variable/get"},
      {"spec", Json{{"outputs", Json::array({Json{{"name", "Value"}, {"valueType", "float"}}})}}},
      {"metadata", Json{{"positionX", "0"}, {"positionY", "0"}}}};
  Json make{{"id", "make"},
            {"type", "array/make"},
            {"spec", Json{{"inputs", inputs}}},
            {"metadata", Json{{"positionX", "1"}, {"positionY", "0"}}},
            {"parameters", parameters}};
  Json document{{"vastrelVersion", "0.3.0"}, {"nodes", Json::array({get, make})}};
  return tb::write_json(document);
}

void migrate_legacy(benchmark::State& state, bool links) {
  const std::string text = legacy_document(state.range(0), links);
  for (auto _ : state) {
    auto canonical = exec_graph_runner::canonical_graph_from_text(text);
    if (!canonical) {
      state.SkipWithError(tb::error_fmt(canonical.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(canonical);
  }
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
void BM_Robust_MigrateLegacyParameters(benchmark::State& state) { migrate_legacy(state, false); }
void BM_Robust_MigrateLegacyMissingSockets(benchmark::State& state) { migrate_legacy(state, true); }
BENCHMARK(BM_Robust_MigrateLegacyParameters)
    ->Arg(20'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Robust_MigrateLegacyMissingSockets)
    ->Arg(25'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// A macro of N 2 KB string constants holding two instances of itself, used once by a small
// graph: the load is refused at the expansion size budget, after about the same amount of
// copying whatever the body's size.
void BM_Robust_RefuseHeavyMacro(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::string type = "bench/heavy" + arg_text(state);
  {
    DocumentWriter body;
    body.node("entry", "macro/entry", {}, {socket("exec", "flow")});
    body.node("exit", "macro/exit", {socket("then", "flow")}, {});
    for (std::int64_t i = 0; i < n; ++i) {
      body.node("lit" + std::to_string(i), "literal/any",
                {socket("Value", "string", Json(std::string(2048, 'a')))},
                {socket("Result", "string")});
    }
    for (int i = 0; i < 2; ++i) {
      body.node("self" + std::to_string(i), type, {socket("exec", "flow")},
                {socket("then", "flow")});
    }
    Json document = Json::object();
    document["vastrelVersion"] = "0.6.0";
    document["metadata"] =
        Json{{"type", type}, {"category", "Graph/Macro"}, {"label", type}, {"helpText", ""}};
    document["operations"] = body.operations;
    if (!register_macro_once(type, document)) {
      state.SkipWithError("macro registration failed");
      return;
    }
  }
  DocumentWriter d;
  d.node("start", "event/on_start", {}, {socket("exec", "flow")});
  d.node("m", type, {socket("exec", "flow")}, {socket("then", "flow")});
  d.edge("start", "exec", "m", "exec");
  const std::string text = d.text();
  std::string refusal;
  for (auto _ : state) {
    auto canonical = exec_graph_runner::canonical_graph_from_text(text);
    if (!canonical) std::abort();
    auto graph = exec_graph_runner::load_graph(std::move(*canonical), registry(),
                                               exec_graph_runner::ResourceSet(), 0);
    if (graph) {
      state.SkipWithError("the heavy macro loaded");
      return;
    }
    refusal = graph.error().message;
  }
  state.SetLabel(refusal);
}
BENCHMARK(BM_Robust_RefuseHeavyMacro)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

// A tree of macros making N thousand plain nodes (a leaf of 998 chained adds, 25 leaves a
// branch): ordinary nodes count against the node limit, not the size budget, so a million
// of them from 1,040 expansions load.
void BM_Robust_MacroTreeOfPlainNodes(benchmark::State& state) {
  const std::int64_t branches = state.range(0) / 25;
  auto macro = [](const std::string& type, const DocumentWriter& body) {
    Json document = Json::object();
    document["vastrelVersion"] = "0.6.0";
    document["metadata"] =
        Json{{"type", type}, {"category", "Graph/Macro"}, {"label", type}, {"helpText", ""}};
    document["operations"] = body.operations;
    return register_macro_once(type, document);
  };
  DocumentWriter leaf;
  leaf.node("entry", "macro/entry", {}, {socket("exec", "flow")});
  leaf.node("exit", "macro/exit", {socket("then", "flow")}, {});
  for (int i = 0; i < 998; ++i) {
    const std::string id = "add" + std::to_string(i);
    leaf.node(id, "math/float/add", {socket("A", "float", Json(1.0)), socket("B", "float")},
              {socket("Result", "float")});
    if (i > 0) leaf.edge("add" + std::to_string(i - 1), "Result", id, "B");
  }
  DocumentWriter branch;
  branch.node("entry", "macro/entry", {}, {socket("exec", "flow")});
  branch.node("exit", "macro/exit", {socket("then", "flow")}, {});
  for (int i = 0; i < 25; ++i) {
    branch.node("leaf" + std::to_string(i), "bench/tree_leaf", {socket("exec", "flow")},
                {socket("then", "flow")});
  }
  if (!macro("bench/tree_leaf", leaf) || !macro("bench/tree_branch", branch)) {
    state.SkipWithError("macro registration failed");
    return;
  }
  DocumentWriter d;
  for (std::int64_t i = 0; i < branches; ++i) {
    d.node("b" + std::to_string(i), "bench/tree_branch", {socket("exec", "flow")},
           {socket("then", "flow")});
  }
  load_or_skip(state, d.text());
  state.counters["nodes"] = static_cast<double>(branches * 25 * 998);
  state.counters["expansions"] = static_cast<double>(branches * 26);
}
BENCHMARK(BM_Robust_MacroTreeOfPlainNodes)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- the side-by-side table ----

// Prints the console report as usual and keeps each run's real time for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Coloured on a terminal only, so a report written to a file stays plain text.
  SummaryReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the benchmark.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.str();
      if (!median && medians_.count(name) != 0) continue;
      if (median) medians_.insert(name);
      // Real time in nanoseconds per benchmark iteration.
      real_ns_[name] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    }
  }

  void print_summary() const {
    auto per_iter = [&](const char* name) -> std::optional<double> {
      auto it = real_ns_.find(name);
      if (it == real_ns_.end()) return std::nullopt;
      return it->second / static_cast<double>(kLoopIterations);
    };
    const char* loops[] = {"BM_Loop_Graph_GlobalVariable", "BM_Loop_Graph_LocalVariable",
                           "BM_Loop_Lua_GlobalVariable", "BM_Loop_Lua_LocalVariable",
                           "BM_Loop_Cpp"};
    std::optional<double> cpp = per_iter("BM_Loop_Cpp");
    std::optional<double> lua_global = per_iter("BM_Loop_Lua_GlobalVariable");
    std::optional<double> lua_local = per_iter("BM_Loop_Lua_LocalVariable");
    bool any = false;
    for (const char* name : loops) any = any || per_iter(name).has_value();
    if (!any) return;
    std::printf("\nLoop of %lld iterations (acc = acc * %.3f + %.1f), real time:\n",
                static_cast<long long>(kLoopIterations), kFactor, kOffset);
    std::printf("%-30s %14s %12s %16s %16s\n", "", "ns/iteration", "x C++", "x Lua global",
                "x Lua local");
    for (const char* name : loops) {
      std::optional<double> ns = per_iter(name);
      if (!ns) continue;
      auto ratio = [&](std::optional<double> base) {
        return base && *base > 0 ? *ns / *base : 0.0;
      };
      std::printf("%-30s %14.2f %12.1f %16.2f %16.2f\n", name, *ns, ratio(cpp), ratio(lua_global),
                  ratio(lua_local));
    }
  }

 private:
  std::map<std::string, double> real_ns_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
