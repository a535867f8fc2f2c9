#pragma once
// Files a user may leave where the program expects a small regular file: each is made at a
// path, with the reason its refusal gives (after the file's name).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace test {

struct NotRegularFile {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  std::string error;  // what the refusal says after the file's name
};

// `budget` is the reader's byte budget, named by the refusal of the sparse file.
inline std::vector<NotRegularFile> not_regular_files(std::uintmax_t budget) {
  namespace fs = std::filesystem;
  return {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "' is not a regular file"},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "' is not a regular file"},
      {"sparse 3 GB",
       [](const fs::path& p) {
         std::ofstream(p).close();
         fs::resize_file(p, std::uintmax_t(3) << 30);
       },
       "' is 3221225472 bytes, above the budget of " + std::to_string(budget) + " bytes"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, "' is not a regular file"},
  };
}

}  // namespace test
