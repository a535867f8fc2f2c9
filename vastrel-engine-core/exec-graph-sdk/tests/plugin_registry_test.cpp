// The plug-in registry through the header, with plug-in libraries built for the test: a
// library loads once per plug-in registry, its entry runs once per registry it is loaded
// into, and every failing source is logged and skipped without touching the registry.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vastrel_engine.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string plugin(const std::string& mode) {
  return std::string(TEST_PLUGIN_DIR) + "/test_plugin_" + mode + ".so";
}

// How often a plug-in's entry ran, read through the same library the engine loaded.
int entry_calls(const std::string& mode) {
  void* library = ::dlopen(plugin(mode).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return 0;
  auto calls = reinterpret_cast<int (*)()>(::dlsym(library, "test_plugin_calls"));
  const int out = calls ? calls() : -1;
  ::dlclose(library);
  return out;
}

std::string take_message() {
  VSR_Error* error = VSR_last_error();
  if (error == nullptr) return "<empty>";
  char* text = VSR_Error_message(error);
  std::string out = text ? text : "<null>";
  VSR_String_free(text);
  VSR_Error_free(error);
  return out;
}

bool registry_has(VSR_Registry* registry, const std::string& id) {
  VSR_RegistryInfo* info = VSR_RegistryInfo_init(&registry, "test");
  char* text = VSR_RegistryInfo_save(info);
  const bool found = std::string(text).find("\"type\":\"" + id + "\"") != std::string::npos;
  VSR_String_free(text);
  VSR_RegistryInfo_free(info);
  return found;
}

// The engine's standard-output log lines written while `body` runs.
template <class Body>
std::string stdout_of(Body body) {
  static const bool logger = VSR_stdout_logger_init(2);
  (void)logger;
  std::fflush(stdout);
  char path[] = "/tmp/vsr-plugin-log-XXXXXX";
  const int file = ::mkstemp(path);
  const int saved = ::dup(1);
  ::dup2(file, 1);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  std::remove(path);
  return text.str();
}

struct Plugins {
  VSR_PluginRegistry* handle = VSR_PluginRegistry_new();
  ~Plugins() { VSR_PluginRegistry_free(handle); }
};

struct Registry {
  VSR_Registry* handle = VSR_Registry_init();
  ~Registry() { VSR_Registry_free(handle); }
};

TEST(PluginRegistry, ALibraryLoadsOnceAndItsEntryRunsPerRegistry) {
  Plugins plugins;
  VSR_PluginRegistry_add_dylib(&plugins.handle, plugin("good").c_str());
  Registry first, second;
  const int before = entry_calls("good");
  ASSERT_TRUE(VSR_PluginRegistry_load_all_sync(&plugins.handle, &first.handle)) << take_message();
  ASSERT_TRUE(VSR_PluginRegistry_load_all_sync(&plugins.handle, &second.handle)) << take_message();
  EXPECT_TRUE(registry_has(first.handle, "test_plugin/answer"));
  EXPECT_TRUE(registry_has(second.handle, "test_plugin/answer"));
  EXPECT_EQ(entry_calls("good"), before + 2);

  // A clone is the same plug-in registry: nothing is loaded again.
  VSR_PluginRegistry* clone = VSR_PluginRegistry_clone(&plugins.handle);
  ASSERT_NE(clone, nullptr);
  Registry third;
  ASSERT_TRUE(VSR_PluginRegistry_load_all_sync(&clone, &third.handle));
  VSR_PluginRegistry_free(clone);
  EXPECT_EQ(entry_calls("good"), before + 3);
}

TEST(PluginRegistry, FailingSourcesAreLoggedAndLeaveTheRegistryAsItWas) {
  Plugins plugins;
  const std::string missing = std::string(TEST_PLUGIN_DIR) + "/no_such_plugin.so";
  for (const char* mode : {"failing", "silent", "half", "no_entry"}) {
    VSR_PluginRegistry_add_dylib(&plugins.handle, plugin(mode).c_str());
  }
  VSR_PluginRegistry_add_dylib(&plugins.handle, missing.c_str());
  VSR_PluginRegistry_add_dylib(&plugins.handle, plugin("good").c_str());
  Registry registry;
  char* before = nullptr;
  {
    VSR_RegistryInfo* info = VSR_RegistryInfo_init(&registry.handle, "test");
    before = VSR_RegistryInfo_save(info);
    VSR_RegistryInfo_free(info);
  }
  bool loaded = false;
  const std::string first = stdout_of(
      [&] { loaded = VSR_PluginRegistry_load_all_sync(&plugins.handle, &registry.handle); });
  EXPECT_TRUE(loaded) << "single plug-ins never fail the load";
  EXPECT_EQ(take_message(), "<empty>");
  EXPECT_THAT(first, HasSubstr("failed to initialize library `" + plugin("failing") +
                               "`: plugin refused: no licence"));
  EXPECT_THAT(first,
              HasSubstr("failed to initialize library `" + plugin("silent") + "`: <no error>"));
  EXPECT_THAT(first, HasSubstr("failed to load library: " + plugin("no_entry") + ", error: " +
                               plugin("no_entry") + ": undefined symbol: VSRPlugin_load"));
  EXPECT_THAT(first, HasSubstr("failed to load library: " + missing + ", error: " + missing +
                               ": cannot open shared object file"));
  EXPECT_THAT(first, HasSubstr("loaded library: " + plugin("good")));
  EXPECT_THAT(first,
              HasSubstr("failed to initialize library `" + plugin("half") + "`: gave up half-way"));
  EXPECT_TRUE(registry_has(registry.handle, "test_plugin/answer"));
  EXPECT_FALSE(registry_has(registry.handle, "test_plugin/half"))
      << "a refusing library leaves no node type behind";
  EXPECT_EQ(::dlopen(plugin("no_entry").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "a library without the entry is unloaded";

  // Loaded again: the libraries that failed to load are not tried again; refusing entries
  // run (and are logged) again.
  Registry other;
  {
    VSR_RegistryInfo* info = VSR_RegistryInfo_init(&other.handle, "test");
    char* fresh = VSR_RegistryInfo_save(info);
    EXPECT_STREQ(fresh, before) << "an untouched registry describes as the first did";
    VSR_String_free(fresh);
    VSR_RegistryInfo_free(info);
  }
  const std::string second = stdout_of(
      [&] { EXPECT_TRUE(VSR_PluginRegistry_load_all_sync(&plugins.handle, &other.handle)); });
  EXPECT_THAT(second, ::testing::Not(HasSubstr("failed to load library")));
  EXPECT_THAT(second, HasSubstr("plugin refused: no licence"));
  EXPECT_EQ(entry_calls("failing"), 2);
  VSR_String_free(before);
}

// A local path that is a folder is a type package: the shipped ROS 2 interfaces and MAVLink
// dialects load through the same call as libraries, and their types reach the registry.
TEST(PluginRegistry, TypePackageFoldersLoadThroughTheLocalPathSource) {
  Plugins plugins;
  const std::string packages = TYPE_PACKAGES_DIR;
  VSR_PluginRegistry_add_dylib(&plugins.handle, (packages + "/ros2_common_interfaces").c_str());
  VSR_PluginRegistry_add_dylib(&plugins.handle, (packages + "/mavlink_dialects").c_str());
  Registry registry;
  bool loaded = false;
  const std::string log = stdout_of(
      [&] { loaded = VSR_PluginRegistry_load_all_sync(&plugins.handle, &registry.handle); });
  ASSERT_TRUE(loaded) << take_message();
  EXPECT_THAT(log, HasSubstr("loaded types: " + packages + "/ros2_common_interfaces"));
  EXPECT_THAT(log, Not(HasSubstr("failed to load library")));
  EXPECT_TRUE(registry_has(registry.handle, "struct/ros2/sensor_msgs/Imu/make"));
  EXPECT_TRUE(registry_has(registry.handle, "struct/ros2/nav_msgs/Odometry/make"));
  EXPECT_TRUE(registry_has(registry.handle, "struct/mavlink/messages/PARAM_VALUE/make"));

  // A folder without its "vastrel.toml" is named in the log and leaves the registry as it was.
  Plugins other;
  VSR_PluginRegistry_add_dylib(&other.handle, TEST_PLUGIN_DIR);
  Registry untouched;
  const std::string refused = stdout_of(
      [&] { loaded = VSR_PluginRegistry_load_all_sync(&other.handle, &untouched.handle); });
  EXPECT_THAT(refused, HasSubstr(std::string("failed to load types: ") + TEST_PLUGIN_DIR));
  EXPECT_THAT(refused, Not(HasSubstr("Is a directory")));
}

TEST(PluginRegistry, TheSameLibraryTwiceRefusesItsTakenNodeType) {
  Plugins plugins;
  VSR_PluginRegistry_add_dylib(&plugins.handle, plugin("good").c_str());
  VSR_PluginRegistry_add_dylib(&plugins.handle, plugin("good").c_str());
  Registry registry;
  const std::string log = stdout_of(
      [&] { EXPECT_TRUE(VSR_PluginRegistry_load_all_sync(&plugins.handle, &registry.handle)); });
  EXPECT_THAT(log, HasSubstr("failed to initialize library `" + plugin("good") +
                             "`: node with name `test_plugin/answer` already registered"));
  EXPECT_TRUE(registry_has(registry.handle, "test_plugin/answer"));
}

struct LoadOutcome {
  std::atomic<int> calls{0};
  std::atomic<bool> loaded{false};
  std::string error;
};

void on_loaded(bool loaded, void* user_data) {
  auto* outcome = static_cast<LoadOutcome*>(user_data);
  if (!loaded) outcome->error = take_message();
  outcome->loaded = loaded;
  ++outcome->calls;
}

TEST(PluginRegistry, AsynchronousLoadsAndNullArguments) {
  Plugins plugins;
  Registry registry;
  VSR_PluginRegistry_add_dylib(nullptr, "x.so");
  VSR_PluginRegistry_add_dylib(&plugins.handle, nullptr);
  VSR_PluginRegistry_add_http(&plugins.handle, nullptr);
  EXPECT_EQ(take_message(), "<empty>") << "adding ignores NULL silently";
  EXPECT_EQ(VSR_PluginRegistry_clone(nullptr), nullptr);
  VSR_PluginRegistry_free(nullptr);

  EXPECT_FALSE(VSR_PluginRegistry_load_all_sync(nullptr, &registry.handle));
  EXPECT_EQ(take_message(), "null pointer");

  LoadOutcome refused;
  VSR_PluginRegistry_load_all(&plugins.handle, &registry.handle, nullptr, on_loaded, &refused);
  EXPECT_EQ(refused.calls, 1) << "called before the export returns";
  EXPECT_FALSE(refused.loaded);
  EXPECT_EQ(refused.error, "null pointer");

  VSR_PluginRegistry_add_dylib(&plugins.handle, plugin("good").c_str());
  VSR_AsyncRuntime* runtime = VSR_AsyncRuntime_new();
  LoadOutcome outcome;
  VSR_PluginRegistry_load_all(&plugins.handle, &registry.handle, runtime, on_loaded, &outcome);
  for (int i = 0; i < 1000 && outcome.calls == 0; ++i) ::usleep(5000);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.loaded) << outcome.error;
  EXPECT_TRUE(registry_has(registry.handle, "test_plugin/answer"));
  VSR_AsyncRuntime_free(runtime);
}

// The project's main graph holds the plug-in's node type: it builds only when the plug-ins
// are loaded first.
TEST(PluginRegistry, AgentCreationLoadsThePluginsBeforeTheGraph) {
  VSR_AsyncRuntime* runtime = VSR_AsyncRuntime_new();
  VSR_Connector* connector = VSR_Connector_init_sync(runtime, AGENT_PROJECT);
  ASSERT_NE(connector, nullptr) << take_message();
  Plugins plugins;
  VSR_PluginRegistry_add_dylib(&plugins.handle, plugin("good").c_str());
  Registry registry;
  VSR_Agent* refused = VSR_Agent_init_sync(&connector, 5, nullptr, &registry.handle, nullptr);
  EXPECT_EQ(refused, nullptr);
  EXPECT_THAT(take_message(), HasSubstr("unknown node type: test_plugin/answer"));
  VSR_Agent* agent = VSR_Agent_init_sync(&connector, 5, nullptr, &registry.handle, &plugins.handle);
  ASSERT_NE(agent, nullptr) << take_message();
  EXPECT_TRUE(registry_has(registry.handle, "test_plugin/answer"));
  VSR_Agent_free(agent);
  VSR_Connector_free(connector);
  VSR_AsyncRuntime_free(runtime);
}

}  // namespace
