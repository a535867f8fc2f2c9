#pragma once
// The vocabulary of OSM2World scenes: an object's class, its OpenStreetMap identifier, the
// record in a node's glTF extras and the component that carries them on the object's entity.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace worldmap {

enum class OsmKind : std::uint8_t {
  AdvertisingColumn,
  Apron,
  AreaFountain,
  Bench,
  BicycleStandsArea,
  Billboard,
  Board,
  BollardRow,
  Bridge,
  Building,
  BusStop,
  Chain,
  ChainLinkFence,
  ChainRow,
  CityWall,
  Cross,
  DenseShrubbery,
  Elevator,
  FireHydrant,
  Flagpole,
  Forest,
  Hedge,
  Helipad,
  JerseyBarrier,
  NodeModelInstance,
  PoleFence,
  Pool,
  Rail,
  Railing,
  RecyclingContainer,
  RetainingWall,
  Road,
  RoadArea,
  RoadConnector,
  RoadCrossingAtConnector,
  RoadJunction,
  SoccerPitch,
  StreetLamp,
  SurfaceArea,
  SurfaceParking,
  Table,
  TrafficSignGroup,
  Tree,
  TreeRow,
  Wall,
  WasteBasket,
  Water,
  Waterway,
  Unknown,
};
inline constexpr int kOsmKindCount = 49;

std::string_view osm_kind_name(OsmKind k);
// Exact, case-sensitive; every other text (the empty one and "Unknown" included) is Unknown.
OsmKind osm_kind_from_class(std::string_view text);

// Not editable, not re-centred, no collider.
bool is_flat(OsmKind k);
// Editable and re-centred, but no collider.
bool is_vegetation(OsmKind k);
// How far the loader raises the object above the ground (0 for most classes).
float road_lift(OsmKind k);

struct OsmNode {
  std::uint64_t id;
  friend bool operator==(const OsmNode&, const OsmNode&) = default;
};
struct OsmWay {
  std::uint64_t id;
  friend bool operator==(const OsmWay&, const OsmWay&) = default;
};
struct OsmGeneratedWay {
  friend bool operator==(const OsmGeneratedWay&, const OsmGeneratedWay&) = default;
};
struct OsmRelation {
  std::uint64_t id;
  friend bool operator==(const OsmRelation&, const OsmRelation&) = default;
};
// Discriminants 0 to 3 in this order.
using OsmId = std::variant<OsmNode, OsmWay, OsmGeneratedWay, OsmRelation>;

struct OsmIdError {
  std::string message;  // "failed to parse {}"
  std::string cause;    // "invalid osm id" or the integer reader's message
};

std::expected<OsmId, OsmIdError> parse_osm_id(std::string_view text);
std::string osm_id_text(const OsmId& id);

struct Osm2WorldExtras {
  std::string osm_id;  // JSON key "osmId"
};

// A JSON object with a string "osmId" (other keys skipped), or an array of exactly one string.
std::expected<Osm2WorldExtras, std::string> read_extras(std::string_view json);

// The component on each map object.
struct OsmData {
  std::optional<std::string> name;
  OsmKind kind = OsmKind::Unknown;
  OsmId id = OsmGeneratedWay{};
  friend bool operator==(const OsmData&, const OsmData&) = default;
};

// The name part of a node name: the text after its first space, unless empty or equal to the
// identifier text.
std::optional<std::string> object_name(std::string_view rest, std::string_view osm_id);

}  // namespace worldmap
