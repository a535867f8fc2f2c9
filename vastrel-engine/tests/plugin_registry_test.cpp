// The plug-in registry wrapper with a plug-in library of the engine's tests.
#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace vastrel_engine;

namespace {

bool describes(const Registry& registry, const std::string& id) {
  return RegistryInfo::init(registry, "core")->save().find("\"type\":\"" + id + "\"") !=
         std::string::npos;
}

TEST(PluginRegistryTest, LibrariesLoadIntoRegistriesSynchronouslyAndAsynchronously) {
  PluginRegistry plugins = PluginRegistry::create();
  plugins.add_dylib(TEST_PLUGIN_GOOD);
  plugins.add_http("http://127.0.0.1:9/refused");  // logged and skipped
  Registry first = Registry::init();
  ASSERT_TRUE(plugins.load_all_sync(first));
  EXPECT_TRUE(describes(first, "test_plugin/answer"));

  AsyncRuntime runtime = AsyncRuntime::create();
  Registry second = Registry::init();
  const PluginRegistry copy = plugins;  // the same plug-in registry
  auto loaded = copy.load_all(second, runtime).wait();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(describes(second, "test_plugin/answer"));
}

}  // namespace
