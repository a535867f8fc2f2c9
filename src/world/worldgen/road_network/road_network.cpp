#include "world/worldgen/road_network/road_network.hpp"

#include <map>
#include <optional>

#include "framework/log.hpp"
#include "platform/states/states.hpp"

namespace worldgen::road_network {

using framework::Sys;
using framework::Transform;

render::TextureSettings road_texture_settings() {
  render::TextureSettings s;
  s.address_u = render::AddressMode::Repeat;
  s.address_v = render::AddressMode::Repeat;
  s.filter = render::Filter::Nearest;
  s.mipmaps = true;
  return s;
}

std::shared_ptr<const utils::MaterialAsset> road_material(std::optional<RoadType> type) {
  render::CustomMaterial m;
  m.fragment_shader = kMarkingsShader;
  m.base_color = {1, 1, 1, 1};
  m.depth_layer = 1;  // on the ground
  // u_params[0].x: unlit.
  m.params = {render::Vec4{1, 0, 0, 0}};
  const auto markings = type == RoadType::Highway ? kFourWayTexture : kTwoWayTexture;
  return std::make_shared<const utils::MaterialAsset>(utils::MaterialAsset{
      m, {{kAsphaltTexture, road_texture_settings(), nullptr},
          {markings, road_texture_settings(), nullptr}}});
}

namespace {
// What the road entities show: the network's revision, the mesher that made them and each
// piece's entity below one root.
struct DrawnRoads {
  std::uint64_t revision = 0;
  RoadMesher mesher;
  std::map<RoadMesher::Key, framework::Entity> entities;
  std::optional<framework::Entity> root;
};
}  // namespace

void update_road_network(Sys& sys) {
  const auto& network = sys.resource<RoadNetwork>();
  auto& drawn = sys.world().init_resource<DrawnRoads>();
  drawn.revision = network.revision();
  const auto& g = network.road_graph();
  framework::logger("vastrel_sim::worldgen::road_network")
      ->info("updating road network: {} nodes, {} ways", g.node_count(), g.edge_count());
  auto& cmd = sys.commands();
  // Entities of another drawing (an earlier map) go; the mesher starts again for them.
  if (drawn.root && !sys.world().alive(*drawn.root)) {
    drawn = DrawnRoads{};
    drawn.revision = network.revision();
  }
  auto change = drawn.mesher.update(network);
  for (const auto& key : change.removed) {
    auto found = drawn.entities.find(key);
    if (found == drawn.entities.end()) continue;
    cmd.despawn_recursive(found->second);
    drawn.entities.erase(found);
  }
  for (auto& [key, piece] : change.added) {
    if (!drawn.root)
      drawn.root = cmd.spawn(Transform{}, framework::Visibility::Inherited, RoadNetworkMembers{}).id();
    std::shared_ptr<render::MeshData> mesh(piece, &piece->mesh);
    drawn.entities[key] =
        cmd.spawn(utils::Mesh3d{std::move(mesh)}, utils::MeshMaterial3d{road_material(piece->type)},
                  Transform{}, framework::Visibility::Inherited)
            .set_parent(*drawn.root)
            .id();
  }
}

void reset_road_network(Sys& sys) {
  sys.query<const RoadNetworkMembers>().each(
      [&](framework::Entity e, const RoadNetworkMembers&) { sys.commands().despawn_recursive(e); });
  sys.world().remove_resource<DrawnRoads>();
  sys.world().insert_resource(RoadNetwork{});
}

framework::Plugin road_network_plugin() {
  return {"RoadNetworkPlugin", [](framework::App& app) {
            using vastrel_sim::MapState;
            app.world().init_resource<RoadNetwork>();
            app.add_systems(framework::on_enter(MapState::Loaded),
                            framework::system("update_road_network", update_road_network));
            // Redrawn where the network changed while the map stays loaded.
            app.add_systems(
                framework::kUpdate,
                framework::system("update_road_network::changed", [](Sys& sys) {
                  const auto* drawn = sys.get_resource<DrawnRoads>();
                  if (drawn && drawn->revision == sys.resource<RoadNetwork>().revision()) return;
                  update_road_network(sys);
                }).run_if(framework::in_state(MapState::Loaded)));
            app.add_systems(framework::on_exit(MapState::Loaded),
                            framework::system("reset_road_network", reset_road_network));
          }};
}

}  // namespace worldgen::road_network
