#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "interface/ui/editor/settings.hpp"
#include "log_capture.hpp"
#include "not_regular_files.hpp"
#include "platform/common/persistent.hpp"

namespace {

namespace fs = std::filesystem;
using vastrel_sim::ui::editor::EditorSettings;

constexpr const char* kDefaultText =
    "(show_toasts:true,console_rect:(min:(x:100.0,y:100.0),max:(x:500.0,y:300.0)),"
    "show_right_panel:true,ui_opacity:1.0)";

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("editor_settings_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  fs::path file() const { return path / "editor-configs" / "editor-settings.ron"; }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(EditorSettingsFile, FirstRunCreatesFolderAndDefaultFile) {
  TempDir dir;
  test::LogCapture logs("common::persistent");
  auto s = vastrel_sim::ui::editor::load_editor_settings(
      vastrel_sim::ui::editor::settings_path(dir.path));
  EXPECT_EQ(s.get(), EditorSettings{});
  EXPECT_EQ(slurp(dir.file()), kDefaultText);
  EXPECT_TRUE(s.take_notices().empty());
  EXPECT_EQ(logs.count("error|"), 0);
}

TEST(EditorSettingsFile, UnreadableFilesAreSetAsideAndDefaultsUsed) {
  const char* broken[] = {
      "(show_toasts:false,console_rect:(min:(x:1.0,y:1.0),max:(x:5.0,y:3.0)),"
      "show_right_panel:false)",  // ui_opacity missing
      "(show_toasts:false,show_toasts:true,console_rect:(min:(x:1.0,y:1.0),max:(x:5.0,y:3.0)),"
      "show_right_panel:false,ui_opacity:0.5)",  // repeated
      "(show_toasts:1,console_rect:(min:(x:1.0,y:1.0),max:(x:5.0,y:3.0)),"
      "show_right_panel:false,ui_opacity:0.5)",  // wrong type
      "(show_toasts:false,console_rect:(min:(x:1.0),max:(x:5.0,y:3.0)),"
      "show_right_panel:false,ui_opacity:0.5)",  // nested field missing
      "not ron at all",
      "",
  };
  for (const char* text : broken) {
    TempDir dir;
    put(dir.file(), text);
    test::LogCapture logs("common::persistent");
    auto s = vastrel_sim::ui::editor::load_editor_settings(dir.file());
    EXPECT_EQ(s.get(), EditorSettings{}) << text;
    EXPECT_EQ(slurp(dir.file()), kDefaultText) << text;
    fs::path bak = dir.file();
    bak += ".bak";
    EXPECT_EQ(slurp(bak), text);
    const auto notices = s.take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(".bak"), std::string::npos);
    EXPECT_EQ(logs.count("due to a deserialization error"), 1) << text;
    EXPECT_EQ(logs.count("attempting to revert editor-settings to default"), 1);
    EXPECT_EQ(logs.count("reverted editor-settings to default"), 1);
  }
}

// Files that are not settings files: each is refused by name and reason without blocking or
// reading it whole, set aside (a link itself, never what it points at), and the defaults are
// written in its place as a regular file.
TEST(EditorSettingsFile, FilesThatAreNotSettingsAreRefusedWithoutReadingThem) {
  for (const auto& c : test::not_regular_files(persistent::kMaxFileBytes)) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.file().parent_path());
    c.make(dir.file());
    test::LogCapture logs("common::persistent");
    ASSERT_EQ(vastrel_sim::ui::editor::settings_path(dir.path), dir.file());
    auto s = vastrel_sim::ui::editor::load_editor_settings(dir.file());
    EXPECT_EQ(s.get(), EditorSettings{});
    EXPECT_EQ(logs.count("failed to load editor-settings from " + dir.file().string() +
                         ": settings file '" + dir.file().string() + c.error),
              1)
        << logs.out.str();
    const auto notices = s.take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(c.error), std::string::npos) << notices[0];
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file())));
    EXPECT_EQ(slurp(dir.file()), kDefaultText);
    ASSERT_TRUE(fs::is_character_file(fs::symlink_status("/dev/zero")));
  }
}

// A device or a socket named as the settings file itself is neither moved nor written over.
TEST(EditorSettingsFile, SocketsAreLeftAsTheyAre) {
  TempDir dir;
  fs::create_directories(dir.file().parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string where = dir.file().string();
  ASSERT_LT(where.size(), sizeof(addr.sun_path));
  std::copy(where.begin(), where.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  test::LogCapture logs("common::persistent");
  auto s = vastrel_sim::ui::editor::load_editor_settings(dir.file());
  ::close(fd);
  EXPECT_EQ(s.get(), EditorSettings{});
  const auto notices = s.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("cannot open settings file '" + where + "'"), std::string::npos)
      << notices[0];
  EXPECT_NE(notices[0].find("it was left as it is and defaults are used"), std::string::npos)
      << notices[0];
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir.file())));
  EXPECT_FALSE(fs::exists(dir.file().string() + ".bak"));
}

// A syntax error is reported with its line, in the log and in the notice.
TEST(EditorSettingsFile, SyntaxErrorsNameTheLine) {
  TempDir dir;
  put(dir.file(), "(\n  show_toasts: false,\n  console_rect: ]\n)");
  test::LogCapture logs("common::persistent");
  auto s = vastrel_sim::ui::editor::load_editor_settings(dir.file());
  EXPECT_EQ(s.get(), EditorSettings{});
  EXPECT_EQ(logs.count("failed to load editor-settings from " + dir.file().string() +
                       " due to a deserialization error: line 3, column "),
            1)
      << logs.out.str();
  const auto notices = s.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("line 3, column "), std::string::npos) << notices[0];
}

TEST(EditorSettingsFile, ExtraFieldsAreReadAndDroppedOnSave) {
  TempDir dir;
  put(dir.file(),
      "(show_toasts:false,extra:[1,2],console_rect:(min:(x:1.0,y:2.0),max:(x:5.0,y:3.0)),"
      "show_right_panel:false,ui_opacity:0.25)");
  auto s = vastrel_sim::ui::editor::load_editor_settings(dir.file());
  EXPECT_FALSE(s.get().show_toasts);
  EXPECT_EQ(s.get().console_rect.min.y, 2.0f);
  EXPECT_EQ(s.get().ui_opacity, 0.25f);
  vastrel_sim::ui::editor::PersistState state;
  vastrel_sim::ui::editor::persist_states(s, state);  // differs from the defaults: written once
  EXPECT_EQ(slurp(dir.file()),
            "(show_toasts:false,console_rect:(min:(x:1.0,y:2.0),max:(x:5.0,y:3.0)),"
            "show_right_panel:false,ui_opacity:0.25)");
}

// The optional flight record of headless runs: read in its three forms, kept on save, and a
// wrong type makes the file unreadable like any other field.
TEST(EditorSettingsFile, FlightRecordIsOptional) {
  const std::string head =
      "(show_toasts:false,console_rect:(min:(x:1.0,y:2.0),max:(x:5.0,y:3.0)),"
      "show_right_panel:false,ui_opacity:0.25";
  const struct {
    const char* field;
    std::optional<std::string> expected;
    bool readable;
  } cases[] = {
      {"", std::nullopt, true},
      {",flight_record:None", std::nullopt, true},
      {",flight_record:Some(\"run/flight.csv\")", "run/flight.csv", true},
      {",flight_record:\"flight.csv\"", "flight.csv", true},
      {",flight_record:3", std::nullopt, false},
      {",flight_record:None,flight_record:None", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir.file(), head + c.field + ")");
    auto s = vastrel_sim::ui::editor::load_editor_settings(dir.file());
    EXPECT_EQ(s.get().flight_record, c.expected) << c.field;
    EXPECT_EQ(s.get().show_toasts, !c.readable) << c.field;
    if (!c.readable) continue;
    vastrel_sim::ui::editor::PersistState state;
    vastrel_sim::ui::editor::persist_states(s, state);
    EXPECT_EQ(slurp(dir.file()),
              head + (c.expected ? ",flight_record:Some(\"" + *c.expected + "\")" : "") + ")")
        << c.field;
  }
}

TEST(EditorSettingsFile, NumbersAreSanitised) {
  const struct {
    const char* opacity;
    float expected;
  } cases[] = {{"NaN", 1.0f},  {"inf", 1.0f}, {"-inf", 0.0f},
               {"-0.5", 0.0f}, {"7.0", 1.0f}, {"0.5", 0.5f}};
  for (const auto& c : cases) {
    TempDir dir;
    put(dir.file(), std::string("(show_toasts:true,console_rect:(min:(x:NaN,y:1.0),max:(x:inf,"
                                "y:3.0)),show_right_panel:true,ui_opacity:") +
                        c.opacity + ")");
    auto s = vastrel_sim::ui::editor::load_editor_settings(dir.file());
    EXPECT_EQ(s.get().ui_opacity, c.expected) << c.opacity;
    EXPECT_EQ(s.get().console_rect.min.x, 100.0f);
    EXPECT_EQ(s.get().console_rect.max.x, 500.0f);
  }
  EXPECT_EQ(vastrel_sim::ui::editor::sanitise_number(NAN, 0, 10, 3), 3);
  EXPECT_EQ(vastrel_sim::ui::editor::sanitise_number(-1, 0, 10, 3), 0);
  EXPECT_EQ(vastrel_sim::ui::editor::sanitise_number(INFINITY, 0, 10, 3), 10);
}

TEST(EditorSettingsFile, SavesOnlyChangesAndRetriesFailedSavesAtTheNextChange) {
  TempDir dir;
  auto s = vastrel_sim::ui::editor::load_editor_settings(dir.file());
  vastrel_sim::ui::editor::PersistState state;
  fs::remove(dir.file());
  vastrel_sim::ui::editor::persist_states(s, state);  // equal to the defaults: nothing written
  EXPECT_FALSE(fs::exists(dir.file()));

  // The folder becomes unwritable: the save fails, is logged, and the program goes on.
  fs::permissions(dir.file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  s.get_mut().show_right_panel = false;
  {
    test::LogCapture logs("vastrel_sim::ui::editor::settings");
    vastrel_sim::ui::editor::persist_states(s, state);
    if (::geteuid() != 0) {
      EXPECT_EQ(logs.count("failed to save editor settings"), 1);
      EXPECT_FALSE(fs::exists(dir.file()));
    }
    vastrel_sim::ui::editor::persist_states(s, state);  // no change since: no new attempt
    if (::geteuid() != 0) {
      EXPECT_EQ(logs.count("failed to save editor settings"), 1);
    }
  }
  fs::permissions(dir.file().parent_path(), fs::perms::owner_all);
  s.get_mut().show_toasts = false;
  vastrel_sim::ui::editor::persist_states(s, state);
  EXPECT_EQ(slurp(dir.file()),
            "(show_toasts:false,console_rect:(min:(x:100.0,y:100.0),max:(x:500.0,y:300.0)),"
            "show_right_panel:false,ui_opacity:1.0)");
  auto again = vastrel_sim::ui::editor::load_editor_settings(dir.file());
  EXPECT_FALSE(again.get().show_right_panel);
}

TEST(EditorSettingsFile, UnwritableFolderKeepsDefaultsWithoutStopping) {
  TempDir dir;
  fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  test::LogCapture logs("common::persistent");
  auto s = vastrel_sim::ui::editor::load_editor_settings(dir.file());
  EXPECT_EQ(s.get(), EditorSettings{});
  if (::geteuid() != 0) {
    EXPECT_EQ(logs.count("failed to create the parent directory for editor-settings"), 1);
  }
}

TEST(EditorSettingsVisuals, OpacityScalesTheWindowFill) {
  const struct {
    float opacity;
    std::array<std::uint8_t, 4> fill;
  } cases[] = {{1.0f, {27, 27, 27, 255}}, {0.0f, {0, 0, 0, 0}},     {-2.0f, {0, 0, 0, 0}},
               {0.5f, {14, 14, 14, 128}}, {NAN, {27, 27, 27, 255}}, {3.0f, {27, 27, 27, 255}}};
  for (const auto& c : cases)
    EXPECT_EQ(vastrel_sim::ui::editor::window_fill(c.opacity), c.fill) << c.opacity;
}

}  // namespace
