// World generation: loading a GeoJSON city (time and peak memory) and re-meshing the road
// network in full.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "world/worldgen/osm/osm.hpp"
#include "world/worldgen/road_network/network.hpp"

namespace {

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A grid of square buildings with a few levels and colours, 100 to a row.
std::string city_file(int buildings) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("wg_bench_" + std::to_string(buildings) + ".geojson");
  if (std::filesystem::exists(path)) return path.string();
  nlohmann::json fs = nlohmann::json::array();
  const double d = 0.0001;
  for (int i = 0; i < buildings; ++i) {
    const double lon = 4.3 + (i % 100) * 2 * d, lat = 50.8 + (i / 100) * 2 * d;
    nlohmann::json ring = {
        {lon, lat}, {lon + d, lat}, {lon + d, lat + d}, {lon, lat + d}, {lon, lat}};
    nlohmann::json props = {{"building", "yes"}};
    if (i % 3 == 0) props["building:levels"] = 1 + i % 7;
    if (i % 5 == 0) props["building:color"] = "#a0522d";
    fs.push_back({{"type", "Feature"},
                  {"geometry", {{"type", "Polygon"}, {"coordinates", {ring}}}},
                  {"properties", props}});
  }
  std::ofstream(path) << nlohmann::json{{"type", "FeatureCollection"}, {"features", fs}}.dump();
  return path.string();
}

void BM_LoadGeoJson(benchmark::State& state) {
  const std::string path = city_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    framework::App app;
    app.add_plugin(worldgen::osm::worldgen_plugin());
    app.world().send_event(worldgen::osm::LoadMap{path});
    app.update();  // load_map and sync_meshes run in the same frame
    benchmark::DoNotOptimize(app.world().entity_count());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}
BENCHMARK(BM_LoadGeoJson)->Arg(10000)->Unit(benchmark::kMillisecond);

// A square lattice of roads 50 m apart with about `segments` road segments.
worldgen::road_network::RoadNetwork lattice(int segments) {
  const int k = static_cast<int>(std::ceil((1 + std::sqrt(1 + 2.0 * segments)) / 2));
  worldgen::road_network::RoadNetwork n;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      const float x = 50.0f * i, y = 50.0f * j;
      if (i + 1 < k) (void)n.add_road({x, y}, {x + 50, y}, (j % 4) == 0);
      if (j + 1 < k) (void)n.add_road({x, y}, {x, y + 50}, false);
    }
  return n;
}

void BM_RoadRemesh(benchmark::State& state) {
  const auto network = lattice(static_cast<int>(state.range(0)));
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto p = worldgen::road_network::mesh_road_network(network);
    pieces = p.size();
    benchmark::DoNotOptimize(p.data());
  }
  state.counters["segments"] = static_cast<double>(network.road_graph().edge_count());
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_RoadRemesh)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
