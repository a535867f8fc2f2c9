#include "world/worldmap/osm_data.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>

namespace worldmap {

namespace {

constexpr std::array<std::string_view, kOsmKindCount> kNames = {
    "AdvertisingColumn",
    "Apron",
    "AreaFountain",
    "Bench",
    "BicycleStandsArea",
    "Billboard",
    "Board",
    "BollardRow",
    "Bridge",
    "Building",
    "BusStop",
    "Chain",
    "ChainLinkFence",
    "ChainRow",
    "CityWall",
    "Cross",
    "DenseShrubbery",
    "Elevator",
    "FireHydrant",
    "Flagpole",
    "Forest",
    "Hedge",
    "Helipad",
    "JerseyBarrier",
    "NodeModelInstance",
    "PoleFence",
    "Pool",
    "Rail",
    "Railing",
    "RecyclingContainer",
    "RetainingWall",
    "Road",
    "RoadArea",
    "RoadConnector",
    "RoadCrossingAtConnector",
    "RoadJunction",
    "SoccerPitch",
    "StreetLamp",
    "SurfaceArea",
    "SurfaceParking",
    "Table",
    "TrafficSignGroup",
    "Tree",
    "TreeRow",
    "Wall",
    "WasteBasket",
    "Water",
    "Waterway",
    "Unknown",
};

// Unsigned decimal as the integer reader takes it: optional '+', then digits only.
std::expected<std::uint64_t, std::string> read_u64(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10)
      return std::unexpected(std::string("number too large to fit in target type"));
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string_view osm_kind_name(OsmKind k) { return kNames[static_cast<std::size_t>(k)]; }

OsmKind osm_kind_from_class(std::string_view text) {
  for (std::size_t i = 0; i + 1 < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<OsmKind>(i);
  return OsmKind::Unknown;
}

bool is_flat(OsmKind k) {
  switch (k) {
    case OsmKind::Pool:
    case OsmKind::Rail:
    case OsmKind::Railing:
    case OsmKind::Road:
    case OsmKind::RoadArea:
    case OsmKind::RoadConnector:
    case OsmKind::RoadCrossingAtConnector:
    case OsmKind::RoadJunction:
    case OsmKind::SurfaceArea:
    case OsmKind::Water:
    case OsmKind::Waterway:
      return true;
    default:
      return false;
  }
}

bool is_vegetation(OsmKind k) {
  return k == OsmKind::Forest || k == OsmKind::Tree || k == OsmKind::TreeRow;
}

float road_lift(OsmKind k) {
  switch (k) {
    case OsmKind::Road:
    case OsmKind::RoadArea:
      return 0.001f;
    case OsmKind::RoadConnector:
    case OsmKind::RoadCrossingAtConnector:
    case OsmKind::RoadJunction:
      return 0.002f;
    default:
      return 0.0f;
  }
}

std::expected<OsmId, OsmIdError> parse_osm_id(std::string_view text) {
  auto fail = [&](std::string cause) {
    return std::unexpected(OsmIdError{fmt::format("failed to parse {}", text), std::move(cause)});
  };
  if (text.empty()) return fail("invalid osm id");
  if (text == "w-1") return OsmGeneratedWay{};
  const char first = text.front();
  if (first != 'n' && first != 'w' && first != 'r') return fail("invalid osm id");
  const auto n = read_u64(text.substr(1));
  if (!n) return fail(n.error());
  if (first == 'n') return OsmNode{*n};
  if (first == 'w') return OsmWay{*n};
  return OsmRelation{*n};
}

std::string osm_id_text(const OsmId& id) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, OsmNode>) return fmt::format("n{}", v.id);
        if constexpr (std::is_same_v<T, OsmWay>) return fmt::format("w{}", v.id);
        if constexpr (std::is_same_v<T, OsmRelation>) return fmt::format("r{}", v.id);
        return "w-1";
      },
      id);
}

std::expected<Osm2WorldExtras, std::string> read_extras(std::string_view text) {
  using nlohmann::json;
  // The tree reader keeps the last of repeated keys; count "osmId" at the top level ourselves.
  int osm_ids = 0;
  json::parser_callback_t count = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed == "osmId") ++osm_ids;
    return true;
  };
  json v;
  try {
    v = json::parse(text.begin(), text.end(), count);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (v.is_array()) {
    if (v.size() != 1)
      return std::unexpected(fmt::format("invalid length {}, expected 1", v.size()));
    if (!v[0].is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string", v[0].type_name()));
    return Osm2WorldExtras{v[0].get<std::string>()};
  }
  if (!v.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct Osm2WorldExtras", v.type_name()));
  if (osm_ids > 1) return std::unexpected(std::string("duplicate field `osmId`"));
  const auto it = v.find("osmId");
  if (it == v.end()) return std::unexpected(std::string("missing field `osmId`"));
  if (!it->is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", it->type_name()));
  return Osm2WorldExtras{it->get<std::string>()};
}

std::optional<std::string> object_name(std::string_view rest, std::string_view osm_id) {
  if (rest.empty() || rest == osm_id) return std::nullopt;
  return std::string(rest);
}

}  // namespace worldmap
