#pragma once
// The GeoJSON world builder: a physical ground, a visible plane sized to the data, and one
// entity per usable building or road, then their meshes, materials and colliders.
//
// The world frame of these worlds: X north, Z east, Y up, from the centre of the data's bounds.
// Seen through the API's east-north-up conversion, such a world is turned by 180 degrees.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.hpp"
#include "platform/render/mesh.hpp"
#include "world/worldgen/load_map.hpp"
#include "world/worldgen/osm/feature.hpp"
#include "world/worldgen/osm/geojson.hpp"
#include "world/worldgen/osm/projection.hpp"

namespace worldgen::osm {

framework::Plugin worldgen_plugin();

// The GeoJSON file the world was last built from; a restart builds it again.
struct BuiltWorld {
  std::string path;
};

void setup(framework::Sys& sys);
// On entering NotLoaded (a restart, after the world's objects are removed): the ground again,
// and the features from the same file.
void reload_world(framework::Sys& sys);
void load_map(framework::Sys& sys);
void sync_meshes(framework::Sys& sys);

// Builds the world of one document: the plane and the features.
void build_world(framework::Commands& commands, const geojson::Document& doc);

void parse_osm_feature(framework::Commands& commands, double min_lon, double min_lat,
                       const Extents& extents, const geojson::Geometry& geometry,
                       const nlohmann::json& properties, std::string_view label);

// "#rgb", "#rgba", "#rrggbb", "#rrggbbaa", the "#" optional.
std::optional<feature::Color> parse_hex_color(std::string_view text);

struct FeatureMesh {
  render::MeshData mesh;
  feature::Color color;  // sRGB
};

// The mesh of one feature; none for outlines of fewer than three points or entities that are
// neither building nor road; an error when tessellation fails.
std::expected<std::optional<FeatureMesh>, std::string> feature_mesh(
    const feature::Geometry& geometry, const feature::Building* building, const feature::Road* road,
    const feature::Color* color);

}  // namespace worldgen::osm
