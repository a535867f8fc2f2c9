// MAVLink type packages: dialects that include each other read into records, imported as
// enumeration, bit-mask and message types, and the imported messages encoded and decoded
// by the bridge's codec.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>

#include "exec_graph_connector/external_types/mavlink.hpp"
#include "exec_graph_connector/external_types/package.hpp"
#include "exec_graph_connector/registration.hpp"
#include "mavlink_fixture_dialect.hpp"
#include "type_package_support.hpp"

namespace exec_graph_connector::external_types {
namespace {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
namespace fixture = exec_graph_connector::mavlink::fixture;
using type_package_test::fixture_folder;
using type_package_test::folder_entries;
using type_package_test::LogCapture;
using type_package_test::ScratchFolder;
using type_package_test::shipped_folder;
using type_package_test::write_text;
using type_package_test::write_zip;

std::map<std::string, MavlinkMessageSpec> by_name(const MavlinkPackageTypes& types) {
  std::map<std::string, MavlinkMessageSpec> out;
  for (const auto& m : types.messages) out[m.name] = m;
  return out;
}

const MavlinkEnumSpec* find_enum(const MavlinkPackageTypes& types, const std::string& name) {
  for (const auto& e : types.enums) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(MavlinkDialectReader, IncludedDialectsAndRefusedMessages) {
  LogCapture log;
  const FolderReader reader = FolderReader::create(fixture_folder("mavlink"));
  const MavlinkPackageTypes types = read_mavlink_dialects(&reader);
  const auto messages = by_name(types);
  std::vector<std::string> names;
  for (const auto& [name, m] : messages) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"ATTITUDE", "FIXTURE_LEVELS", "FIXTURE_WIDE", "GPS_RAW_INT",
                                      "HEARTBEAT", "PARAM_VALUE", "STATUSTEXT", "SYS_STATUS"}));
  // Wire order and CRC extra as the MAVLink generator derives them; the standard messages'
  // published CRC extras are checked by the bridge's own fixture.
  for (const auto& [name, spec] : messages) {
    if (name == "FIXTURE_LEVELS") continue;
    const fixture::Message& expected = fixture::message(name);
    EXPECT_EQ(spec.message_id, expected.id) << name;
    EXPECT_EQ(spec.wire_order, fixture::wire_order(expected)) << name;
    EXPECT_EQ(spec.crc_extra, fixture::crc_extra(expected)) << name;
    if (expected.published_crc_extra >= 0) {
      EXPECT_EQ(spec.crc_extra, expected.published_crc_extra) << name;
    }
    ASSERT_EQ(spec.fields.size(), expected.fields.size()) << name;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      EXPECT_EQ(spec.fields[i].name, expected.fields[i].name) << name;
      EXPECT_EQ(spec.fields[i].element, fixture::element_type(expected.fields[i].type)) << name;
      EXPECT_EQ(spec.fields[i].array_length, expected.fields[i].array) << name;
    }
  }
  const auto& heartbeat = messages.at("HEARTBEAT");
  EXPECT_EQ(heartbeat.fields[0].enum_name, "MAV_TYPE");
  EXPECT_EQ(heartbeat.fields[0].description, "Vehicle or component type.");
  EXPECT_EQ(heartbeat.fields[5].element, MavlinkElementType::U8MavlinkVersion);
  EXPECT_EQ(messages.at("PARAM_VALUE").fields[0].element, MavlinkElementType::Char);

  const MavlinkEnumSpec* mode = find_enum(types, "MAV_MODE_FLAG");
  ASSERT_NE(mode, nullptr);
  EXPECT_TRUE(mode->bitmask);
  EXPECT_FALSE(find_enum(types, "MAV_TYPE")->bitmask);
  std::vector<std::pair<std::string, std::uint32_t>> levels;
  for (const auto& e : find_enum(types, "FIXTURE_LEVEL")->entries)
    levels.emplace_back(e.name, e.value);
  EXPECT_EQ(levels,
            (std::vector<std::pair<std::string, std::uint32_t>>{{"FIXTURE_LEVEL_LOW", 0},
                                                                {"FIXTURE_LEVEL_MID", 1},
                                                                {"FIXTURE_LEVEL_HIGH", 16},
                                                                {"FIXTURE_LEVEL_HIGHER", 17},
                                                                {"FIXTURE_LEVEL_TOP", 32}}));

  EXPECT_TRUE(log.contains("duplicate field `value` in message `FIXTURE_DUPLICATE`"));
  EXPECT_TRUE(log.contains("invalid array size 0 for nothing"));
  EXPECT_TRUE(log.contains("invalid array size 256 for too_many"));
  EXPECT_TRUE(log.contains("failed to parse " + (reader.base() / "missing.xml").string() + ": "));
  EXPECT_TRUE(
      log.contains("failed to parse " + (reader.base() / "dialects/broken.xml").string() + ": "));
  EXPECT_FALSE(log.contains("SHOUTED"));
  EXPECT_TRUE(log.contains("parsed 7 enums, 11 messages")) << log.text();
}

TEST(MavlinkDialectReader, ArchiveReadsLikeTheFolder) {
  ScratchFolder scratch;
  write_zip(scratch / "m.zip", folder_entries(fixture_folder("mavlink")));
  auto archive = ZipArchive::open(scratch / "m.zip");
  ASSERT_TRUE(archive);
  const ZipReader zip(*archive);
  const FolderReader folder = FolderReader::create(fixture_folder("mavlink"));
  EXPECT_EQ(read_mavlink_dialects(&zip), read_mavlink_dialects(&folder));
}

TEST(MavlinkDialectReader, EntryNames) {
  EXPECT_EQ(mavlink_entry_name("MAV_STATE_ACTIVE"), "Mav_State_Active");
  EXPECT_EQ(mavlink_entry_name("GPS_FIX_TYPE_3D_FIX"), "Gps_Fix_Type_3d_Fix");
  EXPECT_EQ(mavlink_entry_name("already_Lower"), "already_Lower");
}

class MavlinkImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = new_connector_registry();
    ASSERT_TRUE(registry);
    registry_.emplace(std::move(*registry));
    auto loaded = load_type_package(fixture_folder("mavlink"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    package_ = *loaded;
    ASSERT_TRUE(package_->initialize(*registry_));
  }
  const mavlink::MavlinkMessageDef& def(const er::Registry& registry, const std::string& name) {
    auto type = registry.get_type_id("mavlink/messages/" + name);
    EXPECT_TRUE(type) << name;
    const auto* found = mavlink::mavlink_message_def(registry, *type);
    if (found == nullptr) std::abort();
    return *found;
  }
  std::optional<er::SharedRegistry> registry_;
  std::shared_ptr<const TypePackage> package_;
};

TEST_F(MavlinkImport, EnumerationsMasksAndMessagesAreRegistered) {
  auto guard = registry_->read();
  const er::Registry& registry = guard->get();
  const auto docs_of = [&](const std::string& name) {
    return registry.data_type_docs_of(
        std::get<tb::PinConcrete>(*registry.get_type_id(name)).scalar);
  };
  const auto* mode = docs_of("mavlink/enums/MAV_MODE_FLAG");
  const auto* mask = std::get_if<er::data_type_kind::Bitmask>(&mode->kind);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mode->theme, er::Theme::Gray);
  bool armed = false;
  for (const auto& flag : *mask->flags)
    armed |= flag.name == "Mav_Mode_Flag_Safety_Armed" && flag.value == 128;
  EXPECT_TRUE(armed);
  EXPECT_TRUE(std::holds_alternative<er::data_type_kind::Enumeration>(
      docs_of("mavlink/enums/MAV_TYPE")->kind));

  const auto* heartbeat_docs = docs_of("mavlink/messages/HEARTBEAT");
  EXPECT_EQ(heartbeat_docs->theme, er::Theme::Gray);
  EXPECT_EQ(heartbeat_docs->description,
            "The heartbeat message shows that a system or component is present and responding.");
  const auto& heartbeat = def(registry, "HEARTBEAT");
  EXPECT_EQ(heartbeat.crc_extra, 50);
  EXPECT_TRUE((*heartbeat.fields)[0].is_enum);
  EXPECT_EQ(er::concrete((*heartbeat.fields)[0].enum_type),
            *registry.get_type_id("mavlink/enums/MAV_TYPE"));
  EXPECT_FALSE((*heartbeat.fields)[3].is_enum);
  // An enumeration the package does not have falls back to the plain integer type.
  EXPECT_FALSE((*def(registry, "PARAM_VALUE").fields)[2].is_enum);
  EXPECT_EQ(def(registry, "PARAM_VALUE").fields->at(0).array_length, 16);
  EXPECT_FALSE(registry.get_type_id("mavlink/messages/FIXTURE_DUPLICATE"));
}

TEST_F(MavlinkImport, ImportedMessagesGoThroughTheCodec) {
  auto guard = registry_->read();
  const er::Registry& registry = guard->get();
  // The ground-station heartbeat decodes into enum values and encodes back to its bytes.
  const auto& heartbeat = def(registry, "HEARTBEAT");
  auto decoded =
      mavlink::decode_reflected_message(heartbeat, mavlink::mavlink_heartbeat_payload(), registry);
  ASSERT_TRUE(decoded);
  auto type_field = registry.serialize_value(*registry.get_type_id("mavlink/enums/MAV_TYPE"),
                                             decoded->ref().field("type"));
  ASSERT_TRUE(type_field);
  auto encoded = mavlink::encode_reflected_message(heartbeat, decoded->ref(), registry);
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_EQ(*encoded, mavlink::mavlink_heartbeat_payload());

  const fixture::Message& wide = fixture::message("FIXTURE_WIDE");
  const er::Json sample = {{"value", 2.5},          {"small", {-1, 2, -3}},
                           {"medium", {-300, 300}}, {"big", "18446744073709551615"},
                           {"tag", "ab"},           {"later", -0.125}};
  auto payload = mavlink::encode_reflected_message(
      def(registry, "FIXTURE_WIDE"), fixture::value_from_json(wide, sample).ref(), registry);
  ASSERT_TRUE(payload) << payload.error().message;
  // The same bytes as the bridge's own description of the message gives.
  EXPECT_EQ(*payload, *mavlink::encode_reflected_message(
                          fixture::message_def(wide), fixture::value_from_json(wide, sample).ref(),
                          registry));
  auto back = mavlink::decode_reflected_message(def(registry, "FIXTURE_WIDE"), *payload, registry);
  ASSERT_TRUE(back);
  EXPECT_EQ(fixture::value_to_json(wide, back->ref()), sample);
}

TEST_F(MavlinkImport, SecondImportIntoTheSameRegistryIsRefusedItemByItem) {
  LogCapture log;
  ASSERT_TRUE(package_->initialize(*registry_));
  EXPECT_TRUE(log.contains("failed to register MAVLink enum `MAV_TYPE`, "));
  EXPECT_TRUE(log.contains("failed to register MAVLink type `HEARTBEAT`, "));
  // A fresh registry takes the same package again.
  auto fresh = new_connector_registry();
  ASSERT_TRUE(fresh);
  log.clear();
  ASSERT_TRUE(package_->initialize(*fresh));
  EXPECT_FALSE(log.contains("failed to register")) << log.text();
}

// Every message of the shipped common dialect, arrays of numbers, characters and
// enumerations among them: a default value encodes, decodes and has a JSON form (as
// "json/encode" and "json/decode" use it) that reads back to the same payload.
TEST(MavlinkCommonDialect, EveryMessageDecodesToValuesWithAJsonForm) {
  auto shared = new_connector_registry();
  ASSERT_TRUE(shared);
  LogCapture log;
  auto loaded = load_type_package(shipped_folder("mavlink_dialects"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE((*loaded)->initialize(*shared));
  EXPECT_FALSE(log.contains("failed to register")) << log.text();
  const FolderReader reader = FolderReader::create(shipped_folder("mavlink_dialects"));
  const MavlinkPackageTypes types = read_mavlink_dialects(&reader);
  ASSERT_GT(types.messages.size(), 200u);

  auto guard = shared->read();
  const er::Registry& registry = guard->get();
  int with_arrays = 0;
  for (const MavlinkMessageSpec& spec : types.messages) {
    SCOPED_TRACE(spec.name);
    const auto type = registry.get_type_id("mavlink/messages/" + spec.name);
    ASSERT_TRUE(type);
    const auto* def = mavlink::mavlink_message_def(registry, *type);
    ASSERT_NE(def, nullptr);
    const auto* make = registry.get_impl<er::DefaultImpl>(*type);
    ASSERT_NE(make, nullptr) << "no Default";
    auto value = make->make_default(registry);
    ASSERT_TRUE(value) << value.error().message;
    auto payload = mavlink::encode_reflected_message(*def, value->ref(), registry);
    ASSERT_TRUE(payload) << payload.error().message;
    auto received = mavlink::decode_reflected_message(*def, *payload, registry);
    ASSERT_TRUE(received);
    auto json = registry.serialize_value(*type, *received);
    ASSERT_TRUE(json) << json.error().message;
    auto back = registry.deserialize_value(*type, *json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(mavlink::encode_reflected_message(*def, back->ref(), registry), payload);
    for (const auto& field : spec.fields) with_arrays += field.array_length != 0 ? 1 : 0;
  }
  EXPECT_GT(with_arrays, 100);

  // A received STATUSTEXT's text is an array of bytes in its JSON form.
  const auto statustext = *registry.get_type_id("mavlink/messages/STATUSTEXT");
  const auto* def = mavlink::mavlink_message_def(registry, statustext);
  auto value = registry.deserialize_value(
      statustext, er::Json{{"severity", 4}, {"text", er::Json::array({104, 105})},
                           {"id", 0}, {"chunk_seq", 0}});
  ASSERT_TRUE(value) << value.error().message;
  auto payload = mavlink::encode_reflected_message(*def, value->ref(), registry);
  ASSERT_TRUE(payload);
  auto received = mavlink::decode_reflected_message(*def, *payload, registry);
  ASSERT_TRUE(received);
  auto json = registry.serialize_value(statustext, *received);
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ((*json)["text"].size(), 50u);
  EXPECT_EQ((*json)["text"][0], 104);
  EXPECT_EQ((*json)["text"][2], 0);

  // An enumeration value given by name where a number belongs: the error gives the number.
  auto named = registry.deserialize_value(*registry.get_type_id("mavlink/enums/MAV_TYPE"),
                                          er::Json("MAV_TYPE_GCS"));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "expected number, got the name `MAV_TYPE_GCS`: give its number, 6");
}

// Dialect files that include each other far deeper than real ones: no crash, one clear
// error where the depth runs out, every message still read, and each file closed once read
// (the chain fits under a small open-file limit).
TEST(MavlinkDialectReader, DeepIncludeChainsAreBoundedAndFilesClosed) {
  for (const int chain : {10000, 30}) {
    SCOPED_TRACE(chain);
    ScratchFolder folder;
    for (int i = 0; i < chain; ++i) {
      const std::string include =
          i + 1 < chain ? "<include>d" + std::to_string(i + 1) + ".xml</include>" : "";
      write_text(folder / ("d" + std::to_string(i) + ".xml"),
                 "<mavlink>" + include + "<messages><message id=\"" + std::to_string(i + 1) +
                     "\" name=\"M" + std::to_string(i) +
                     "\"><field type=\"uint8_t\" name=\"x\">x</field></message></messages>"
                     "</mavlink>");
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (chain == 30) {
      const auto open_now = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator());
      rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(open_now + 8);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    LogCapture log;
    const FolderReader reader = FolderReader::create(folder.path());
    const MavlinkPackageTypes types = read_mavlink_dialects(&reader);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(types.messages.size(), static_cast<std::size_t>(chain)) << log.text().substr(0, 2000);
    EXPECT_EQ(log.contains("includes nested deeper than 32 files"), chain > 33);
  }
}

// A message id that MAVLink 2 cannot carry is refused when the dialect is read, naming the
// message and its file; so is a bad array size.
TEST(MavlinkDialectReader, RefusedMessagesNameTheirFile) {
  ScratchFolder folder;
  write_text(folder / "d.xml",
             "<mavlink><messages>"
             "<message id=\"16777216\" name=\"TOO_HIGH\"><field type=\"uint8_t\" "
             "name=\"x\">x</field></message>"
             "<message id=\"16777215\" name=\"HIGHEST\"><field type=\"uint8_t\" "
             "name=\"x\">x</field></message>"
             "<message id=\"7\" name=\"HUGE\"><field type=\"uint8_t[100000]\" "
             "name=\"x\">x</field></message>"
             "</messages></mavlink>");
  LogCapture log;
  const FolderReader reader = FolderReader::create(folder.path());
  const auto messages = by_name(read_mavlink_dialects(&reader));
  EXPECT_TRUE(messages.contains("HIGHEST"));
  EXPECT_FALSE(messages.contains("TOO_HIGH"));
  EXPECT_FALSE(messages.contains("HUGE"));
  const std::string file = (reader.base() / "d.xml").string();
  EXPECT_TRUE(log.contains("message `TOO_HIGH` in " + file +
                           " left out: id 16777216 is above the largest MAVLink id 16777215"))
      << log.text();
  EXPECT_TRUE(log.contains("invalid array size 100000 for x in message `HUGE` of " + file))
      << log.text();
}

}  // namespace
}  // namespace exec_graph_connector::external_types
