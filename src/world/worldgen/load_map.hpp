#pragma once
#include <string>

namespace worldgen::osm {

// Asks the GeoJSON world builder to build the world from the file at `path`.
struct LoadMap {
  std::string path;
};

}  // namespace worldgen::osm
