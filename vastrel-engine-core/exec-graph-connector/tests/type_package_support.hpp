#pragma once
// Helpers of the type-package tests: a scratch folder per test, ZIP archives built from a
// folder (no archive is stored in the repository) and a capture of the log lines.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace type_package_test {

namespace fs = std::filesystem;

inline fs::path fixture_folder(const std::string& name) {
  return fs::path(VSR_TEST_DIR) / "type_packages" / name;
}

// The type packages shipped with the system: real MAVLink dialects and ROS 2 interfaces.
inline fs::path shipped_folder(const std::string& name) {
  return (fs::path(VSR_TEST_DIR) / ".." / "type_packages" / name).lexically_normal();
}

// A fresh folder for one test, removed afterwards; apart by process id for parallel runs.
class ScratchFolder {
 public:
  ScratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("vsr_typepkg_" + std::to_string(::getpid()) + "_" +
                                         info->test_suite_name() + "_" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& child) const { return path_ / child; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Entries as (name, content); a name ending in "/" is a directory entry.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;

inline void write_zip(const fs::path& archive, const ZipEntries& entries) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr) << "cannot create " << archive;
  std::deque<std::string> kept;  // libzip reads the buffers when the archive is closed
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      ASSERT_GE(zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
      continue;
    }
    const std::string& data = kept.emplace_back(content);
    zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0)
        << name << ": " << zip_strerror(zip);
  }
  ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

// Every file below `folder`, named relative to it (optionally under `prefix`), sorted.
inline ZipEntries folder_entries(const fs::path& folder, const std::string& prefix = "") {
  ZipEntries out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    out.emplace_back(prefix + fs::relative(entry.path(), folder).generic_string(),
                     read_text(entry.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Routes every log line to a buffer as "<target> <level> <text>" while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    sink->set_pattern("%n %l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return lines_.str(); }
  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }
  void clear() { lines_.str(""); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream lines_;
};

}  // namespace type_package_test
