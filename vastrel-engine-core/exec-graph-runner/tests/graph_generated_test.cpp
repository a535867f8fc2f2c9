// Random graphs of the built-in nodes run to the end, step by step, with traced steps and
// partly stepped: results, logs and their nodes, step counts, flow stacks and errors agree.

#include <gtest/gtest.h>

#include <string>

#include "catalogue_test_support.hpp"
#include "generated_graphs.hpp"

namespace exec_graph_runner::generated {
namespace {

TEST(GeneratedGraphs, EveryWayOfRunningAGraphEndsTheSame) {
  const SharedRegistry& registry = catalogue::testing::default_registry();
  // What the graphs did, so that a generator gone trivial shows.
  int loaded = 0, with_errors = 0, long_runs = 0, with_globals = 0, logged = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    Choices choices(seed);
    Generator generator(choices);
    const tb::CanonicalGraph document = generator.document();
    ASSERT_EQ(generator.problem(), "") << "seed " << seed;
    const auto whole = run_graph(registry, document, Mode::ToEnd, 0);
    ASSERT_TRUE(whole) << "seed " << seed
                       << ": the generated graph does not load: " << whole.error() << "\n"
                       << document_text(document);
    ++loaded;
    for (const std::string& line : whole->log) with_errors += line.starts_with("!") ? 1 : 0;
    if (whole->steps.back() > 40) ++long_runs;
    if (!whole->globals.empty()) ++with_globals;
    logged += static_cast<int>(whole->log.size());
    // Stopped part way through the first run: after no step, one, or the middle.
    const std::uint64_t split = seed % 3 == 0 ? 0 : seed % 3 == 1 ? 1 : whole->steps[0] / 2;
    const std::string differences = compare_modes(registry, document, split);
    EXPECT_TRUE(differences.empty()) << "seed " << seed << ", split " << split << "\n"
                                     << differences << document_text(document);
  }
  EXPECT_EQ(loaded, 400);
  EXPECT_GT(with_errors, 80);
  EXPECT_GT(long_runs, 80);
  EXPECT_GT(with_globals, 80);
  EXPECT_GT(logged, 800);
}

}  // namespace
}  // namespace exec_graph_runner::generated
