#pragma once
// The world graph's status telemetry and the hub's "sim_command": decoding, the bounded queue
// between the engine's threads and the main thread, and the two systems that send and apply.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.hpp"
#include "vastrel_engine/engine.hpp"

namespace vastrel::graph {

struct SimCommand {
  enum class Kind : std::uint8_t { Restart = 0, Pause = 1, Step = 2, Run = 3, FastForward = 4 };
  Kind kind = Kind::Pause;
  float speed = 0.0f;  // Run only: finite and above zero
  bool operator==(const SimCommand&) const = default;
};

// Exactly "restart", "pause", "step", "fastfwd", or "run:" and a finite positive number.
std::optional<SimCommand> parse_sim_command(std::string_view text);

// Commands waiting for the main thread, first in first out, at most kCapacity of them.
class SimCommandQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;
  // False when full (the command is refused).
  bool push(SimCommand command);
  std::deque<SimCommand> drain();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::deque<SimCommand> queue_;
};

// The "sim_command" handler: decodes the payload and queues it while the queue lives. A
// payload that is not readable text (or holds a NUL byte), an unknown command and a full
// queue are refused with a log line and the error the engine gets.
vastrel_engine::CommandHandler sim_command_handler(std::weak_ptr<SimCommandQueue> queue);

// When the last status went out (real time); empty means "send at the next frame".
struct SimStatusTracker {
  std::optional<framework::Instant> last_sent;
};

}  // namespace vastrel::graph
