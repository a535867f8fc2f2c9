#include "exec_graph_connector/agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <span>
#include <string_view>

#include "exec_graph_connector/ffi_error.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/repeated_lines.hpp"
#include "exec_graph_connector/nodes/agent_id.hpp"
#include "exec_graph_connector/nodes/network.hpp"
#include "exec_graph_connector/nodes/rand.hpp"
#include "exec_graph_connector/nodes/task.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/runner.hpp"

namespace exec_graph_connector {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using tb::fail;

namespace {

Error error_at(const Graph& graph, NodeKey node, std::string message) {
  return Error(std::move(message), graph.node_trace(node));
}

Result<Duration> timer_period(const Graph& graph, NodeKey node) {
  Result<std::optional<Data>> constant = graph.input_const_value(node, 0);
  if (!constant || !*constant)
    return std::unexpected(error_at(graph, node, "frequency must be constant"));
  const double* frequency = (*constant)->downcast_ref<double>();
  if (frequency == nullptr)
    return std::unexpected(error_at(graph, node, "unable to get frequency"));
  Result<Duration> period = nodes::duration_from_secs_f64(1.0 / *frequency);
  if (!period || *frequency <= 0.0) {
    return std::unexpected(error_at(graph, node, "invalid frequency, must be > 0"));
  }
  // An infinite rate would fire in a busy loop.
  if (*period == Duration{}) {
    return std::unexpected(
        error_at(graph, node,
                 fmt::format("invalid frequency {}: too high for a period of at least 1 ns",
                             exec_graph_toolbox::format_f64(*frequency))));
  }
  return *period;
}

std::uint64_t os_random_seed() {
  std::random_device source;  // the operating system's random source
  return (static_cast<std::uint64_t>(source()) << 32) | source();
}

}  // namespace

Result<AgentState> AgentState::create(Graph graph) {
  AgentState agent;
  const auto& kind = graph.kind();
  if (const auto* function = std::get_if<er::graph_kind::Function>(&kind)) {
    agent.on_start.push_back(function->entry);
  } else if (const auto* event = std::get_if<er::graph_kind::Event>(&kind)) {
    for (NodeKey entry : event->entries) {
      std::string_view type = graph.meta().node_type_name(entry).value_or("");
      if (type == "event/on_start") {
        agent.on_start.push_back(entry);
      } else if (type == "event/on_tick") {
        agent.on_tick.push_back(entry);
      } else if (type == "event/on_timer") {
        Result<Duration> period = timer_period(graph, entry);
        if (!period) return std::unexpected(std::move(period.error()));
        agent.on_timer.emplace_back(entry, *period);
      }
    }
  } else {
    return fail("can only execute event graphs");
  }
  agent.graph = std::make_unique<Graph>(std::move(graph));
  agent.state = std::make_unique<GraphState>(*agent.graph);
  return agent;
}

namespace {
struct Request {
  enum class Kind : std::uint8_t { Start, Fail, Resume };
  Kind kind = Kind::Start;
  NodeKey node;
  std::vector<Data> values;
  std::optional<Error> error;
  std::optional<er::AsyncCompletion> output;
  Duration time;
};
}  // namespace

struct alignas(64) AgentTickCache {
  // What a quiet tick reads, first and together: one cache line of an agent, which a sweep
  // over many agents brings in from memory on every tick.
  // The set's write mark read before a tick that left every entry below as it found it (no
  // task pending): while the set is not written since, a tick looks at none of them.
  er::ResourceSet::WriteMark quiet;
  std::optional<async::mpsc::ReceiverView<ExecutorMessage>> inbox;
  Connector* connector_ptr = nullptr;  // connector_held's
  std::int64_t agent_id = 0;
  nodes::TimeDriverHandle* clock = nullptr;  // driver's

  SharedConnector connector_held;
  std::shared_ptr<nodes::TimeDriverHandle> driver;
  std::vector<Request> requests;  // emptied after each tick, capacity kept

  er::ResourceSlot halt{nodes::HaltStatus::kResourceKey};
  er::ResourceSlot connector{ConnectorResource::kResourceKey};
  er::ResourceSlot time{TimeResource::kResourceKey};
  er::ResourceSlot tasks{ExecutorTasks::kResourceKey};
  er::ResourceSlot channel{ExecutorChannel::kResourceKey};
  er::ResourceSlot debug_log{er::DebugLog::kResourceKey};
  er::ResourceSlot network{nodes::NetworkMessages::kResourceKey};
  er::ResourceSlot telemetry{nodes::TelemetryMessages::kResourceKey};
  // Write stamps of the last guard taken through a slot when it found nothing to do there (no
  // outcome for this agent, empty queues): the entry is not locked again until it was written.
  static constexpr std::uint64_t kLook = ~std::uint64_t{0};
  std::uint64_t halt_seen = kLook;
  std::uint64_t tasks_seen = kLook;
  std::uint64_t debug_log_seen = kLook;
  std::uint64_t network_seen = kLook;
  std::uint64_t telemetry_seen = kLook;
  // What the connector and time entries held when last read, kept while neither was written.
  std::uint64_t connector_seen = kLook;
  std::uint64_t time_seen = kLook;
  // `inbox` is the receiver of this agent's event channel, kept while the channel entry was
  // not written (only a write guard moves or drops the receiver; the tick alone receives).
  std::uint64_t channel_seen = kLook;
};
static_assert(std::is_standard_layout_v<AgentTickCache>);
static_assert(offsetof(AgentTickCache, clock) + sizeof(AgentTickCache::clock) <= 64);

namespace {
AgentTickCache& tick_cache(const AgentState& agent) {
  if (!agent.tick_cache) agent.tick_cache = std::make_shared<AgentTickCache>();
  return *agent.tick_cache;
}
}  // namespace

namespace {
// The halt status once its entry was written since the last look (kept out of the tick's line).
[[gnu::noinline]] std::optional<bool> halted_look(const AgentState& agent, AgentTickCache& cache) {
  const er::ResourceSet& resources = agent.state->resources;
  cache.halt_seen = AgentTickCache::kLook;
  cache.quiet = {};
  auto status = resources.read_typed<nodes::HaltStatus>(cache.halt);
  if (!status) return std::nullopt;
  auto found = (*status)->outcomes.find(agent.executor_key());
  if (found == (*status)->outcomes.end()) {
    cache.halt_seen = status->write_stamp();
    return std::nullopt;
  }
  return found->second;
}

inline std::optional<bool> halted_in(const AgentState& agent, AgentTickCache& cache) {
  if (!agent.state->resources.written_since(cache.halt, cache.halt_seen)) return std::nullopt;
  return halted_look(agent, cache);
}
}  // namespace

std::optional<bool> halted(const AgentState& agent) { return halted_in(agent, tick_cache(agent)); }

// ---- messages ----

namespace {

// A log line of one agent, saying whose it is: by the name its host gave it ("vehicle 2
// (object 31v1, graph `scout`): ..."), else "agent 2 (graph `scout`): ...", or for the host's
// own agent (the largest id) "graph `world`: ...". With several agents running one graph, the
// lines would otherwise not tell them apart.
std::string agent_line(const ConnectorResource& resource, std::string_view text) {
  if (!resource.log_name.empty()) return fmt::format("{}: {}", resource.log_name, text);
  if (resource.agent_id == -1) return fmt::format("graph `{}`: {}", resource.graph_id, text);
  return fmt::format("agent {} (graph `{}`): {}", resource.agent_id, resource.graph_id, text);
}

}  // namespace

Result<void> send_debug_message(const AgentState& agent, std::uint64_t timestamp_us,
                                std::string text, std::optional<std::string_view> node_name) {
  StackTrace source = node_name ? tb::split_path(*node_name) : StackTrace{};
  auto resource = agent.state->resource<ConnectorResource>();
  if (!resource) {
    if (log_enabled(spdlog::level::info)) log_to(kAgentTaskTarget, spdlog::level::info, text);
    return fail(nodes::kConnectorNotFound);
  }
  if (log_enabled(spdlog::level::info))
    log_to(kAgentTaskTarget, spdlog::level::info, agent_line(**resource, text));
  SharedConnector connector = (*resource)->connector;
  const std::int64_t id = (*resource)->agent_id;
  resource->release();
  return connector->send_debug_message(id, timestamp_us, std::move(text), std::move(source), false);
}

Result<void> send_error_message(const AgentState& agent, std::uint64_t timestamp_us,
                                const Error& error) {
  auto resource = agent.state->resource<ConnectorResource>();
  if (!resource) {
    if (log_enabled(spdlog::level::err))
      log_to(kAgentTaskTarget, spdlog::level::err, tb::error_fmt(error));
    return fail(nodes::kConnectorNotFound);
  }
  SharedConnector connector = (*resource)->connector;
  const std::int64_t id = (*resource)->agent_id;
  const std::string whose = log_enabled(spdlog::level::err)
                                ? agent_line(**resource, tb::error_fmt(error))
                                : std::string();
  resource->release();
  // An agent failing alike on every tick writes its line about once a second, with a count.
  if (log_enabled(spdlog::level::err)) {
    if (std::optional<std::string> line =
            RepeatedLines::agent_errors().admit(id, whose, RepeatedLines::Clock::now())) {
      log_to(kAgentTaskTarget, spdlog::level::err, *line);
    }
  }
  return connector->send_debug_message(id, timestamp_us, error.message, error.backtrace, true);
}

namespace {

// The outbox flush of the queues written since they were last found empty, stamped with the
// clock's time, read only now.
template <class Clock>
[[gnu::noinline]] Result<void> flush_written(const AgentState& agent, AgentTickCache& cache,
                                             const Clock& now, bool log_written,
                                             bool network_written, bool telemetry_written) {
  const er::ResourceSet& resources = agent.state->resources;
  cache.quiet = {};
  const std::uint64_t timestamp = duration_as_micros(now());
  std::vector<er::DebugMessage> messages;
  if (log_written) {
    cache.debug_log_seen = AgentTickCache::kLook;
    if (auto log = resources.write_typed<er::DebugLog>(cache.debug_log)) {
      if ((*log)->size() != 0) messages = (*log)->drain();
      cache.debug_log_seen = log->write_stamp();
    }
  }
  for (er::DebugMessage& message : messages) {
    auto* text = std::get_if<er::debug_content::Text>(&message.content);
    if (text == nullptr) continue;
    std::string_view name = agent.graph->meta().node_name(message.node).value_or("");
    if (text->level == 1) {
      (void)send_error_message(agent, timestamp,
                               Error(std::move(text->text), tb::split_path(name)));
    } else {
      (void)send_debug_message(agent, timestamp, std::move(text->text), name);
    }
  }
  std::vector<nodes::OutgoingNetworkMessage> network;
  if (network_written) {
    cache.network_seen = AgentTickCache::kLook;
    if (auto queue = resources.write_typed<nodes::NetworkMessages>(cache.network)) {
      network.swap((*queue)->messages);
      cache.network_seen = queue->write_stamp();
    }
  }
  std::vector<nodes::OutgoingTelemetryMessage> telemetry;
  if (telemetry_written) {
    cache.telemetry_seen = AgentTickCache::kLook;
    if (auto queue = resources.write_typed<nodes::TelemetryMessages>(cache.telemetry)) {
      telemetry.swap((*queue)->messages);
      cache.telemetry_seen = queue->write_stamp();
    }
  }
  if (network.empty() && telemetry.empty()) return {};
  auto resource = agent.state->resource<ConnectorResource>();
  if (!resource) return fail(nodes::kConnectorNotFound);
  SharedConnector connector = (*resource)->connector;
  const std::int64_t id = (*resource)->agent_id;
  resource->release();
  for (auto& message : network) connector->publish(std::move(message), id);
  for (auto& value : telemetry) {
    Result<void> sent =
        connector->backend().send_telemetry(timestamp, id, value.type_id, std::move(value.data));
    if (!sent && log_enabled(spdlog::level::err)) {
      log_to(kAgentTaskTarget, spdlog::level::err,
             "failed to send telemetry: " + tb::error_fmt(sent.error()));
    }
  }
  return {};
}

// The outbox flush, reading the clock (`now()`) only when there is something to send.
template <class Clock>
inline Result<void> flush_outbox(const AgentState& agent, AgentTickCache& cache, const Clock& now) {
  const er::ResourceSet& resources = agent.state->resources;
  const bool log_written = resources.written_since(cache.debug_log, cache.debug_log_seen);
  const bool network_written = resources.written_since(cache.network, cache.network_seen);
  const bool telemetry_written = resources.written_since(cache.telemetry, cache.telemetry_seen);
  if (!log_written && !network_written && !telemetry_written) return {};
  return flush_written(agent, cache, now, log_written, network_written, telemetry_written);
}

}  // namespace

Result<void> flush_agent_outbox(const AgentState& agent, Duration now) {
  return flush_outbox(agent, tick_cache(agent), [now] { return now; });
}

Result<void> flush_agent_outbox(const AgentState& agent, const nodes::TimeDriverHandle& clock) {
  return flush_outbox(agent, tick_cache(agent), [&clock] { return clock.now(); });
}

// ---- tick ----

namespace {

bool timer_later(const OnTimer& a, const OnTimer& b) { return a.next_time > b.next_time; }

}  // namespace

// Halted as a failure, so every later tick or loop runs nothing.
[[gnu::noinline]] Error stop_agent_over_budget(AgentState& agent, std::uint64_t timestamp_us) {
  {
    auto status = agent.state->resource_or_default<nodes::HaltStatus>();
    status->outcomes.insert_or_assign(agent.executor_key(), false);
  }
  std::string who = "agent";
  if (auto resource = agent.state->resource<ConnectorResource>()) {
    who = fmt::format("agent {} (graph `{}`)", (*resource)->agent_id, (*resource)->graph_id);
  }
  Error error(fmt::format("{} stopped: {}", who, agent.state->budget.exceeded));
  (void)send_error_message(agent, timestamp_us, error);
  return error;
}

namespace {

TickSchedule make_schedule(const AgentState& agent) {
  TickSchedule schedule;
  schedule.on_tick = agent.on_tick;
  for (const auto& [node, period] : agent.on_timer) {
    schedule.on_timer.push_back(OnTimer{node, Duration{}, period});
  }
  std::make_heap(schedule.on_timer.begin(), schedule.on_timer.end(), timer_later);
  schedule.on_start = agent.on_start;
  return schedule;
}

Result<void> run_request(AgentState& agent, Request& request) {
  switch (request.kind) {
    case Request::Kind::Start: {
      auto out = er::Runner::run_entry(*agent.graph, *agent.state, request.node,
                                       std::move(request.values));
      if (!out) return std::unexpected(std::move(out.error()));
      return {};
    }
    case Request::Kind::Fail:
      return std::unexpected(std::move(*request.error));
    case Request::Kind::Resume:
      return er::Runner::run_event(*agent.graph, *agent.state, request.node,
                                   std::move(*request.output));
  }
  return {};
}

}  // namespace

Result<TickOutcome> tick_agent_tasks(AgentState& agent, Duration elapsed, Duration delta) {
  AgentTickCache& cache = tick_cache(agent);
  const er::ResourceSet& resources = agent.state->resources;
  // Read before any entry is looked at: a write after it is seen by this tick's looks or by
  // the next tick's.
  const er::ResourceSet::WriteMark mark = resources.write_mark();
  // Nothing written since a tick that left every entry as it found it: the halt status, the
  // connector, the time driver, the task list, the channel and the outbox are all as then.
  const bool quiet =
      cache.quiet == mark && cache.connector_ptr != nullptr && cache.clock != nullptr;
  cache.quiet = {};
  if (!quiet)
    if (auto flag = halted_in(agent, cache)) return TickOutcome(*flag);
  if (!agent.schedule) agent.schedule = make_schedule(agent);
  // A tick that ends early (a failure below, a halt, a throw) drops the schedule: the next tick
  // makes a new one.
  struct KeepSchedule {
    std::optional<TickSchedule>& schedule;
    bool kept = false;
    ~KeepSchedule() {
      if (!kept) schedule.reset();
    }
  } keep{agent.schedule};
  TickSchedule& schedule = *agent.schedule;
  if (!quiet &&
      (!cache.connector_held || resources.written_since(cache.connector, cache.connector_seen))) {
    cache.connector_seen = AgentTickCache::kLook;
    cache.connector_held.reset();
    cache.connector_ptr = nullptr;
    auto connector = resources.read_typed<ConnectorResource>(cache.connector);
    if (!connector) return fail(nodes::kConnectorNotFound);
    cache.connector_held = (*connector)->connector;
    cache.connector_ptr = cache.connector_held.get();
    cache.agent_id = (*connector)->agent_id;
    cache.connector_seen = connector->write_stamp();
  }
  cache.connector_ptr->backend().announce_telemetry_types(cache.agent_id);
  if (!quiet && (!cache.driver || resources.written_since(cache.time, cache.time_seen))) {
    cache.time_seen = AgentTickCache::kLook;
    cache.driver.reset();
    cache.clock = nullptr;
    auto time = resources.read_typed<TimeResource>(cache.time);
    if (!time || !(*time)->driver) return fail(nodes::kTimestampNotFound);
    cache.driver = (*time)->driver;
    cache.clock = cache.driver.get();
    cache.time_seen = time->write_stamp();
  }
  // Held by the cache for the whole tick: a run that replaces the time entry only makes the
  // next tick look again.
  nodes::TimeDriverHandle& driver = *cache.clock;

  // Taken out for the tick when the first request comes (a run may tick nothing else of this
  // agent, but the list must not be borrowed twice) and handed back empty with its capacity;
  // a tick with nothing to start leaves that line of the cache alone.
  std::vector<Request> requests;
  struct GiveBack {
    std::vector<Request>& list;
    AgentTickCache& cache;
    bool taken = false;
    std::vector<Request>& take() {
      if (!taken) {
        list = std::move(cache.requests);
        list.clear();
        taken = true;
      }
      return list;
    }
    ~GiveBack() {
      if (!taken) return;
      list.clear();
      cache.requests = std::move(list);
    }
  } give_back{requests, cache};
  std::optional<Error> pending_error;
  if (!schedule.on_start.empty()) {
    for (NodeKey node : schedule.on_start)
      give_back.take().push_back({Request::Kind::Start, node, {}, {}, {}, elapsed});
    schedule.on_start.clear();
  }
  // Finished asynchronous operations, delivered one tick after they finished.
  for (auto it = agent.managed.begin(); it != agent.managed.end();) {
    if (it->pending) {
      if (auto out = async::poll_once(*it->pending)) {
        it->output = std::move(*out);
        it->pending.reset();
      }
    }
    if (!it->output) {
      ++it;
      continue;
    }
    give_back.take().push_back(
        {Request::Kind::Resume, it->node, {}, {}, std::move(it->output), elapsed});
    it = agent.managed.erase(it);
  }
  // Host and node tasks, polled once each outside the list's lock. The executor key is read
  // only where an entry is looked at (a quiet tick leaves that line of the state alone).
  // False while a task is left pending: the list is then looked at on every tick.
  bool settled = true;
  if (!quiet && resources.written_since(cache.tasks, cache.tasks_seen)) {
    std::vector<AgentTaskFuture> tasks;
    cache.tasks_seen = AgentTickCache::kLook;
    if (auto list = resources.write_typed<ExecutorTasks>(cache.tasks)) {
      if (auto found = (*list)->entries.find(agent.executor_key());
          found != (*list)->entries.end()) {
        tasks.swap(found->second);
      }
      // Nothing to poll: the list is looked at again once something was added to it.
      if (tasks.empty()) cache.tasks_seen = list->write_stamp();
    }
    if (!tasks.empty()) {
      std::vector<AgentTaskFuture> still;
      for (AgentTaskFuture& task : tasks) {
        auto done = async::poll_once(task);
        if (!done) {
          still.push_back(std::move(task));
        } else if (!*done) {
          pending_error = flatten_error(done->error());
        }
      }
      tasks.clear();  // finished tasks are released here
      cache.tasks_seen = AgentTickCache::kLook;
      settled = false;
      if (auto list = resources.write_typed<ExecutorTasks>(cache.tasks)) {
        if (auto found = (*list)->entries.find(agent.executor_key());
            found != (*list)->entries.end()) {
          // Tasks added meanwhile go after the ones still pending.
          std::move(found->second.begin(), found->second.end(), std::back_inserter(still));
          found->second = std::move(still);
        }
      }
    }
  }
  // Event-channel messages. The receiver is found under the entry's lock only when the entry
  // was written since it was last found; an idle channel then costs no lock at all.
  if (!quiet && resources.written_since(cache.channel, cache.channel_seen)) {
    cache.channel_seen = AgentTickCache::kLook;
    cache.inbox.reset();
    if (auto channels = resources.read_typed<ExecutorChannel>(cache.channel)) {
      if (auto found = (*channels)->entries.find(agent.executor_key());
          found != (*channels)->entries.end()) {
        cache.inbox = found->second.receiver.view();
      }
      cache.channel_seen = channels->write_stamp();
    }
  }
  if (cache.inbox && cache.inbox->has_messages()) {
    while (auto message = cache.inbox->try_recv()) {
      const NodeKey node = er::key_from_u64(message->node);
      if (message->kind == ExecutorMessage::Kind::Run) {
        give_back.take().push_back(
            {Request::Kind::Start, node, std::move(message->values), {}, {}, elapsed});
      } else {
        give_back.take().push_back({Request::Kind::Fail,
                                    node,
                                    {},
                                    error_at(*agent.graph, node, std::move(message->text)),
                                    {},
                                    elapsed});
      }
    }
  }
  const Duration end = add_durations(elapsed, delta);

  // Each run moves the clock to its time first; after it the outbox goes out, its failure is
  // kept (the first one wins) and a halt ends the tick. While the set was not written since
  // the mark, the halt status is as this tick found it and the outbox as last looked at.
  std::optional<bool> halt;
  std::optional<Error> stopped;  // a run passed its memory budget
  bool outbox_known = quiet;
  auto after_run = [&] {
    if (outbox_known && !resources.written_since(mark)) return true;
    (void)flush_outbox(agent, cache, [&driver] { return driver.now(); });
    outbox_known = true;
    // A run over its budget left the debug log written, so it is seen here.
    if (agent.state->budget.tripped()) [[unlikely]] {
      stopped = stop_agent_over_budget(agent, duration_as_micros(driver.now()));
      halt = false;
      return false;
    }
    halt = halted_in(agent, cache);
    return !halt;
  };
  auto halted_outcome = [&]() -> Result<TickOutcome> {
    if (stopped) return std::unexpected(std::move(*stopped));
    return TickOutcome(*halt);
  };
  auto ran = [&](Result<void> outcome) {
    if (!outcome && !pending_error) pending_error = std::move(outcome.error());
    return after_run();
  };
  auto run_requests = [&] {
    for (Request& request : requests) {
      driver.advance(request.time);
      if (!ran(run_request(agent, request))) return false;
    }
    return true;
  };
  // Starts, resumes and channel messages; then the tick entries, each started with the tick's
  // delta as its one value; then the timers due within the tick, in deadline order.
  if (!requests.empty() && !run_requests()) return halted_outcome();
  const double delta_secs = delta.as_secs_f64();
  for (NodeKey node : schedule.on_tick) {
    driver.advance(elapsed);
    Data value = Data::make_inline<double>(delta_secs);
    auto out =
        er::Runner::run_entry_from(*agent.graph, *agent.state, node, std::span<Data>(&value, 1));
    if (!out && !pending_error) pending_error = std::move(out.error());
    if (!after_run()) return halted_outcome();
  }
  requests.clear();
  while (!schedule.on_timer.empty()) {
    OnTimer& top = schedule.on_timer.front();
    if (top.next_time < elapsed) top.next_time = elapsed;
    if (top.next_time > end) break;
    give_back.take().push_back({Request::Kind::Start, top.node, {}, {}, {}, top.next_time});
    std::pop_heap(schedule.on_timer.begin(), schedule.on_timer.end(), timer_later);
    OnTimer& moved = schedule.on_timer.back();
    moved.next_time = add_durations(moved.next_time, moved.period);
    std::push_heap(schedule.on_timer.begin(), schedule.on_timer.end(), timer_later);
  }
  if (!requests.empty() && !run_requests()) return halted_outcome();

  // Operations the runs started: polled once, delivered from the next tick on.
  for (er::PendingAsync& started : agent.state->pending_async) {
    ManagedFuture entry{started.node, std::move(started.future), std::nullopt};
    if (auto out = async::poll_once(*entry.pending)) {
      entry.output = std::move(*out);
      entry.pending.reset();
    }
    agent.managed.push_back(std::move(entry));
  }
  agent.state->pending_async.clear();
  keep.kept = true;
  if (settled && outbox_known) cache.quiet = mark;
  driver.advance(end);
  if (pending_error) return std::unexpected(std::move(*pending_error));
  return TickOutcome(std::nullopt);
}

// ---- the agent ----

Agent::Agent(SharedConnector connector, std::int64_t id, std::unique_ptr<AgentState> state)
    : connector_(std::move(connector)),
      id_(id),
      filed_(state.release()) {}

Agent::~Agent() {
  for (const std::string& line : RepeatedLines::agent_errors().forget(id_))
    log_to(kAgentTaskTarget, spdlog::level::err, line);
  connector_->unregister_agent(id_);
  std::unique_ptr<AgentState> state(filed_.exchange(nullptr, std::memory_order_acq_rel));
}

Result<AgentState*> Agent::state() {
  AgentState* filed = filed_.load(std::memory_order_acquire);
  if (filed == nullptr) return fail(kAgentIsRunning);
  return filed;
}

Result<std::unique_ptr<AgentState>> Agent::check_out() {
  AgentState* filed = filed_.exchange(nullptr, std::memory_order_acq_rel);
  if (filed == nullptr) return fail(kAgentIsRunning);
  return std::unique_ptr<AgentState>(filed);
}

void Agent::check_in(std::unique_ptr<AgentState> state) {
  // A state filed meanwhile (none when checked out) is replaced.
  std::unique_ptr<AgentState> replaced(filed_.exchange(state.release(), std::memory_order_acq_rel));
}

Result<TickOutcome> Agent::execute_tick(Duration elapsed, Duration delta) {
  AgentState* state = filed_.exchange(nullptr, std::memory_order_acq_rel);
  if (state == nullptr) return fail(kAgentIsRunning);
  const bool noting = ticks_ < 4 || ticks_ % 16 == 0;
  ++ticks_;
  if (noting && state->state) state->state->note_next_claim();
  // The state comes back whatever the tick does.
  struct Return {
    Agent& agent;
    AgentState* state;
    bool noting;
    ~Return() {
      if (noting) agent.note_tick_lines(*state);
      delete agent.filed_.exchange(state, std::memory_order_acq_rel);
    }
  } give_back{*this, state, noting};
  return tick_agent_tasks(*state, elapsed, delta);
}

// The agent's state, its graph, schedule and tick cache, what the cache points at (the clock
// each run moves, the event channel every tick looks at) and what its graph state's run reads.
void Agent::note_tick_lines(const AgentState& agent) {
  tick_lines_.clear();
  tick_lines_.add(&agent, sizeof(AgentState), 2);
  tick_lines_.add(agent.graph.get(), 64, 1);
  if (agent.schedule) tick_lines_.add_items(agent.schedule->on_tick.data(), 1, 1);
  if (const AgentTickCache* cache = agent.tick_cache.get()) {
    tick_lines_.add(cache, 64, 1);
    tick_lines_.add(cache->clock, 64, 1);
    if (cache->inbox) tick_lines_.add(cache->inbox->watched(), 64, 1);
  }
  if (agent.state) {
    // The set's own block, read by the tick's first look (its write mark).
    tick_lines_.add(agent.state->resources.identity(), 64, 1);
    agent.state->note_run_lines(tick_lines_);
  }
  // This agent's instances of the graph's per-agent nodes (a simulator node), each reached
  // through the one before: asked for together, they come in at once.
  if (const er::AgentNodes* nodes = agent.graph ? agent.graph->agent_nodes() : nullptr) {
    tick_lines_.add(nodes, sizeof(*nodes), 1);
    tick_lines_.add_items(nodes->instances.data(), nodes->instances.size(), 2);
  }
}

void Agent::prefetch_record() const {
  for (std::size_t at = 0; at < sizeof(Agent); at += 64)
    er::prefetch_line(reinterpret_cast<const char*>(this) + at);
}

namespace {
ScalarDataTypeId scalar_of(const PinDataType& type) {
  const auto* concrete = std::get_if<tb::PinConcrete>(&type);
  return concrete == nullptr ? 0 : concrete->scalar;
}
}  // namespace

Result<void> Agent::set_log_name(std::string name) {
  Result<AgentState*> state = this->state();
  if (!state) return std::unexpected(std::move(state.error()));
  auto resource = (*state)->state->resources.write_typed<ConnectorResource>(
      ConnectorResource::kResourceKey);
  if (!resource) return fail(nodes::kConnectorNotFound);
  (*resource)->log_name = std::move(name);
  return {};
}

Result<void> Agent::register_telemetry(const PinDataType& type) {
  Result<AgentState*> state = this->state();
  if (!state) return std::unexpected(std::move(state.error()));
  const SharedRegistry& registry = (*state)->graph->registry();
  auto guard = registry.read();
  if (!guard) tb::invariant_failed("registry lock poisoned");
  std::string name = guard->get().format_type_name(type);
  return connector_->backend().register_telemetry(id_, scalar_of(type), std::move(name));
}

Result<void> Agent::send_telemetry(std::uint64_t timestamp_us, const PinDataType& type,
                                   const Data& value) {
  Result<AgentState*> state = this->state();
  if (!state) return std::unexpected(std::move(state.error()));
  const SharedRegistry& registry = (*state)->graph->registry();
  auto guard = registry.read();
  if (!guard) tb::invariant_failed("registry lock poisoned");
  if (!connector_->backend().sends_telemetry()) {
    // Nothing receives the value (a local project): only its type is checked, as the
    // serialisation would check it. Serialising a sensor record cost more than the whole tick.
    auto impl =
        er::require_serialize(guard->get().get_impl<er::SerializeImpl>(type), guard->get(), type);
    if (!impl) return std::unexpected(Error(tb::error_fmt(impl.error())));
    return {};
  }
  Result<Json> json = guard->get().serialize_value(type, value);
  if (!json) return std::unexpected(Error(tb::error_fmt(json.error())));
  return connector_->backend().send_telemetry(timestamp_us, id_, scalar_of(type), std::move(*json));
}

Result<ExecutorSender> Agent::event_channel() {
  Result<AgentState*> state = this->state();
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<ExecutorSender> sender =
      executor_sender((*state)->state->resources, (*state)->executor_key());
  if (!sender) return fail(nodes::kChannelNotAvailable);
  return std::move(*sender);
}

Result<void> Agent::add_task(AgentTaskFuture task) {
  Result<AgentState*> state = this->state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (!add_executor_task((*state)->state->resources, (*state)->executor_key(), std::move(task))) {
    return fail(nodes::kTasksNotAvailable);
  }
  return {};
}

// ---- creation ----

namespace {

std::uint64_t graph_number(std::string_view id) { return nodes::task_number(id); }

// The identifier's registration with the connector until an agent takes it over; a creation
// that fails or is dropped withdraws it.
class Registration {
 public:
  Registration() = default;
  Registration(SharedConnector connector, std::int64_t id)
      : connector_(std::move(connector)), id_(id) {}
  Registration(Registration&& other) noexcept
      : connector_(std::move(other.connector_)), id_(other.id_) {}
  Registration& operator=(Registration&& other) noexcept {
    withdraw();
    connector_ = std::move(other.connector_);
    id_ = other.id_;
    return *this;
  }
  ~Registration() { withdraw(); }
  void release() { connector_.reset(); }

 private:
  void withdraw() {
    if (connector_) std::exchange(connector_, nullptr)->unregister_agent(id_);
  }
  SharedConnector connector_;
  std::int64_t id_ = 0;
};

// Built main graphs that agents of one connector and registry share, by graph id: a graph is
// built once and its nodes serve each further agent (with its own resources, and its own
// instances of the nodes whose types build per agent), until the registry is written or the
// last agent of it goes.
class SharedBuilds {
 public:
  std::optional<Graph> find(const SharedConnector& connector, std::string_view graph_id,
                            const SharedRegistry& registry, std::uint64_t registry_writes,
                            const er::ResourceSet& resources) {
    std::vector<std::weak_ptr<const Graph::Part>> parts;
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_,
                    [](const Entry& e) { return e.part.expired() || e.connector.expired(); });
      for (const Entry& e : entries_) {
        if (e.same(connector, graph_id, registry_writes) && e.registry.same_registry(registry))
          parts.push_back(e.part);
      }
    }
    // Sharing builds the per-agent nodes, which may call a host's builder: not under the lock.
    for (const auto& part : parts) {
      if (std::optional<Graph> graph = Graph::share(part, resources)) return graph;
    }
    return std::nullopt;
  }
  void remember(const SharedConnector& connector, std::string_view graph_id,
                const SharedRegistry& registry, std::uint64_t registry_writes, const Graph& graph) {
    if (!graph.alike_for_agents() || !graph.registry().same_registry(registry)) return;
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (!e.same(connector, graph_id, registry_writes)) continue;
      if (!e.part.expired() && e.registry.same_registry(registry)) return;
    }
    entries_.push_back(
        Entry{connector, std::string(graph_id), graph.shared_part(), registry_writes, registry});
  }

 private:
  struct Entry {
    std::weak_ptr<Connector> connector;
    std::string graph_id;
    std::weak_ptr<const Graph::Part> part;
    std::uint64_t registry_writes = 0;
    SharedRegistry registry;  // the part's own, which it keeps alive anyway
    bool same(const SharedConnector& other, std::string_view id, std::uint64_t writes) const {
      // Same control block: a connector made later at the same address is another one.
      if (connector.owner_before(other) || other.owner_before(connector)) return false;
      return graph_id == id && registry_writes == writes;
    }
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

SharedBuilds& shared_builds() {
  static SharedBuilds builds;
  return builds;
}

}  // namespace

class CreateAgent {
 public:
  using Output = Result<std::unique_ptr<Agent>>;

  CreateAgent(SharedConnector connector, std::int64_t id, std::optional<std::string> graph_id,
              SharedRegistry registry, std::optional<PluginLoad> plugins)
      : connector_(std::move(connector)),
        id_(id),
        graph_id_(std::move(graph_id)),
        registry_(std::move(registry)),
        plugins_(std::move(plugins)) {}

  async::Poll<Output> poll(async::Context& cx) {
    if (step_ == Step::Register) {
      if (!connector_->register_agent(id_)) {
        return Output(fail(fmt::format("agent {} already exists", id_)));  // not ours to withdraw
      }
      registration_ = Registration(connector_, id_);
      if (!graph_id_) graph_id_ = connector_->project().main_graph_id;
      make_resources();
      if (plugins_) loading_ = (*plugins_)(registry_);
      step_ = Step::Plugins;
    }
    if (step_ == Step::Plugins) {
      if (loading_ && !loading_->poll(cx)) return async::Pending;
      loading_.reset();
      Result<ProjectGraphs> graphs =
          load_project_graphs(connector_->project(), registry_, *graph_id_);
      if (!graphs) return failed(std::move(graphs.error()));
      nodes::ProjectGraphs tasks;
      for (auto& [name, graph] : graphs->task_graphs) tasks.graphs.emplace(name, std::move(graph));
      resources_.insert_typed(nodes::ProjectGraphs::kResourceKey, std::move(tasks));
      // Read after the load, which may register the project's own types and nodes.
      registry_writes_ = registry_.write_count();
      if (std::optional<Graph> shared = shared_builds().find(connector_, *graph_id_, registry_,
                                                             registry_writes_, resources_)) {
        return made(std::move(*shared));
      }
      building_ = er::build_for_agent(std::move(graphs->main_graph), registry_, resources_);
      step_ = Step::Build;
    }
    auto built = building_->poll(cx);
    if (!built) return async::Pending;
    building_.reset();
    if (!*built) {
      (void)connector_->send_debug_message(id_, graph_number(*graph_id_), built->error().message,
                                           built->error().backtrace, true);
      return failed(std::move(built->error()));
    }
    shared_builds().remember(connector_, *graph_id_, registry_, registry_writes_, **built);
    return made(std::move(**built));
  }

 private:
  enum class Step : std::uint8_t { Register, Plugins, Build };

  Output made(Graph graph) {
    Result<AgentState> state = AgentState::create(std::move(graph));
    if (!state) return failed(std::move(state.error()));
    registration_.release();  // the agent withdraws it from now on
    return Output(std::unique_ptr<Agent>(
        new Agent(connector_, id_, std::make_unique<AgentState>(std::move(*state)))));
  }

  // Releases what the creation made before the outcome is reported, so that the host may
  // retry with the same identifier at once.
  Output failed(Error error) {
    building_.reset();
    loading_.reset();
    resources_ = er::ResourceSet();
    registration_ = Registration();
    return Output(std::unexpected(std::move(error)));
  }

  void make_resources() {
    resources_.insert_typed(ConnectorResource::kResourceKey,
                            ConnectorResource{connector_, id_, *graph_id_, {}});
    resources_.insert_typed(nodes::NetworkAgentId::kResourceKey,
                            nodes::NetworkAgentId{static_cast<std::uint64_t>(id_)});
    resources_.insert_typed(nodes::NetworkMessages::kResourceKey, nodes::NetworkMessages{});
    resources_.insert_typed(TimeResource::kResourceKey, TimeResource{TimeDriver::create()});
    resources_.insert_typed(nodes::TelemetryMessages::kResourceKey, nodes::TelemetryMessages{});
    resources_.insert_typed(nodes::GraphRng::kResourceKey, nodes::GraphRng{os_random_seed()});
    auto [sender, receiver] = async::mpsc::channel<ExecutorMessage>(kExecutorChannelCapacity);
    ExecutorChannel channel;
    channel.entries.emplace(er::kMainGraphChannelKey,
                            ExecutorChannel::Entry{std::move(sender), std::move(receiver)});
    resources_.insert_typed(ExecutorChannel::kResourceKey, std::move(channel));
    ExecutorTasks tasks;
    tasks.entries.emplace(er::kMainGraphChannelKey, std::vector<AgentTaskFuture>{});
    resources_.insert_typed(ExecutorTasks::kResourceKey, std::move(tasks));
  }

  SharedConnector connector_;
  std::int64_t id_;
  std::optional<std::string> graph_id_;
  SharedRegistry registry_;
  std::optional<PluginLoad> plugins_;
  Step step_ = Step::Register;
  Registration registration_;
  er::ResourceSet resources_;
  std::uint64_t registry_writes_ = 0;
  std::optional<async::BoxFuture<async::Unit>> loading_;
  std::optional<async::BoxFuture<Result<Graph>>> building_;
};

async::BoxFuture<Result<std::unique_ptr<Agent>>> Agent::create(SharedConnector connector,
                                                               std::int64_t id,
                                                               std::optional<std::string> graph_id,
                                                               SharedRegistry registry,
                                                               std::optional<PluginLoad> plugins) {
  return CreateAgent(std::move(connector), id, std::move(graph_id), std::move(registry),
                     std::move(plugins));
}

}  // namespace exec_graph_connector
