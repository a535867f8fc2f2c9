#include "exec_graph_connector/hub_backend.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "exec_graph_connector/hub.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_runner/async/oneshot.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_connector {

namespace tb = exec_graph_toolbox;
using tb::fail;

namespace {

constexpr std::string_view kTarget = "exec_graph_connector::connector";

void log_at(spdlog::level::level_enum level, const std::string& text) {
  if (log_enabled(level)) log_to(kTarget, level, text);
}

// A command as the hub publishes it on the command channel.
struct HubCommand {
  std::int64_t agent_id = 0;
  std::string tag;
  Json data;
};

std::string lossy_text(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xe  ? 3
                         : (lead >> 3) == 0x1e ? 4
                                               : 0;
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    }
    if (valid) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

std::uint64_t os_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

}  // namespace

}  // namespace exec_graph_connector

namespace exec_graph_toolbox {
template <>
struct JsonRead<exec_graph_connector::HubCommand> {
  static Result<exec_graph_connector::HubCommand> read(Json& v) {
    using C = exec_graph_connector::HubCommand;
    return read_record<C>(v, "Command", required_field("agent_id", &C::agent_id),
                          required_field("tag", &C::tag), required_field("data", &C::data));
  }
};
}  // namespace exec_graph_toolbox

namespace exec_graph_connector {

// Handlers run outside the table's lock; an entry's own lock keeps a handler from being
// released while it runs, and releasing the entry from inside its own handler defers the
// release to the end of that call.
struct HubBackend::CommandTable {
  struct Entry {
    Entry(PinDataType type, SharedRegistry reg, std::unique_ptr<CommandHandler> h)
        : payload_type(std::move(type)), registry(std::move(reg)), handler(std::move(h)) {}
    PinDataType payload_type;
    SharedRegistry registry;
    std::mutex mu;
    std::condition_variable idle;
    bool running = false;
    std::thread::id runner;
    bool removed = false;
    std::unique_ptr<CommandHandler> handler;

    // Marks the entry removed and gives its handler back for release, once no other
    // thread runs it (nothing while its own thread is inside it).
    std::unique_ptr<CommandHandler> retire() {
      std::unique_lock lock(mu);
      removed = true;
      if (running && runner == std::this_thread::get_id()) return nullptr;
      idle.wait(lock, [&] { return !running; });
      return std::move(handler);
    }
  };

  std::mutex mu;
  std::map<std::pair<std::int64_t, std::string>, std::shared_ptr<Entry>> entries;

  void dispatch(const Json& data) {
    Json copy = data;
    Result<HubCommand> command = tb::from_json_value<HubCommand>(std::move(copy));
    if (!command) {
      log_at(spdlog::level::warn, "failed to parse command: " + lossy_text(data.dump()));
      return;
    }
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu);
      auto found = entries.find({command->agent_id, command->tag});
      if (found != entries.end()) entry = found->second;
    }
    if (!entry) {
      log_at(spdlog::level::warn, "unknown command: " + command->tag);
      return;
    }
    Result<Data> value = [&]() -> Result<Data> {
      auto registry = entry->registry.read();
      if (!registry) return fail(std::move(registry.error()));
      return (*registry)->deserialize_value(entry->payload_type, std::move(command->data));
    }();
    if (!value) {
      log_at(spdlog::level::err, "failed to deserialize command data: " + value.error().message);
      return;
    }
    {
      std::lock_guard lock(entry->mu);
      if (entry->removed) return;
      entry->running = true;
      entry->runner = std::this_thread::get_id();
    }
    Result<void> done = entry->handler->call(*value);
    std::unique_ptr<CommandHandler> released;
    {
      std::lock_guard lock(entry->mu);
      entry->running = false;
      if (entry->removed) released = std::move(entry->handler);
    }
    entry->idle.notify_all();
    released.reset();
    if (!done) log_at(spdlog::level::err, "command failed: " + tb::error_fmt(done.error()));
  }
};

std::string live_link_address(std::string_view hub_address) {
  std::string out;
  if (hub_address.starts_with("http://")) {
    out = "ws://" + std::string(hub_address.substr(7));
  } else if (hub_address.starts_with("https://")) {
    out = "wss://" + std::string(hub_address.substr(8));
  } else {
    out = std::string(hub_address);
  }
  return out + "/connection/websocket";
}

std::string draw_telemetry_id(std::uint64_t& state) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto next = [&state] {
    state += 0xa0761d6478bd642fULL;
    const unsigned __int128 t =
        static_cast<unsigned __int128>(state ^ 0xe7037ed1a0b428dbULL) * state;
    return static_cast<std::uint64_t>(t) ^ static_cast<std::uint64_t>(t >> 64);
  };
  std::string out;
  while (out.size() < 12) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(next()) * kAlphabet.size();
    if (static_cast<std::uint64_t>(scaled) < 16) continue;  // 2^64 mod 62: keeps it unbiased
    out += kAlphabet[static_cast<std::size_t>(scaled >> 64)];
  }
  return out;
}

HubBackend::HubBackend(std::shared_ptr<centrifugo::Client> client, std::uint64_t project_id,
                       std::uint64_t seed)
    : client_(std::move(client)),
      commands_(std::make_shared<CommandTable>()),
      project_id_(project_id),
      rng_(seed) {}

HubBackend::~HubBackend() {
  // The client first: no dispatch runs once it is gone.
  client_.reset();
}

exec_graph_runner::async::Async<std::unique_ptr<HubBackend>> HubBackend::connect(
    std::string hub_address, std::string token, std::uint64_t project_id,
    centrifugo::ClientConfig config) {
  config.token = std::move(token);
  auto client = centrifugo::Client::create(live_link_address(hub_address), std::move(config));
  auto [sender, first] = exec_graph_runner::async::oneshot::channel<Result<void>>();
  auto shared = std::make_shared<decltype(sender)>(std::move(sender));
  client->connect([shared](centrifugo::Result<void> done) {
    (void)shared->send(done ? Result<void>{} : exec_graph_toolbox::fail(done.error().message));
  });
  Result<Result<void>> outcome = co_await first;
  if (!outcome || !*outcome) {
    log_at(spdlog::level::err, "failed to connect to centrifuge");
    const std::string why = !outcome ? outcome.error().message : outcome->error().message;
    log_at(spdlog::level::debug, "live link: " + why);
  }
  co_return std::unique_ptr<HubBackend>(new HubBackend(std::move(client), project_id, os_seed()));
}

Result<void> HubBackend::register_command(std::int64_t agent_id, std::string name,
                                          SharedRegistry registry, PinDataType payload_type,
                                          std::unique_ptr<CommandHandler> handler) {
  auto entry = std::make_shared<CommandTable::Entry>(std::move(payload_type), std::move(registry),
                                                     std::move(handler));
  std::shared_ptr<CommandTable::Entry> replaced;
  {
    std::lock_guard lock(commands_->mu);
    auto& slot = commands_->entries[{agent_id, std::move(name)}];
    replaced = std::exchange(slot, std::move(entry));
  }
  if (replaced) replaced->retire().reset();
  auto subscription = client_->new_subscription(fmt::format("info:commands#{}", project_id_));
  subscription->set_on_publication(
      [table = commands_](const centrifugo::Json& data) { table->dispatch(data); });
  subscription->subscribe();
  return {};
}

std::string HubBackend::draw_telemetry_id() {
  std::lock_guard lock(rng_mu_);
  return exec_graph_connector::draw_telemetry_id(rng_);
}

Result<void> HubBackend::register_telemetry(std::int64_t agent_id, ScalarDataTypeId type,
                                            std::string type_name) {
  std::lock_guard lock(records_mu_);
  auto found = agent_records_.find(agent_id);
  if (found == agent_records_.end()) {
    found = agent_records_.emplace(agent_id, AgentTelemetry{draw_telemetry_id(), {}, {}}).first;
  }
  AgentTelemetry& record = found->second;
  if (record.types.contains(type)) return fail("telemetry type already registered");
  auto channel = std::make_shared<const std::string>(
      fmt::format("data:{}:{}#{}", record.id, type_name, project_id_));
  record.types.emplace(type, TelemetryType{std::move(type_name), std::move(channel), 0});
  return {};
}

Result<void> HubBackend::send_telemetry(std::uint64_t timestamp_us, std::int64_t agent_id,
                                        ScalarDataTypeId type, Json value) {
  std::shared_ptr<const std::string> channel;
  {
    std::lock_guard lock(records_mu_);
    auto found = agent_records_.find(agent_id);
    if (found == agent_records_.end()) return fail("telemetry type not registered");
    auto known = found->second.types.find(type);
    if (known == found->second.types.end()) return fail("telemetry type not registered");
    ++known->second.count;
    channel = known->second.channel;
  }
  Json point = Json::object();
  point["agent_id"] = agent_id;
  point["timestamp"] = timestamp_us;
  point["data"] = std::move(value);
  client_->publish(*channel, point.dump());
  return {};
}

void HubBackend::announce_telemetry_types(std::int64_t agent_id) {
  std::lock_guard lock(records_mu_);
  auto found = agent_records_.find(agent_id);
  if (found == agent_records_.end()) return;
  AgentTelemetry& record = found->second;
  const auto now = std::chrono::steady_clock::now();
  if (record.last_info &&
      (now < *record.last_info || now - *record.last_info < std::chrono::seconds(5))) {
    return;
  }
  record.last_info = now;
  Json types = Json::array();
  for (const auto& [type, entry] : record.types) {
    types.push_back(Json::array({*entry.channel, entry.name, entry.count}));
  }
  Json info = Json::object();
  info["agent_id"] = agent_id;
  info["data"] = std::move(types);
  client_->publish(fmt::format("info:telemetry#{}", project_id_), info.dump());
}

Result<void> HubBackend::send_debug_message(std::int64_t agent_id, std::uint64_t timestamp_us,
                                            std::string text, StackTrace source, bool error) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("system time before the Unix epoch");
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  Json frames = Json::array();
  for (const tb::StackFrame& frame : source) {
    Json pin;  // null without a pin
    if (frame.pin) {
      if (const auto* in = std::get_if<tb::PinIn>(&*frame.pin)) {
        pin = Json::object({{"in", in->name}});
      } else {
        pin = Json::object({{"out", std::get<tb::PinOut>(*frame.pin).name}});
      }
    }
    frames.push_back(Json::array({frame.name, std::move(pin)}));
  }
  Json message = Json::object();
  message["agent_id"] = agent_id;
  message["timestamp"] = timestamp_us;
  message["generated_at"] = static_cast<std::uint64_t>(micros);
  message["message"] = std::move(text);
  message["level"] = error ? "error" : "debug";
  message["source"] = std::move(frames);
  client_->publish(fmt::format("data:logs#{}", project_id_), message.dump());
  return {};
}

void HubBackend::disconnect() { client_->disconnect(); }

void HubBackend::reconnect() { client_->connect(); }

void HubBackend::agent_disconnected(std::int64_t agent_id) {
  {
    std::lock_guard lock(records_mu_);
    agent_records_.erase(agent_id);
  }
  // A released agent's handlers go with it.
  std::vector<std::shared_ptr<CommandTable::Entry>> removed;
  {
    std::lock_guard lock(commands_->mu);
    for (auto it = commands_->entries.begin(); it != commands_->entries.end();) {
      if (it->first.first == agent_id) {
        removed.push_back(std::move(it->second));
        it = commands_->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : removed) entry->retire().reset();
}

std::optional<std::string> HubBackend::telemetry_id(std::int64_t agent_id) const {
  std::lock_guard lock(records_mu_);
  auto found = agent_records_.find(agent_id);
  if (found == agent_records_.end()) return std::nullopt;
  return found->second.id;
}

exec_graph_runner::async::Async<Result<SharedConnector>> connect_hub_project(
    HubReference reference, exec_graph_runner::async::Handle runtime) {
  // Arguments of awaited calls are named: g++ 12 mishandles temporaries of class type
  // inside a co_await expression.
  http::HttpSettings settings;
  auto opening = open_hub_project(std::move(reference), settings);
  Result<ProjectInfo> project = co_await opening;
  if (!project) co_return fail(std::move(project.error()));
  const HubAccess& hub = *project->hub;
  centrifugo::ClientConfig config;
  auto linking = HubBackend::connect(hub.base_url, hub.token, project->project_id, config);
  std::unique_ptr<HubBackend> backend = co_await linking;
  co_return std::make_shared<Connector>(std::move(runtime), std::move(*project),
                                        std::move(backend));
}

}  // namespace exec_graph_connector
