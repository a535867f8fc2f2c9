// Input files: only regular files within their byte budget are read; pipes, devices and folders
// are refused at once instead of blocking the reader.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/render/asset_path.hpp"
#include "render_test_support.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;

TEST(InputFile, OnlyRegularFilesWithinTheBudgetAreRead) {
  test::TempDir dir{"vsr-input-file"};
  dir.write("ok.urdf", "<robot/>");
  dir.write("big.urdf", std::string(2000, 'x'));
  fs::create_directories(dir.path / "folder");
  ASSERT_EQ(::mkfifo((dir.path / "pipe.urdf").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::string error;  // empty: read succeeds
  };
  const Case cases[] = {
      {dir.path / "ok.urdf", ""},
      {dir.path / "pipe.urdf", "URDF '" + (dir.path / "pipe.urdf").string() +
                                   "' is not a regular file"},
      {"/dev/zero", "URDF '/dev/zero' is not a regular file"},
      {dir.path / "folder", "URDF '" + (dir.path / "folder").string() + "' is not a regular file"},
      {dir.path / "big.urdf", "URDF '" + (dir.path / "big.urdf").string() +
                                  "' is 2000 bytes, above the budget of 1000 bytes"},
      {dir.path / "absent.urdf", "cannot open URDF '" + (dir.path / "absent.urdf").string() +
                                     "': No such file or directory"},
  };
  for (const auto& c : cases) {
    auto text = read_input_file(c.path, 1000, "URDF");
    auto checked = check_input_file(c.path, 1000, "URDF");
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, "<robot/>");
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(text) << c.path;
      EXPECT_EQ(text.error(), c.error);
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace render
