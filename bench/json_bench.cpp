// Parse and compact write of a generated graph-like document.
#include <benchmark/benchmark.h>

#include <string>

#include "exec_graph_toolbox/json.hpp"

namespace {

using exec_graph_toolbox::Json;

std::string make_document(int operations) {
  Json doc = Json::object();
  doc["vastrelVersion"] = "0.6.0";
  Json ops = Json::array();
  for (int k = 0; k < operations; ++k) {
    std::string id = "node_" + std::to_string(k);
    Json socket = Json::object();
    socket["id"] = "in";
    socket["label"] = "Input \"" + std::to_string(k) + "\"\n";
    socket["valueType"] = "f64";
    socket["value"] = k * 0.1;
    Json node = Json::object();
    node["id"] = id;
    node["nodeType"] = "math/add";
    node["position"] = Json::array({k * 12.5, -k * 3.0});
    node["inputs"] = Json::array({socket, socket});
    Json add = Json::object();
    add["NodeAdd"] = node;
    ops.push_back(add);
    Json move = Json::object();
    move["NodeMove"] = Json::object({{"id", id}, {"position", Json::array({1e300, -0.0})}});
    ops.push_back(move);
  }
  doc["operations"] = ops;
  return exec_graph_toolbox::write_json(doc);
}

void BM_ParseJson(benchmark::State& state) {
  std::string text = make_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = exec_graph_toolbox::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJson)->Arg(10)->Arg(1000);

void BM_WriteJson(benchmark::State& state) {
  std::string text = make_document(static_cast<int>(state.range(0)));
  Json value = *exec_graph_toolbox::parse_json(text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    exec_graph_toolbox::write_json_to(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteJson)->Arg(10)->Arg(1000);

void BM_FormatF64(benchmark::State& state) {
  std::string out;
  double d = 0.1;
  for (auto _ : state) {
    out.clear();
    exec_graph_toolbox::format_f64_to(d, out);
    d += 1.37e-3;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatF64);

}  // namespace
