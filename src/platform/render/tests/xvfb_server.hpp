#pragma once
// A private X server for window tests: Xvfb picks a free display number itself (-displayfd) and
// is stopped when the object goes.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace render::test {

// Mesa's GLX driver is unloaded when the last window closes, which leaves its allocations
// without a module name for the leak checker. Window tests keep it loaded.
inline void pin_gl_driver() {
  static void* const driver =
      dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
  (void)driver;
}

class XvfbServer {
 public:
  // Starts the server with one screen of the given size; error() says why when it did not.
  XvfbServer(int width, int height) {
    pin_gl_driver();
    int fds[2];
    if (pipe(fds) != 0) {
      error_ = "pipe failed";
      return;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      execl(VSR_XVFB, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      error_ = "fork failed";
      return;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      error_ = std::string("Xvfb (") + VSR_XVFB + ") did not start within 20 s";
      stop();
      return;
    }
    display_ = ":" + number;
  }
  ~XvfbServer() { stop(); }

  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }
  bool running() const { return !display_.empty(); }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace render::test
