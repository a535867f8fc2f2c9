// The GeoJSON reader: any text parses into a document or is refused with an error, whatever its
// nesting and sizes.
#include <cstdint>
#include <string_view>

#include "world/worldgen/osm/geojson.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = worldgen::osm::geojson::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (doc && doc->geometry) {
    std::size_t n = 0;
    doc->geometry->each_position([&](const auto&) { ++n; });
  }
  return 0;
}
