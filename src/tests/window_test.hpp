#pragma once
// The set-up every simulator window test shares: a private X server, a working folder of the
// test's own whose "assets" is the repository's asset folder, and the simulator built as the
// program builds it, its API on any free port.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/lib.hpp"
#include "framework/framework.hpp"
#include "xvfb_server.hpp"

namespace vsr_test {

class WindowRun {
  // Declared first, so that the server outlives the simulator's window.
  std::optional<render::test::XvfbServer> server_;
  std::filesystem::path work_;

 public:
  // Starts the X server and makes `work` (emptied first) the working folder. Call through
  // ASSERT_NO_FATAL_FAILURE: it fails the test when there is no server or folder.
  void start(const std::filesystem::path& work, int width = 1280, int height = 1024) {
    server_.emplace(width, height);
    ASSERT_TRUE(server_->running()) << "no X server for the window test: " << server_->error();
    setenv("DISPLAY", server_->display().c_str(), 1);
    work_ = work;
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    std::filesystem::create_directory_symlink(VSR_ASSET_DIR, work / "assets");
    ASSERT_EQ(chdir(work.c_str()), 0);
  }
  // The simulator in `app`, once the test has put its files in place.
  framework::App& build(vastrel_sim::SimulatorArgs args = {}) {
    args.bind.port = 0;  // tests never take the API default
    vastrel_sim::build_simulator(app, args);
    return app;
  }
  const std::filesystem::path& work() const { return work_; }

  framework::App app;
};

}  // namespace vsr_test
