#include "engine/vastrel/graph/status.hpp"

#include <charconv>
#include <cmath>

#include "framework/log.hpp"

namespace vastrel::graph {

namespace {
auto log() { return framework::logger("vastrel_sim::vastrel::graph"); }
}  // namespace

std::optional<SimCommand> parse_sim_command(std::string_view text) {
  using K = SimCommand::Kind;
  if (text == "restart") return SimCommand{K::Restart};
  if (text == "fastfwd") return SimCommand{K::FastForward};
  if (text == "pause") return SimCommand{K::Pause};
  if (text == "step") return SimCommand{K::Step};
  if (!text.starts_with("run:")) return std::nullopt;
  std::string_view number = text.substr(4);
  // from_chars takes no leading '+', which the usual decimal notation allows.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.front() == '+' || number.front() == '-') return std::nullopt;
  float speed = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), speed);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (!std::isfinite(speed) || !(speed > 0.0f)) return std::nullopt;
  return SimCommand{K::Run, speed};
}

bool SimCommandQueue::push(SimCommand command) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= kCapacity) return false;
  queue_.push_back(command);
  return true;
}

std::deque<SimCommand> SimCommandQueue::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

std::size_t SimCommandQueue::size() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

vastrel_engine::CommandHandler sim_command_handler(std::weak_ptr<SimCommandQueue> queue) {
  return [queue = std::move(queue)](
             vastrel_engine::DataRef payload) -> vastrel_engine::EngineResult<void> {
    using vastrel_engine::EngineError;
    if (!payload.has_value()) return std::unexpected(EngineError::from_message("invalid data"));
    const auto text = payload.get_string();
    std::optional<SimCommand> command;
    if (text && text->find('\0') == std::string::npos) command = parse_sim_command(*text);
    if (!command) {
      std::string message = "invalid sim_command: " + payload.debug_text();
      log()->warn("{}", message);
      return std::unexpected(EngineError::from_message(std::move(message)));
    }
    // The receiver is gone with its world graph: the command has nobody to reach.
    const auto live = queue.lock();
    if (!live) return {};
    if (!live->push(*command)) {
      log()->warn("sim_command refused: {} commands are already waiting",
                  SimCommandQueue::kCapacity);
      return std::unexpected(EngineError::from_message("sim_command refused: queue full"));
    }
    return {};
  };
}

}  // namespace vastrel::graph
