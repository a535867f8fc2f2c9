#include "exec_graph_connector/connector.hpp"

#include <fmt/format.h>

#include <utility>

#include "exec_graph_connector/hub_backend.hpp"
#include "exec_graph_connector/log.hpp"

namespace exec_graph_connector {

namespace {
constexpr std::string_view kTarget = "exec_graph_connector::connector";

void log_debug(const std::string& text) {
  if (log_enabled(spdlog::level::debug)) log_to(kTarget, spdlog::level::debug, text);
}

std::string channel_text(const nodes::ChannelId& channel) {
  unsigned __int128 value = 0;
  for (std::uint8_t byte : channel) value = (value << 8) | byte;
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}
}  // namespace

Connector::Connector(async::Handle runtime, ProjectInfo project,
                     std::unique_ptr<ConnectorBackend> backend)
    : runtime_(std::move(runtime)), project_(std::move(project)), backend_(std::move(backend)) {}

bool Connector::register_agent(std::int64_t agent_id) {
  log_debug(fmt::format("agent {} connected", agent_id));
  backend_->agent_connected(agent_id);
  std::lock_guard lock(mu_);
  return agents_.insert(agent_id).second;
}

void Connector::unregister_agent(std::int64_t agent_id) {
  log_debug(fmt::format("agent {} disconnected", agent_id));
  backend_->agent_disconnected(agent_id);
  std::lock_guard lock(mu_);
  agents_.erase(agent_id);
}

bool Connector::has_agent(std::int64_t agent_id) const {
  std::lock_guard lock(mu_);
  return agents_.contains(agent_id);
}

async::broadcast::Receiver<SharedNetworkMessage> Connector::subscribe_channel(
    const nodes::ChannelId& channel, std::int64_t agent_id) {
  log_debug(fmt::format("agent {} subscribed to channel {}", agent_id, channel_text(channel)));
  std::lock_guard lock(mu_);
  auto found = channels_.find(channel);
  if (found != channels_.end()) return found->second.subscribe();
  auto [sender, receiver] =
      async::broadcast::channel<SharedNetworkMessage>(kNetworkChannelCapacity);
  channels_.emplace(channel, std::move(sender));
  return std::move(receiver);
}

void Connector::publish(nodes::OutgoingNetworkMessage message, std::int64_t sender) {
  auto shared = std::make_shared<const NetworkMessage>(
      NetworkMessage{message.recipient, std::move(message.data), sender});
  std::lock_guard lock(mu_);
  auto found = channels_.find(message.channel);
  if (found != channels_.end()) (void)found->second.send(std::move(shared));
}

void Connector::register_action(std::string name, std::function<void()> callback) {
  std::lock_guard lock(mu_);
  actions_[std::move(name)].push_back(std::move(callback));
}

bool Connector::signal_action(const std::string& name) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    auto found = actions_.find(name);
    if (found == actions_.end()) return false;
    callbacks = found->second;
  }
  for (auto& callback : callbacks) callback();
  return true;
}

namespace {

// Opens the project on the blocking pool, then builds the connector.
class ConnectTask {
 public:
  using Output = Result<SharedConnector>;
  ConnectTask(std::string reference, async::Handle runtime)
      : reference_(std::move(reference)), runtime_(std::move(runtime)) {}

  async::Poll<Output> poll(async::Context& cx) {
    if (!opening_ && !hub_) {
      Result<ProjectReference> parsed = parse_project_uri(reference_);
      if (!parsed) return failed(std::move(parsed.error()));
      if (auto* hub = std::get_if<HubReference>(&*parsed)) {
        hub_ = connect_hub_project(std::move(*hub), runtime_);
      } else {
        opening_ = runtime_.spawn_blocking(
            [path = std::get<LocalReference>(*parsed).path] { return open_local_project(path); });
      }
    }
    if (hub_) {
      auto connected = hub_->poll(cx);
      if (!connected) return async::Pending;
      if (!*connected) return failed(std::move(connected->error()));
      return std::move(*connected);
    }
    auto opened = opening_->poll(cx);
    if (!opened) return async::Pending;
    if (!*opened) return failed(Error(kCancelledText));
    Result<ProjectInfo> project = std::move(**opened);
    if (!project) return failed(std::move(project.error()));
    return Output(std::make_shared<Connector>(runtime_, std::move(*project),
                                              std::make_unique<LocalBackend>()));
  }

 private:
  static constexpr const char* kCancelledText = "CANCELLED";
  static Output failed(Error error) {
    if (log_enabled(spdlog::level::err)) {
      // The display text ends with a line break; the log line adds its own.
      std::string text = exec_graph_toolbox::error_fmt(error);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      log_to(kTarget, spdlog::level::err, "project failed to load: " + text);
    }
    return Output(std::unexpected(std::move(error)));
  }

  std::string reference_;
  async::Handle runtime_;
  std::optional<async::JoinHandle<Result<ProjectInfo>>> opening_;
  std::optional<async::Async<Result<SharedConnector>>> hub_;
};

}  // namespace

async::BoxFuture<Result<SharedConnector>> connect(std::string reference, async::Handle runtime) {
  return ConnectTask(std::move(reference), std::move(runtime));
}

}  // namespace exec_graph_connector
