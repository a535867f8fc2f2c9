// Type packages as a plug-in source: "vastrel.toml", folder and ZIP forms, and the binary
// cache that spares an unchanged archive from being read again.

#include <gtest/gtest.h>

#include <chrono>

#include "exec_graph_connector/external_types/package.hpp"
#include "exec_graph_connector/plugins/plugin_registry.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "type_package_support.hpp"

namespace exec_graph_connector::external_types {
namespace {

using type_package_test::fixture_folder;
using type_package_test::folder_entries;
using type_package_test::LogCapture;
using type_package_test::read_text;
using type_package_test::ScratchFolder;
using type_package_test::write_text;
using type_package_test::write_zip;

TypePackageOptions cached_in(const fs::path& folder) {
  TypePackageOptions options;
  options.cache_folder = folder;
  return options;
}

TEST(VastrelToml, OneKeyNamesTheKind) {
  struct Case {
    std::string text;
    std::string result;  // "ros2", "mavlink" or the error
  };
  const Case cases[] = {
      {"type = \"ros2\"", "ros2"},
      {"type = \"mavlink\"\nname = \"extra keys are ignored\"\n[more]\nx = 1", "mavlink"},
      {"type = \"MAVLINK\"", "unknown variant `MAVLINK`, expected `ros2` or `mavlink`"},
      {"type = \"ros\"", "unknown variant `ros`, expected `ros2` or `mavlink`"},
      {"name = \"no type\"", "missing field `type`"},
      {"type = 2", "invalid type: integer, expected a string"},
      {"type = \"ros2\"\ntype = \"ros2\"", "<parse error>"},
      {"type = ", "<parse error>"},
      {"type = \"\xff\"", "<parse error>"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_vastrel_toml(c.text);
    std::string got;
    if (parsed) {
      got = parsed->type == VastrelPkgType::ros2 ? "ros2" : "mavlink";
    } else {
      got = parsed.error().message.find(" at line ") != std::string::npos ? "<parse error>"
                                                                          : parsed.error().message;
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(TypePackageLoading, FailuresNameTheCause) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "empty");
  write_text(scratch / "badtoml/vastrel.toml", "type = \"dds\"");
  write_text(scratch / "upper.ZIP", "");
  write_text(scratch / "plain.zip", "not an archive");
  write_zip(scratch / "nested.zip", {{"pkg/vastrel.toml", "type = \"mavlink\""}});
  struct Case {
    fs::path path;
    std::string error;  // the start of it
  };
  const Case cases[] = {
      {scratch / "empty", "missing vastrel.toml: No such file or directory"},
      {scratch / "badtoml", "unknown variant `dds`"},
      {scratch / "upper.ZIP",
       "unsupported file type: \"" + (scratch / "upper.ZIP").string() + "\""},
      {scratch / "nothing.txt", "unsupported file type: "},
      {scratch / "nothing.zip", "No such file or directory"},
      {scratch / "plain.zip", "Not a zip archive"},
      {scratch / "nested.zip", "missing vastrel.toml: "},
  };
  for (const Case& c : cases) {
    auto loaded = load_type_package(c.path, cached_in(scratch.path()));
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().message.substr(0, c.error.size()), c.error) << c.path;
  }
}

Ros2Package sorted(Ros2Package p) {
  auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  std::sort(p.types.begin(), p.types.end(), by_name);
  std::sort(p.constants.begin(), p.constants.end(),
            [](const auto& a, const auto& b) { return a.owner + a.name < b.owner + b.name; });
  return p;
}

TEST(TypePackageLoading, ArchivesGiveWhatTheirFoldersGive) {
  ScratchFolder scratch;
  for (const std::string kind : {"ros2", "mavlink"}) {
    const fs::path archive = scratch / (kind + ".zip");
    write_zip(archive, folder_entries(fixture_folder(kind)));
    auto from_folder = load_type_package(fixture_folder(kind), cached_in(scratch.path()));
    auto from_archive = load_type_package(archive, cached_in(scratch.path()));
    ASSERT_TRUE(from_folder && from_archive) << kind;
    // Folders are never cached.
    EXPECT_FALSE(fs::exists(scratch / ("." + kind + ".cache"))) << kind;
    EXPECT_TRUE(fs::exists(scratch / ("." + kind + ".zip.cache"))) << kind;
    if (kind == "ros2") {
      EXPECT_EQ(sorted(std::get<Ros2Package>((*from_archive)->content())),
                sorted(std::get<Ros2Package>((*from_folder)->content())));
    } else {
      EXPECT_EQ((*from_archive)->content(), (*from_folder)->content());
    }
  }
}

// The mavlink fixture as types.zip, its cache in the scratch folder.
class ArchiveCache : public ::testing::Test {
 protected:
  void SetUp() override {
    write_zip(archive_, folder_entries(fixture_folder("mavlink")));
    auto folder = load_type_package(fixture_folder("mavlink"));
    ASSERT_TRUE(folder);
    expected_ = (*folder)->content();
  }
  // Loads the archive and tells whether its dialects were parsed (no cache was used).
  bool load_parsed(const TypePackageContent& expected) {
    log_.clear();
    auto loaded = load_type_package(archive_, cached_in(scratch_.path()));
    EXPECT_TRUE(loaded) << loaded.error().message;
    if (loaded) {
      EXPECT_EQ((*loaded)->content(), expected);
    }
    return log_.contains("parsed 7 enums");
  }
  ScratchFolder scratch_;
  fs::path archive_ = scratch_ / "types.zip";
  fs::path cache_ = scratch_ / ".types.zip.cache";
  TypePackageContent expected_;
  LogCapture log_;
};

TEST_F(ArchiveCache, UnchangedArchiveIsServedFromTheCache) {
  EXPECT_TRUE(load_parsed(expected_));
  EXPECT_FALSE(log_.contains("failed to read cache")) << "a missing cache is silent";
  const std::string cache = read_text(cache_);
  // Version 2: ROS 2 fields keep their array kind and size.
  EXPECT_EQ(cache.substr(0, 8), std::string("\x10\x00\x02\x00VSR\x02", 8));
  EXPECT_FALSE(load_parsed(expected_));
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(read_text(cache_), cache);
}

TEST_F(ArchiveCache, ChangedArchivesAreReadAgain) {
  EXPECT_TRUE(load_parsed(expected_));
  // A new modification time.
  fs::last_write_time(archive_, fs::last_write_time(archive_) + std::chrono::seconds(3));
  EXPECT_TRUE(load_parsed(expected_));
  EXPECT_TRUE(log_.contains("failed to read cache: .types.zip.cache, error: cache expired, "));
  EXPECT_FALSE(load_parsed(expected_)) << "the cache was rewritten";

  // Other content under the very same modification time: the digest tells.
  const auto stamp = fs::last_write_time(archive_);
  auto entries = folder_entries(fixture_folder("mavlink"));
  std::erase_if(entries, [](const auto& e) { return e.first == "fixture.xml"; });
  write_zip(archive_, entries);
  fs::last_write_time(archive_, stamp);
  MavlinkPackageTypes without = std::get<MavlinkPackageTypes>(expected_);
  std::erase_if(without.messages, [](const auto& m) { return m.name.starts_with("FIXTURE_"); });
  std::erase_if(without.enums, [](const auto& e) { return e.name.starts_with("FIXTURE_"); });
  log_.clear();
  auto loaded = load_type_package(archive_, cached_in(scratch_.path()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->content(), TypePackageContent(without));
  EXPECT_TRUE(log_.contains("error: cache does not match the archive")) << log_.text();

  // Another archive of the same file name shares the cache file and gets its own content.
  fs::create_directories(scratch_ / "other");
  write_zip(scratch_ / "other/types.zip", folder_entries(fixture_folder("mavlink")));
  fs::last_write_time(scratch_ / "other/types.zip", stamp);
  auto other = load_type_package(scratch_ / "other/types.zip", cached_in(scratch_.path()));
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->content(), expected_);
}

TEST_F(ArchiveCache, DamagedCachesAreNeverTrusted) {
  ASSERT_TRUE(load_parsed(expected_));
  const std::string good = read_text(cache_);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  auto with = [&](std::size_t at, char value) {
    std::string out = good;
    out[at] = value;
    return out;
  };
  const Case cases[] = {
      {"kind 3", with(7, 3), "invalid data"},
      {"magic", with(4, 'X'), "invalid cache header"},
      {"header size", with(0, 17), "invalid cache header"},
      {"version", with(2, 1), "invalid cache header"},
      {"short header", good.substr(0, 10), "failed to fill whole buffer"},
      {"cut payload", good.substr(0, good.size() / 2), "cache payload damaged"},
      {"flipped payload byte",
       with(good.size() - 3, static_cast<char>(good[good.size() - 3] ^ 0x40)),
       "cache payload damaged"},
      {"other path",
       [&] {
         std::string out = good;
         out[24] ^= 0x01;  // a byte of the stored archive path
         return out;
       }(),
       "cache does not match the archive"},
  };
  for (const Case& c : cases) {
    type_package_test::write_text(cache_, c.bytes);
    EXPECT_TRUE(load_parsed(expected_)) << c.name;
    EXPECT_TRUE(log_.contains("failed to read cache: .types.zip.cache, error: " + c.error))
        << c.name << "\n"
        << log_.text();
    EXPECT_EQ(read_text(cache_), good) << c.name;
  }
}

TEST_F(ArchiveCache, UnwritableCacheIsLoggedAndLoadingGoesOn) {
  auto loaded = load_type_package(archive_, cached_in(scratch_ / "missing/folder"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->content(), expected_);
  EXPECT_TRUE(log_.contains("failed to write cache: .types.zip.cache, error: "));
}

TEST(CacheCodec, EveryCutOrFlipOfAPayloadFailsCleanly) {
  const FolderReader ros2 = FolderReader::create(fixture_folder("ros2"));
  const FolderReader mavlink = FolderReader::create(fixture_folder("mavlink"));
  const ArchiveKey key{"/somewhere/types.zip", 1234, 5678, 91011};
  for (const TypePackageContent& content : {TypePackageContent(read_ros2_package_folder(ros2)),
                                            TypePackageContent(read_mavlink_dialects(&mavlink))}) {
    const auto bytes = encode_cache(key, content);
    auto back = decode_cache(bytes, key);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, content);
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      EXPECT_FALSE(decode_cache(std::span(bytes).first(size), key)) << size;
    }
    auto other = key;
    other.digest += 1;
    EXPECT_EQ(decode_cache(bytes, other).error().message, "cache does not match the archive");
    other = key;
    other.stamp = 1;
    EXPECT_EQ(decode_cache(bytes, other).error().message, "cache expired, 5678 != 1");
  }
}

// ---- type packages as plug-in sources ----

namespace plugins = exec_graph_connector::plugins;
using plugins::SharedRegistry;

plugins::Result<void> no_library_entry(void*, const SharedRegistry&) {
  return exec_graph_toolbox::fail("no libraries");
}

void load_into(const plugins::SharedPluginRegistry& sources, const SharedRegistry& registry) {
  plugins::async::Runtime runtime = plugins::async::Runtime::current_thread();
  auto done = runtime.block_on(plugins::load_plugin_registry(sources, registry));
  ASSERT_TRUE(done) << done.error().message;
}

bool has_type(const SharedRegistry& registry, std::string_view name) {
  return registry.read()->get().get_type_id(name).has_value();
}

// Each package is read once per plug-in registry and registers its types into every node
// registry loaded; a package that cannot be read is logged and the others still load.
TEST(TypePackageSource, PackagesRegisterTheirTypesInEveryRegistryLoaded) {
  const std::string ros2 = fixture_folder("ros2").string();
  const std::string mavlink = fixture_folder("mavlink").string();
  const std::string missing = (fixture_folder("ros2") / "no_such_package").string();
  auto sources = std::make_shared<plugins::PluginRegistry>(no_library_entry);
  {
    plugins::async::Runtime runtime = plugins::async::Runtime::current_thread();
    auto guard = runtime.block_on(sources->entries().write());
    ASSERT_TRUE(guard);
    for (const std::string& path : {missing, ros2, mavlink}) {
      sources->add_source(**guard, plugins::PluginSourceKind::Types, path);
    }
  }

  LogCapture log;
  for (int round = 0; round < 2; ++round) {
    auto registry = new_connector_registry();
    ASSERT_TRUE(registry) << registry.error().message;
    load_into(sources, *registry);
    EXPECT_TRUE(has_type(*registry, "ros2/geometry_msgs/Pose")) << round;
    EXPECT_TRUE(has_type(*registry, "ros2/std_srvs/SetBool_Request")) << round;
    EXPECT_TRUE(has_type(*registry, "mavlink/messages/HEARTBEAT")) << round;
    EXPECT_FALSE(log.contains("failed to initialize library")) << log.text();
  }
  const std::string text = log.text();
  auto count = [&](const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("info loaded types: " + ros2 + "\n"), 1u) << text;
  EXPECT_EQ(count("info loaded types: " + mavlink + "\n"), 1u) << text;
  EXPECT_EQ(count("error failed to load types: " + missing + ", error: "), 1u) << text;
  EXPECT_EQ(count("loaded types: " + missing), 0u) << text;
}

// The local-path source (what `--load` and the C interface's add of a path give) takes a
// folder or a ZIP archive as a type package and anything else as a library.
TEST(TypePackageSource, LocalPathsThatArePackagesLoadAsTypes) {
  namespace fs = std::filesystem;
  ScratchFolder scratch;
  const fs::path archive = scratch / "ros2.zip";
  write_zip(archive, folder_entries(fixture_folder("ros2")));
  const fs::path library = scratch / "plugin.so";
  type_package_test::write_text(library, "\x7f" "ELF not really");
  EXPECT_TRUE(plugins::is_type_package_path(archive.string()));
  EXPECT_TRUE(plugins::is_type_package_path(fixture_folder("mavlink").string()));
  EXPECT_FALSE(plugins::is_type_package_path(library.string()));
  EXPECT_FALSE(plugins::is_type_package_path((scratch / "missing.so").string()));

  auto sources = std::make_shared<plugins::PluginRegistry>(no_library_entry);
  {
    plugins::async::Runtime runtime = plugins::async::Runtime::current_thread();
    auto guard = runtime.block_on(sources->entries().write());
    ASSERT_TRUE(guard);
    for (const fs::path& path : {archive, fixture_folder("mavlink"), library}) {
      sources->add_source(**guard, plugins::PluginSourceKind::Dylib, path.string());
    }
  }
  LogCapture log;
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());  // the archive's cache goes to the working folder
  auto registry = new_connector_registry();
  ASSERT_TRUE(registry);
  load_into(sources, *registry);
  fs::current_path(previous);
  EXPECT_TRUE(has_type(*registry, "ros2/geometry_msgs/Pose"));
  EXPECT_TRUE(has_type(*registry, "mavlink/messages/HEARTBEAT"));
  EXPECT_TRUE(log.contains("loaded types: " + archive.string())) << log.text();
  EXPECT_TRUE(log.contains("failed to load library: " + library.string())) << log.text();
}

}  // namespace
}  // namespace exec_graph_connector::external_types
