// The asset library the repository ships under assets/s3: every model loads as one tagged
// prototype whose parts carry solid colliders, so Place from assets works out of the box.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "interface/editor/assets.hpp"
#include "interface/editor/editor.hpp"
#include "log_capture.hpp"
#include "platform/physics/physics.hpp"

namespace {

using framework::Entity;
using framework::World;

TEST(ShippedAssetLibrary, EveryModelIsASolidPrototype) {
  const auto assets = std::filesystem::path(VSR_TEST_DIR) / ".." / ".." / "assets";
  ASSERT_TRUE(std::filesystem::is_directory(assets / "s3" / "buildings")) << assets;
  test::LogCapture log("editor::assets");
  framework::App app;
  app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
  app.world().insert_resource(
      editor::assets::LibraryAssets{std::make_shared<render::AssetServer>(assets)});
  app.add_plugin(editor::editor_plugin());
  app.update();
  app.world().resource<editor::assets::LibraryAssets>().server->wait_all();
  app.update();
  app.update();
  World& w = app.world();

  // Prototype name -> its bundle, through the hierarchy.
  std::map<std::string, std::string> bundles;
  std::vector<Entity> prototypes;
  framework::Query<const editor::AssetPrototype>(w, 0, w.change_tick())
      .each([&](Entity e, const editor::AssetPrototype& p) {
        const auto parent = w.parent(e);
        ASSERT_TRUE(parent);
        bundles[p.name] = w.get<framework::Name>(*parent)->value;
        prototypes.push_back(e);
      });
  EXPECT_EQ(bundles, (std::map<std::string, std::string>{{"House", "buildings/house.glb"},
                                                         {"Shop", "buildings/shop.glb"},
                                                         {"Office", "buildings/office.glb"},
                                                         {"Car", "vehicles/car.glb"},
                                                         {"Van", "vehicles/van.glb"}}));
  for (Entity e : prototypes) {
    const auto& name = w.get<editor::AssetPrototype>(e)->name;
    EXPECT_TRUE(w.has<editor::Pasteable>(e)) << name;
    const auto parts = w.children(e);
    EXPECT_GE(parts.size(), 3u) << name;
    for (Entity part : parts) {
      const auto* collider = w.get<editor::AssetPrototypeCollider>(part);
      ASSERT_NE(collider, nullptr) << name << " / " << w.get<framework::Name>(part)->value;
      EXPECT_TRUE(std::holds_alternative<physics::ConvexHull>(collider->collider.shape)) << name;
    }
  }
  EXPECT_EQ(log.count("unknown modifier"), 0);
  EXPECT_EQ(log.count("doesn't have any valid assets"), 0);
  EXPECT_EQ(log.count("failed to create collider"), 0);
}

}  // namespace
