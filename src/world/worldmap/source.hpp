#pragma once
// What the world is loaded from: the map source chosen at start-up and the world script that
// runs on every entry into the loaded map.

#include <cstdint>
#include <string>

namespace vastrel_sim {

struct SimulatorMode {
  enum class Kind : std::uint8_t { None = 0, DemoTrack = 1, Map = 2, CityGen = 3, Osm = 4 };
  Kind kind = Kind::None;
  std::string path;  // the glTF scene for Map, the GeoJSON file for Osm
  friend bool operator==(const SimulatorMode&, const SimulatorMode&) = default;
};

// The world script's path; absent when there is none.
struct ScriptPath {
  std::string path;
};

}  // namespace vastrel_sim
