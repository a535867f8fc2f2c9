// Confined readers of type packages: a folder reader that never leaves its base, whatever
// the package holds, and an archive reader that refuses escaping entry names and caps what
// an archive may expand to.

#include <gtest/gtest.h>

#include <set>

#include "exec_graph_connector/external_types/readers.hpp"
#include "type_package_support.hpp"

namespace exec_graph_connector::external_types {
namespace {

using type_package_test::LogCapture;
using type_package_test::ScratchFolder;
using type_package_test::write_text;
using type_package_test::write_zip;

std::string read(FileResult<OpenedFile> file) {
  if (!file) return "error: " + file.error().message;
  auto text = file->read_all();
  return text ? *text : "error: " + text.error().message;
}

// base/ holds the package; outside/ what it must never reach.
class FolderConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(scratch_ / "outside/secret.xml", "secret");
    write_text(scratch_ / "base/inside.xml", "inside");
    write_text(scratch_ / "base/sub/c.xml", "c");
    fs::create_symlink("../outside/secret.xml", scratch_ / "base/link_out");
    fs::create_symlink(scratch_ / "outside", scratch_ / "base/dir_out");
    fs::create_symlink("loop_b", scratch_ / "base/loop_a");
    fs::create_symlink("loop_a", scratch_ / "base/loop_b");
    fs::create_symlink(".", scratch_ / "base/self");
    fs::create_symlink("..", scratch_ / "base/sub/up");
    fs::create_symlink("inside.xml", scratch_ / "base/link_in");
    fs::create_symlink("missing_target", scratch_ / "base/dangling");
  }
  ScratchFolder scratch_;
};

TEST_F(FolderConfinement, EscapeAttemptsAreRefused) {
  const FolderReader reader = FolderReader::create(scratch_ / "base");
  EXPECT_EQ(reader.base(), fs::canonical(scratch_ / "base"));
  const std::string outside = std::string("error: ") + kOutsideOfBasePath;
  struct Case {
    fs::path path;
    std::string expected;  // content, or "error: " and the start of the message
  };
  const Case cases[] = {
      {"inside.xml", "inside"},
      {"sub/../inside.xml", "inside"},
      {"./sub/c.xml", "c"},
      {reader.base() / "inside.xml", "inside"},
      {"link_in", "inside"},
      {"self/self/inside.xml", "inside"},
      {"sub/up/inside.xml", "inside"},
      {"../outside/secret.xml", outside},
      {"sub/../../outside/secret.xml", outside},
      {"..", outside},
      {scratch_ / "outside/secret.xml", outside},
      {"/etc/passwd", outside},
      {"link_out", outside},
      {"dir_out/secret.xml", outside},
      // ".." is taken lexically before links: this names base/sub/outside, which is not there.
      {"sub/up/../outside/secret.xml", "error: No such file or directory"},
      {"sub/up/dir_out/secret.xml", outside},
      {"loop_a", "error: Too many levels of symbolic links"},
      {"dangling", "error: No such file or directory"},
      {"missing.xml", "error: No such file or directory"},
      {"sub", "error: Is a directory"},
  };
  for (const Case& c : cases) {
    const std::string got = read(reader.open(c.path));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.path;
  }
  EXPECT_FALSE(reader.resolve("../x"));
  EXPECT_EQ(*reader.resolve("a/./b/../c"), reader.base() / "a/c");
  // Not found is told apart from other failures: readers skip missing folders silently.
  EXPECT_TRUE(reader.open("missing.xml").error().not_found);
  EXPECT_FALSE(reader.open("link_out").error().not_found);
}

TEST_F(FolderConfinement, ListingsStayInsideAndWalksEndOnLinkCycles) {
  const FolderReader reader = FolderReader::create(scratch_ / "base");
  for (const fs::path folder : {"dir_out", "..", "sub/up/dir_out", "/tmp"}) {
    auto listed = reader.list_folder(folder);
    ASSERT_FALSE(listed) << folder;
    EXPECT_EQ(listed.error().message, kOutsideOfBasePath) << folder;
  }
  EXPECT_TRUE(reader.list_folder("missing").error().not_found);

  auto sub = reader.list_folder("sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(std::set<fs::path>(sub->begin(), sub->end()),
            (std::set<fs::path>{reader.base() / "sub/c.xml", reader.base() / "sub/up"}));

  // The base is reached again through self and sub/up; it is walked once, and nothing of
  // outside/ or of the loop is handed out.
  LogCapture log;
  const auto all = reader.list_all("");
  const std::set<fs::path> files(all.begin(), all.end());
  EXPECT_EQ(files.size(), all.size());
  EXPECT_EQ(files, (std::set<fs::path>{reader.base() / "inside.xml", reader.base() / "sub/c.xml",
                                       reader.base() / "link_in", reader.base() / "dangling"}));
  EXPECT_EQ(log.text(), "");

  // A start folder that does not exist comes back as the one "file".
  EXPECT_EQ(reader.list_all("nowhere"), std::vector<fs::path>{"nowhere"});
  EXPECT_TRUE(reader.list_all("dir_out").empty());
}

TEST(ZipConfinement, EscapingEntryNamesAreLeftOutAndRefused) {
  ScratchFolder scratch;
  write_zip(scratch / "a.zip", {{"dialects/", ""},
                                {"dialects/common.xml", "common"},
                                {"../evil.xml", "evil"},
                                {"/abs.xml", "absolute"},
                                {"dialects/../../evil2.xml", "evil"},
                                {"C:/drive.xml", "drive"},
                                {"top.xml", "top"}});
  auto archive = ZipArchive::open(scratch / "a.zip");
  ASSERT_TRUE(archive) << archive.error().message;
  const ZipReader reader(*archive);
  LogCapture log;
  EXPECT_EQ(reader.list_all(""),
            (std::vector<fs::path>{"/dialects/", "/dialects/common.xml", "/top.xml"}));
  EXPECT_TRUE(log.contains("skipping archive entry `../evil.xml`: invalid name"));
  EXPECT_EQ(reader.list_all("dialects"),
            (std::vector<fs::path>{"/dialects/", "/dialects/common.xml"}));
  EXPECT_EQ(*reader.list_folder(""), (std::vector<fs::path>{"/dialects/", "/top.xml"}));
  EXPECT_EQ(*reader.list_folder("/dialects"), std::vector<fs::path>{"/dialects/common.xml"});

  EXPECT_EQ(read(reader.open("dialects/common.xml")), "common");
  EXPECT_EQ(read(reader.open("/dialects/common.xml")), "common");
  for (const fs::path name :
       {"../evil.xml", "/../evil.xml", "dialects/../../evil2.xml", "C:/drive.xml"}) {
    EXPECT_EQ(read(reader.open(name)), "error: invalid archive entry name") << name;
  }
  auto missing = reader.open("nothing.xml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
}

ZipLimits limits(std::uint64_t entries, std::uint64_t total, std::uint64_t entry) {
  ZipLimits out;
  out.max_entries = entries;
  out.max_total_size = total;
  out.max_entry_size = entry;
  return out;
}

TEST(ZipConfinement, ArchivesBeyondTheCapsAreRefused) {
  ScratchFolder scratch;
  const std::string big(100000, 'x');  // compresses to almost nothing
  write_zip(scratch / "a.zip", {{"one.txt", "1"}, {"two.txt", "2"}, {"big.txt", big}});
  EXPECT_TRUE(ZipArchive::open(scratch / "a.zip"));

  auto too_many = ZipArchive::open(scratch / "a.zip", limits(2, 1 << 30, 1 << 30));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "archive has 3 entries, more than the limit of 2");
  auto too_large = ZipArchive::open(scratch / "a.zip", limits(100, 50000, 50000));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "archive expands to more than the limit of 50000 bytes");

  auto archive = ZipArchive::open(scratch / "a.zip", limits(100, 1 << 30, 1000));
  ASSERT_TRUE(archive);
  const ZipReader reader(*archive);
  EXPECT_EQ(read(reader.open("one.txt")), "1");
  EXPECT_EQ(read(reader.open("big.txt")),
            "error: archive entry of 100000 bytes is larger than the limit of 1000");

  write_text(scratch / "not.zip", "plain text");
  EXPECT_FALSE(ZipArchive::open(scratch / "not.zip"));
  EXPECT_FALSE(ZipArchive::open(scratch / "absent.zip"));
}

TEST(FileExtension, TextAfterTheLastDotCaseKept) {
  EXPECT_EQ(file_extension("a/common.xml"), "xml");
  EXPECT_EQ(file_extension("a/common.XML"), "XML");
  EXPECT_EQ(file_extension("a/archive.tar.zip"), "zip");
  EXPECT_EQ(file_extension("a/README"), "");
  EXPECT_EQ(file_extension("/dialects/"), "");
}

}  // namespace
}  // namespace exec_graph_connector::external_types
