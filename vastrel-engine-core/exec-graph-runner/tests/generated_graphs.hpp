#pragma once
// Random graphs of the built-in nodes (sequences, selectors, branches, for and while loops,
// try and throw, global and local variables, arithmetic and comparisons, logs), and the run
// of one graph in three ways that must not differ: to the end, step by step (plain and
// traced), and some steps first then to the end. Shared by the generated-graph test and the
// fuzz target, so it uses no test framework.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_toolbox/edit_operations.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0_canonical.hpp"

namespace exec_graph_runner::generated {

// Where the generator's choices come from: a seeded generator (tests) or the bytes of a fuzz
// input, which read as 0 once used up, so every structure ends.
class Choices {
 public:
  explicit Choices(std::uint64_t seed) : random_(seed) {}
  explicit Choices(std::span<const std::uint8_t> bytes) : bytes_(bytes), from_bytes_(true) {}
  // A number below `n` (n > 0).
  unsigned pick(unsigned n) {
    if (!from_bytes_) return static_cast<unsigned>(random_() % n);
    if (next_ >= bytes_.size()) return 0;
    return bytes_[next_++] % n;
  }
  bool chance(unsigned in) { return pick(in) == 0; }

 private:
  std::mt19937_64 random_;
  std::span<const std::uint8_t> bytes_;
  std::size_t next_ = 0;
  bool from_bytes_ = false;
};

namespace tb = exec_graph_toolbox;
namespace g6 = exec_graph_toolbox::versions::graph_v0_6_0;
using Json = tb::Json;

// A graph document with an "event/on_start" node named "start"; an edit the document refuses
// is a fault of the generator, named by `Generator::problem`.
class Generator {
 public:
  explicit Generator(Choices& choices) : c_(choices) {}

  tb::CanonicalGraph document() {
    node("start", "event/on_start", {}, {sock("exec", "flow")});
    if (auto first = chain(0)) edge("start", "exec", *first, "flow");
    // Links after every node: a link names both of its ends.
    for (g6::Edge& link : links_) apply(g6::op::ConnectionAdd{std::move(link)});
    return std::move(graph_);
  }
  const std::string& problem() const { return problem_; }

 private:
  static constexpr unsigned kMaxNodes = 60;
  static constexpr unsigned kMaxDepth = 4;

  struct Loop {
    std::string id;
    bool enclosing;
  };

  static g6::Socket sock(std::string id, std::string type, std::optional<Json> value = {}) {
    return g6::Socket{id, id, std::nullopt, std::move(type), std::move(value)};
  }
  void apply(g6::Operation operation) {
    auto outcome = tb::apply_operation(graph_, std::move(operation));
    if (!outcome && problem_.empty()) problem_ = tb::error_fmt(outcome.error());
  }
  void node(std::string id, std::string type, std::vector<g6::Socket> inputs,
            std::vector<g6::Socket> outputs) {
    apply(g6::op::NodeAdd{
        g6::Node{std::move(id), std::move(type), {}, std::move(inputs), std::move(outputs)}});
    ++nodes_;
  }
  void edge(std::string source, std::string source_pin, std::string target,
            std::string target_pin) {
    links_.push_back(g6::Edge{std::move(source), std::move(source_pin), std::move(target),
                              std::move(target_pin)});
  }
  std::string fresh(const char* kind) { return kind + std::to_string(counter_++); }
  bool full() const { return nodes_ >= kMaxNodes; }

  static std::string global_name(unsigned i) { return "g" + std::to_string(i); }
  static std::string local_name(unsigned i) { return "l" + std::to_string(i); }
  double constant() { return static_cast<double>(c_.pick(7)) - 2.0; }

  // A float input `pin` of `target`: a constant on the pin, or a link from an expression.
  g6::Socket float_input(const std::string& target, const std::string& pin, int depth) {
    if (full() || depth > 5 || c_.chance(3)) return sock(pin, "float", Json(constant()));
    const auto [source, source_pin] = expression(depth);
    edge(source, source_pin, target, pin);
    return sock(pin, "float");
  }

  // A pure float expression; an earlier one again now and then (one source, several readers).
  std::pair<std::string, std::string> expression(int depth) {
    if (!expressions_.empty() && c_.chance(4)) {
      return expressions_[c_.pick(static_cast<unsigned>(expressions_.size()))];
    }
    std::pair<std::string, std::string> made;
    switch (c_.pick(5)) {
      case 0: {
        made = {fresh("get"), "Value"};
        node(made.first, "variable/get/2",
             {sock("Name", "var_name", Json(global_name(c_.pick(3))))}, {sock("Value", "float")});
        break;
      }
      case 1: {
        made = {fresh("getl"), "Value"};
        node(made.first, "variable/get/local/2",
             {sock("Name", "var_name", Json(local_name(c_.pick(2))))}, {sock("Value", "float")});
        break;
      }
      case 2: {
        // A loop's index: most often an enclosing loop's, else one that may not have run.
        if (!loops_.empty()) {
          const Loop* loop = &loops_[c_.pick(static_cast<unsigned>(loops_.size()))];
          for (const Loop& l : loops_)
            if (l.enclosing && !c_.chance(4)) loop = &l;
          made = {fresh("index"), "Result"};
          node(made.first, "convert/integer/float", {sock("A", "integer")},
               {sock("Result", "float")});
          edge(loop->id, "Index", made.first, "A");
          break;
        }
        [[fallthrough]];
      }
      default: {
        static const char* const kOps[] = {"math/float/add", "math/float/sub", "math/float/mul"};
        made = {fresh("op"), "Result"};
        const std::string type = kOps[c_.pick(3)];
        std::vector<g6::Socket> inputs;
        inputs.push_back(float_input(made.first, "A", depth + 1));
        inputs.push_back(float_input(made.first, "B", depth + 1));
        node(made.first, type, std::move(inputs), {sock("Result", "float")});
        break;
      }
    }
    expressions_.push_back(made);
    return made;
  }

  // A boolean input `pin` of `target`: a comparison of two float inputs.
  g6::Socket condition(const std::string& target, const std::string& pin) {
    const std::string id = fresh("cmp");
    const char* type = c_.chance(2) ? "compare/less" : "compare/greater";
    std::vector<g6::Socket> inputs;
    inputs.push_back(float_input(id, "A", 1));
    inputs.push_back(float_input(id, "B", 1));
    node(id, type, std::move(inputs), {sock("Result", "boolean")});
    edge(id, "Result", target, pin);
    return sock(pin, "boolean");
  }

  // Links `outflow` of `from` to a new chain, if one is made.
  void follow(const std::string& from, const std::string& outflow, unsigned depth) {
    if (auto next = chain(depth)) edge(from, outflow, *next, "flow");
  }

  // A chain of flow nodes; its first node (input "flow"), or none.
  std::optional<std::string> chain(unsigned depth) {
    if (full() || depth > kMaxDepth || c_.chance(depth == 0 ? 10 : 3)) return std::nullopt;
    unsigned kind = c_.pick(depth >= kMaxDepth ? 3 : 12);
    if (kind == 11) kind = 0;
    if (kind == 10 && !c_.chance(2)) kind = 0;
    std::string id;
    switch (kind) {
      case 0: {  // log
        id = fresh("log");
        std::vector<g6::Socket> inputs{sock("flow", "flow")};
        inputs.push_back(float_input(id, "Log", 0));
        node(id, "debug/log/2", std::move(inputs), {sock("next", "flow")});
        follow(id, "next", depth);
        break;
      }
      case 1:
      case 2: {  // set a global or a local
        const bool global = kind == 1;
        id = fresh(global ? "set" : "setl");
        std::vector<g6::Socket> inputs{sock("flow", "flow")};
        inputs.push_back(sock("Name", "var_name",
                              Json(global ? global_name(c_.pick(3)) : local_name(c_.pick(2)))));
        inputs.push_back(float_input(id, "Value", 0));
        node(id, global ? "variable/set/2" : "variable/set/local/2", std::move(inputs),
             {sock("next", "flow")});
        follow(id, "next", depth);
        break;
      }
      case 3:
      case 4: {  // sequence or selector
        id = fresh(kind == 3 ? "seq" : "sel");
        const unsigned outflows = 1 + c_.pick(3);
        std::vector<g6::Socket> outputs;
        for (unsigned i = 0; i < outflows; ++i)
          outputs.push_back(sock("o" + std::to_string(i), "flow"));
        node(id, kind == 3 ? "flow/sequence" : "flow/selector", {sock("flow", "flow")},
             std::move(outputs));
        for (unsigned i = 0; i < outflows; ++i) follow(id, "o" + std::to_string(i), depth + 1);
        break;
      }
      case 5: {  // branch
        id = fresh("branch");
        std::vector<g6::Socket> inputs{sock("flow", "flow")};
        inputs.push_back(condition(id, "Condition"));
        node(id, "flow/branch", std::move(inputs), {sock("True", "flow"), sock("False", "flow")});
        follow(id, "True", depth + 1);
        follow(id, "False", depth + 1);
        break;
      }
      case 6: {  // for loop, a few turns at most
        id = fresh("for");
        const auto first = static_cast<std::int64_t>(c_.pick(3));
        const auto last = static_cast<std::int64_t>(c_.pick(4));
        node(id, "flow/for_loop",
             {sock("flow", "flow"), sock("First Index", "integer", Json(first)),
              sock("Last Index", "integer", Json(last))},
             {sock("Loop Body", "flow"), sock("Index", "integer"), sock("Completed", "flow")});
        loops_.push_back(Loop{id, true});
        const std::size_t at = loops_.size() - 1;
        follow(id, "Loop Body", depth + 1);
        loops_[at].enclosing = false;
        follow(id, "Completed", depth);
        break;
      }
      case 7: {  // while loop over a counter of its own: w = 0; while w < n { w += 1; body }
        const std::string counter = "w" + std::to_string(counter_);
        id = fresh("wzero");
        node(id, "variable/set/2",
             {sock("flow", "flow"), sock("Name", "var_name", Json(counter)),
              sock("Value", "float", Json(0.0))},
             {sock("next", "flow")});
        const std::string loop = fresh("while");
        const std::string get = fresh("wget");
        node(get, "variable/get/2", {sock("Name", "var_name", Json(counter))},
             {sock("Value", "float")});
        const std::string less = fresh("wless");
        node(less, "compare/less",
             {sock("A", "float"), sock("B", "float", Json(static_cast<double>(c_.pick(4))))},
             {sock("Result", "boolean")});
        edge(get, "Value", less, "A");
        node(loop, "flow/while_loop", {sock("flow", "flow"), sock("Condition", "boolean")},
             {sock("body", "flow"), sock("done", "flow")});
        edge(less, "Result", loop, "Condition");
        edge(id, "next", loop, "flow");
        const std::string step = fresh("winc");
        const std::string plus = fresh("wplus");
        node(plus, "math/float/add", {sock("A", "float"), sock("B", "float", Json(1.0))},
             {sock("Result", "float")});
        edge(get, "Value", plus, "A");
        node(
            step, "variable/set/2",
            {sock("flow", "flow"), sock("Name", "var_name", Json(counter)), sock("Value", "float")},
            {sock("next", "flow")});
        edge(plus, "Result", step, "Value");
        edge(loop, "body", step, "flow");
        follow(step, "next", depth + 1);
        follow(loop, "done", depth);
        break;
      }
      case 8:
      case 9: {  // try
        id = fresh("try");
        node(id, "flow/try", {sock("flow", "flow")},
             {sock("body", "flow"), sock("Success", "flow"), sock("Failure", "flow")});
        follow(id, "body", depth + 1);
        follow(id, "Success", depth + 1);
        follow(id, "Failure", depth + 1);
        break;
      }
      default: {  // throw, ending the chain
        id = fresh("throw");
        node(id, "flow/throw",
             {sock("flow", "flow"), sock("Error", "string", Json("thrown at " + id))}, {});
        break;
      }
    }
    return id;
  }

  Choices& c_;
  tb::CanonicalGraph graph_ = g6::empty_graph_document();
  std::vector<g6::Edge> links_;
  std::string problem_;
  unsigned nodes_ = 0;
  unsigned counter_ = 0;
  std::vector<std::pair<std::string, std::string>> expressions_;
  std::vector<Loop> loops_;
};

// What a host can see of runs of a graph on one state.
struct Seen {
  std::vector<std::string> log;                     // "node: text", errors with a leading "!"
  std::vector<std::uint64_t> steps;                 // the step count after each run
  std::vector<std::vector<FlowFrame>> flow_stacks;  // left after each run
  std::vector<std::string> globals;                 // "name=value", in name order
  std::vector<std::string> failures;                // a run's own error, "" for none
  bool operator==(const Seen&) const = default;
};

enum class Mode { ToEnd, Stepped, Traced, StepsThenToEnd };

// Some runs of the graph in `text` from "start" on one state of a fresh build (globals start
// empty), in `mode`; `split` is how many steps a StepsThenToEnd run takes before running on.
// The load's error when the graph does not load.
std::expected<Seen, std::string> run_graph(const SharedRegistry& registry,
                                           const tb::CanonicalGraph& document, Mode mode,
                                           std::uint64_t split, int runs = 2);

// Which of the runs differed from the run to the end, and how; empty when none did.
std::string compare_modes(const SharedRegistry& registry, const tb::CanonicalGraph& document,
                          std::uint64_t split);

// The document as text, for a report.
inline std::string document_text(const tb::CanonicalGraph& document) {
  auto text = tb::graph_to_json_text(document);
  return text ? *text : "(the document does not save: " + tb::error_fmt(text.error()) + ")";
}

// ---- definitions ----

namespace detail {

inline std::string frame_text(const FlowFrame& f) {
  return std::to_string(key_to_u64(f.node)) + ":" + std::to_string(f.pin) + "<" +
         std::to_string(key_to_u64(f.from)) + "." + std::to_string(f.from_outflow) +
         (f.catch_frame != 0 ? " catch" : "");
}

inline void drain(const Graph& graph, GraphState& state, Seen& seen) {
  auto log = state.resource_mut<DebugLog>();
  if (!log) return;
  for (const DebugMessage& m : (*log)->drain()) {
    const auto* text = std::get_if<debug_content::Text>(&m.content);
    if (text == nullptr) continue;
    const std::string name(graph.meta().node_name(m.node).value_or("?"));
    seen.log.push_back((text->level == 1 ? "!" : "") + name + ": " + text->text);
  }
}

}  // namespace detail

inline std::expected<Seen, std::string> run_graph(const SharedRegistry& registry,
                                                  const tb::CanonicalGraph& document, Mode mode,
                                                  std::uint64_t split, int runs) {
  constexpr std::uint64_t kMaxSteps = 200'000;
  auto graph = load_graph(document, registry, ResourceSet(), 0);
  if (!graph) return std::unexpected(tb::error_fmt(graph.error()));
  const std::optional<NodeKey> start = graph->meta().key_of("start");
  if (!start) return std::unexpected(std::string("no start node"));
  GraphState state(*graph);
  Seen seen;
  for (int run = 0; run < runs; ++run) {
    std::string failure;
    if (mode == Mode::ToEnd) {
      auto ran = Runner::run_entry(*graph, state, *start, {});
      if (!ran) failure = ran.error().message;
    } else if (auto started = Runner::start_at_entry(*graph, state, *start, {}); !started) {
      failure = started.error().message;
    } else {
      const std::uint64_t limit = mode == Mode::StepsThenToEnd ? split : kMaxSteps;
      bool done = false;
      for (std::uint64_t i = 0; i < limit && !done; ++i) {
        StepResult step =
            mode == Mode::Traced ? Runner::step_traced(*graph, state) : Runner::step(*graph, state);
        done = step && std::holds_alternative<step_outcome::Done>(*step);
      }
      if (mode == Mode::StepsThenToEnd) {
        auto ran = Runner::run_to_end(*graph, state);
        if (!ran) failure = ran.error().message;
      } else if (!done) {
        failure = "did not end";
      }
    }
    detail::drain(*graph, state, seen);
    seen.steps.push_back(state.step_count);
    seen.flow_stacks.push_back(state.flow_stack);
    seen.failures.push_back(std::move(failure));
  }
  if (auto globals = state.resource<GlobalVariables>()) {
    for (const auto& [name, value] : (*globals)->variables) {
      seen.globals.push_back(name + "=" + value.debug_text());
    }
  }
  std::sort(seen.globals.begin(), seen.globals.end());
  return seen;
}

inline std::string describe(const Seen& seen) {
  std::string out = "steps";
  for (std::uint64_t s : seen.steps) out += " " + std::to_string(s);
  out += "; failures";
  for (const std::string& f : seen.failures) out += " [" + f + "]";
  out += "; flow stacks";
  for (const auto& stack : seen.flow_stacks) {
    out += " [";
    for (const FlowFrame& f : stack) out += detail::frame_text(f) + " ";
    out += "]";
  }
  out += "; globals";
  for (const std::string& g : seen.globals) out += " " + g;
  out += "; log";
  for (const std::string& l : seen.log) out += "\n  " + l;
  return out;
}

inline std::string compare_modes(const SharedRegistry& registry, const tb::CanonicalGraph& document,
                                 std::uint64_t split) {
  const auto whole = run_graph(registry, document, Mode::ToEnd, 0);
  if (!whole) return "to the end: the graph does not load: " + whole.error() + "\n";
  std::string differences;
  const std::pair<Mode, const char*> others[] = {{Mode::Stepped, "step by step"},
                                                 {Mode::Traced, "traced steps"},
                                                 {Mode::StepsThenToEnd, "steps, then to the end"}};
  for (const auto& [mode, name] : others) {
    const auto other = run_graph(registry, document, mode, split);
    if (!other) {
      differences += std::string(name) + ": the graph did not load again: " + other.error() + "\n";
    } else if (!(*other == *whole)) {
      differences += std::string("to the end: ") + describe(*whole) + "\n" + name + ": " +
                     describe(*other) + "\n";
    }
  }
  return differences;
}

}  // namespace exec_graph_runner::generated
