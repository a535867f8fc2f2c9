#include "exec_graph_connector/nodes/rand.hpp"

#include <limits>

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::GraphRunContext;
using exec_graph_runner::Json;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Registry;
using exec_graph_runner::Result;
using exec_graph_runner::RunContext;
using exec_graph_runner::Signature;
using exec_graph_runner::builtin::registered_type;

// ---- the generator ----

std::uint64_t GraphRng::next_u64() {
  state += 0xa0761d6478bd642full;
  const unsigned __int128 t =
      static_cast<unsigned __int128>(state) * (state ^ 0xe7037ed1a0b428dbull);
  return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
}

bool GraphRng::next_bool() { return (next_u64() >> 63) != 0; }

double GraphRng::next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::int64_t GraphRng::next_i64_in(std::int64_t low, std::int64_t high) {
  const std::uint64_t width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  if (width == std::numeric_limits<std::uint64_t>::max()) {
    return static_cast<std::int64_t>(next_u64());
  }
  // Lemire's multiply-and-reject: unbiased over the `width + 1` values.
  const std::uint64_t range = width + 1;
  unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * range;
  auto low_bits = static_cast<std::uint64_t>(m);
  if (low_bits < range) {
    const std::uint64_t threshold = (0 - range) % range;
    while (low_bits < threshold) {
      m = static_cast<unsigned __int128>(next_u64()) * range;
      low_bits = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) +
                                   static_cast<std::uint64_t>(m >> 64));
}

// ---- documentation ----

NodeType random_boolean_docs() {
  NodeType docs;
  docs.set_description("Generates a uniformly distributed random boolean.");
  docs.add_output("Value", "");
  return docs;
}

NodeType random_boolean_weighted_docs() {
  NodeType docs;
  docs.set_description(
      "Generates a weighted random boolean. Range of weight is 0.0 - 1.0, and e.g. with weight "
      "0.7, the probability of true will be 70%.");
  docs.add_input("Weight", "", Json(0.5));
  docs.add_output("Value", "");
  return docs;
}

NodeType random_float_docs() {
  NodeType docs;
  docs.set_description("Generates a uniformly distributed random float between 0 and 1.");
  docs.add_output("Value", "");
  return docs;
}

NodeType random_float_range_docs() {
  NodeType docs;
  docs.set_description(
      "Generates a uniformly distributed random float between Min and Max (>= Min and < Max).");
  docs.add_input("Min", "Minimum value.", Json(0.0));
  docs.add_input("Max", "Maximum value.", Json(1.0));
  docs.add_output("Value", "");
  return docs;
}

NodeType random_integer_docs() {
  NodeType docs;
  docs.set_description(
      "Generates a uniformly distributed random integer between Min and Max inclusive (i.e. >= "
      "Min and <= Max).");
  docs.add_input("Min", "Minimum value.", Json(0));
  docs.add_input("Max", "Maximum value.", Json(100));
  docs.add_output("Value", "");
  return docs;
}

// ---- signatures and runs ----

namespace {

// Draws under the generator's exclusive lock; "resource not found" without a generator.
template <class Draw>
auto draw(GraphRunContext& ctx, Draw&& fn) -> Result<decltype(fn(std::declval<GraphRng&>()))> {
  auto rng = ctx.state().resource_mut<GraphRng>();
  if (!rng) return exec_graph_toolbox::fail(kResourceNotFound);
  return fn(**rng);
}

template <class T, class Run>
NodeInstance random_instance(Run run) {
  return exec_graph_runner::sync_instance(exec_graph_runner::builtin::graph_runner(
      [run = std::move(run)](GraphRunContext& ctx) -> Result<void> {
        Result<T> value = run(ctx);
        if (!value) return std::unexpected(std::move(value.error()));
        return ctx.set_output_value<T>(0, *value);
      }));
}

Signature data_node(std::vector<exec_graph_toolbox::SignaturePin> inputs,
                    exec_graph_toolbox::SignaturePin output) {
  Signature s;
  s.inputs = std::move(inputs);
  s.outputs = {std::move(output)};
  return s;
}

}  // namespace

Signature random_boolean_signature(const Registry& registry) {
  return data_node({}, pins::data(registered_type<bool>(registry, "boolean")));
}

Result<NodeInstance> build_random_boolean(exec_graph_runner::BuildContext&) {
  return random_instance<bool>([](GraphRunContext& ctx) {
    return draw(ctx, [](GraphRng& rng) { return rng.next_bool(); });
  });
}

Signature random_boolean_weighted_signature(const Registry& registry) {
  return data_node({pins::data(registered_type<double>(registry, "f64"))},
                   pins::data(registered_type<bool>(registry, "boolean")));
}

Result<NodeInstance> build_random_boolean_weighted(exec_graph_runner::BuildContext&) {
  return random_instance<bool>([](GraphRunContext& ctx) -> Result<bool> {
    Result<const double*> weight = ctx.input_as<double>(0);
    if (!weight) return std::unexpected(std::move(weight.error()));
    const double w = **weight;
    // NaN compares false, so a NaN weight gives false.
    return draw(ctx, [w](GraphRng& rng) { return w > rng.next_f64(); });
  });
}

Signature random_float_signature(const Registry& registry) {
  return data_node({}, pins::data(registered_type<double>(registry, "f64")));
}

Result<NodeInstance> build_random_float(exec_graph_runner::BuildContext&) {
  return random_instance<double>(
      [](GraphRunContext& ctx) { return draw(ctx, [](GraphRng& rng) { return rng.next_f64(); }); });
}

Signature random_float_range_signature(const Registry& registry) {
  const auto f64 = registered_type<double>(registry, "f64");
  return data_node({pins::data(f64), pins::data(f64)}, pins::data(f64));
}

Result<NodeInstance> build_random_float_range(exec_graph_runner::BuildContext&) {
  return random_instance<double>([](GraphRunContext& ctx) -> Result<double> {
    Result<const double*> min = ctx.input_as<double>(0);
    if (!min) return std::unexpected(std::move(min.error()));
    Result<const double*> max = ctx.input_as<double>(1);
    if (!max) return std::unexpected(std::move(max.error()));
    const double lo = **min;
    const double hi = **max;
    return draw(ctx, [lo, hi](GraphRng& rng) { return (hi - lo) * rng.next_f64() + lo; });
  });
}

Signature random_integer_signature(const Registry& registry) {
  const auto i64 = registered_type<std::int64_t>(registry, "i64");
  return data_node({pins::data(i64), pins::data(i64)}, pins::data(i64));
}

Result<NodeInstance> build_random_integer(exec_graph_runner::BuildContext&) {
  return random_instance<std::int64_t>([](GraphRunContext& ctx) -> Result<std::int64_t> {
    Result<const std::int64_t*> min = ctx.input_as<std::int64_t>(0);
    if (!min) return std::unexpected(std::move(min.error()));
    Result<const std::int64_t*> max = ctx.input_as<std::int64_t>(1);
    if (!max) return std::unexpected(std::move(max.error()));
    const std::int64_t lo = **min;
    const std::int64_t hi = **max;
    // An empty range has nothing to draw; refuse it before touching the generator.
    if (lo > hi) return exec_graph_toolbox::fail("`Min` is greater than `Max`");
    return draw(ctx, [lo, hi](GraphRng& rng) { return rng.next_i64_in(lo, hi); });
  });
}

}  // namespace exec_graph_connector::nodes
