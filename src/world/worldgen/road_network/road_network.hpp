#pragma once
// Drawing the road network: the plug-in that holds `RoadNetwork`, redraws every road piece with
// the road material when the network changes while the map is loaded, and empties the network
// when the map is unloaded.

#include <memory>

#include "framework/framework.hpp"
#include "platform/utils/mesh3d.hpp"
#include "world/worldgen/road_network/network.hpp"

namespace worldgen::road_network {

// Marks the root entity of all drawn road pieces.
struct RoadNetworkMembers {};

inline constexpr const char* kAsphaltTexture = "road/Asphalt010_Color.jpg";
inline constexpr const char* kTwoWayTexture = "road/road-2way.png";
inline constexpr const char* kFourWayTexture = "road/road-4way.png";
inline constexpr const char* kMarkingsShader = "road/markings.glsl";

// Repeating, nearest-filtered sampling for the road textures.
render::TextureSettings road_texture_settings();
// The unlit asphalt material with the markings texture of the piece's road type.
std::shared_ptr<const utils::MaterialAsset> road_material(std::optional<RoadType> type);

void update_road_network(framework::Sys& sys);
void reset_road_network(framework::Sys& sys);

framework::Plugin road_network_plugin();

}  // namespace worldgen::road_network
