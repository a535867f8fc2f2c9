// Random graphs of the built-in nodes, chosen by the input's bytes, run to the end, step by
// step, with traced steps and partly stepped: a difference in what a host sees (logs and
// their nodes, step counts, flow stacks, variables, errors) stops the fuzzer.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "generated_graphs.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

const exec_graph_runner::SharedRegistry& registry() {
  static const exec_graph_runner::SharedRegistry shared = [] {
    auto made = exec_graph_runner::catalogue::default_shared_registry();
    if (!made) broken("the default registry cannot be made", made.error().message);
    return std::move(*made);
  }();
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace exec_graph_runner::generated;
  if (size == 0) return 0;
  // The first byte places the stop of the partly stepped run; the rest shape the graph.
  Choices choices(std::span<const std::uint8_t>(data + 1, size - 1));
  Generator generator(choices);
  const auto document = generator.document();
  if (!generator.problem().empty()) {
    broken("the generator made an edit the document refuses", generator.problem());
  }
  const auto whole = run_graph(registry(), document, Mode::ToEnd, 0);
  if (!whole)
    broken("a generated graph does not load", whole.error() + "\n" + document_text(document));
  const std::uint64_t split = data[0] % (whole->steps[0] + 1);
  const std::string differences = compare_modes(registry(), document, split);
  if (!differences.empty())
    broken("runs of one graph differ", differences + document_text(document));
  return 0;
}
