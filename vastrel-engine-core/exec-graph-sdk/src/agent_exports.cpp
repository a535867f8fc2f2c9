// Runtime, connector, agent, host task, event channel and waker exports.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "agent_handles.hpp"
#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/agent_task.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/ffi_error.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "ffi.hpp"

namespace ve = vastrel_engine;
namespace ec = exec_graph_connector;
namespace er = exec_graph_runner;
namespace async = exec_graph_runner::async;
using exec_graph_toolbox::Error;

// The agent's graph and state are handed out as the graph exports' records, which hold
// exactly one engine object each.
struct VSR_Graph {
  er::Graph graph;
};
struct VSR_GraphState {
  er::GraphState state;
};

namespace vastrel_engine {
namespace {

using ConnectorHandle = Counted<ec::SharedConnector>;

// The runtime layer's own text for the same refusal.
constexpr const char* kBlockOnRuntimeThread = "cannot block on a future from a runtime thread";

VSR_Connector* new_connector_handle(ec::SharedConnector connector) {
  return reinterpret_cast<VSR_Connector*>(new ConnectorHandle(std::move(connector)));
}
ConnectorHandle* connector_handle(VSR_Connector* handle) {
  return reinterpret_cast<ConnectorHandle*>(handle);
}
const ec::SharedConnector* connector_in(VSR_Connector* const* address) {
  if (address == nullptr || *address == nullptr) return nullptr;
  return &connector_handle(*address)->value;
}
EventChannelHandle* channel_handle(VSR_EventChannel* handle) {
  return reinterpret_cast<EventChannelHandle*>(handle);
}

// The error an asynchronous call reports: the display text of the work's error, except
// when the runtime dropped part of the work on shutting down, which is reported as the drop
// of the whole call is.
Error completion_error(const Error& error) {
  if (error.message == ec::kCancelled && error.backtrace.empty()) return Error(ec::kCancelled);
  return ec::flatten_error(error);
}

// The completion of one asynchronous call: called exactly once, with the result, with the
// null result and the error in the completing thread's slot, or, when the work is dropped
// unfinished, with the null result and "CANCELLED".
template <class Handle>
class Completion {
 public:
  using Callback = void (*)(Handle*, void*);
  using Release = void (*)(Handle*);
  Completion(Callback callback, void* user_data, Release release)
      : callback_(callback), user_data_(user_data), release_(release) {}
  Completion(Completion&& other) noexcept
      : callback_(other.callback_),
        user_data_(other.user_data_),
        release_(other.release_),
        pending_(std::exchange(other.pending_, false)) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (pending_) call_err(Error(ec::kCancelled));
  }

  void call_ok(Handle* result) {
    pending_ = false;
    if (callback_ == nullptr) {
      release_(result);
      return;
    }
    callback_(result, user_data_);
  }
  void call_err(Error error) {
    pending_ = false;
    ec::set_last_error(std::move(error));
    if (callback_ != nullptr) callback_(nullptr, user_data_);
  }

 private:
  Callback callback_;
  void* user_data_;
  Release release_;
  bool pending_ = true;
};

// Runs the work, then reports through the completion. The work is released before the
// host hears of the outcome.
template <class Work, class Handle, class MakeHandle>
class CompletionTask {
 public:
  using Output = async::Unit;
  CompletionTask(Work work, Completion<Handle> completion, MakeHandle make)
      : work_(std::move(work)), completion_(std::move(completion)), make_(std::move(make)) {}

  async::Poll<async::Unit> poll(async::Context& cx) {
    auto out = work_->poll(cx);
    if (!out) return async::Pending;
    work_.reset();
    if (*out) {
      completion_.call_ok(make_(std::move(**out)));
    } else {
      completion_.call_err(completion_error(out->error()));
    }
    return async::Unit{};
  }

 private:
  std::optional<Work> work_;
  Completion<Handle> completion_;
  MakeHandle make_;
};

template <class Work, class Handle, class MakeHandle>
CompletionTask<Work, Handle, MakeHandle> completion_task(Work work, Completion<Handle> completion,
                                                         MakeHandle make) {
  return CompletionTask<Work, Handle, MakeHandle>(std::move(work), std::move(completion),
                                                  std::move(make));
}

void release_connector(VSR_Connector* connector) { counted_free(connector_handle(connector)); }
// A handle is the agent itself: a tick reaches the agent with no record in between.
ec::Agent* agent_of(VSR_Agent* handle) { return reinterpret_cast<ec::Agent*>(handle); }
void release_agent(VSR_Agent* agent) { delete agent_of(agent); }

VSR_Connector* make_connector(ec::SharedConnector connector) {
  return new_connector_handle(std::move(connector));
}
VSR_Agent* make_agent(std::unique_ptr<ec::Agent> agent) {
  return reinterpret_cast<VSR_Agent*>(agent.release());
}

std::optional<ec::PluginLoad> plugin_load(VSR_PluginRegistry* const* plugins) {
  return plugin_registry_load(plugins);
}

// The agent behind a handle, its filed state, or the slot's error.
ec::AgentState* agent_state(VSR_Agent* agent) {
  if (agent == nullptr) {
    set_null_pointer_error();
    return nullptr;
  }
  auto state = agent_of(agent)->state();
  if (!state) {
    set_last_error(std::move(state.error()));
    return nullptr;
  }
  return *state;
}

bool report(Result<void> result) {
  if (result) return true;
  set_last_error(std::move(result.error()));
  return false;
}

class HostCommand final : public ec::CommandHandler {
 public:
  HostCommand(VSR_CommandFn callback, void* user_data, VSR_FreeFn free_fn)
      : callback_(callback), user_data_(user_data), free_(free_fn) {}
  ~HostCommand() override {
    if (free_ != nullptr) free_(user_data_);
  }
  Result<void> call(const er::Data& payload) override {
    VSR_DataRef ref = ref_out(payload.ref());
    if (callback_ != nullptr && callback_(&ref, user_data_)) return {};
    return std::unexpected(ec::take_last_error_or_none());
  }

 private:
  VSR_CommandFn callback_;
  void* user_data_;
  VSR_FreeFn free_;
};

uint8_t send_message(VSR_EventChannel* channel, ec::ExecutorMessage message) {
  if (channel == nullptr) {
    set_null_pointer_error();
    return VSR_EVENT_FAILED;
  }
  auto sent = channel_handle(channel)->value.try_send(std::move(message));
  if (sent) return VSR_EVENT_SENT;
  return sent.error().kind == async::mpsc::TrySendErrorKind::Full ? VSR_EVENT_FULL
                                                                  : VSR_EVENT_CLOSED;
}

const async::RawWakerVTable* waker_table(const VSR_Waker* waker) {
  return static_cast<const async::RawWakerVTable*>(waker->vtable);
}

}  // namespace
}  // namespace vastrel_engine

extern "C" {

// ---- runtime ----

VSR_API VSR_AsyncRuntime* VSR_AsyncRuntime_new(void) {
  return ve::guarded([] { return new VSR_AsyncRuntime{async::Runtime::multi_thread()}; });
}

VSR_API void VSR_AsyncRuntime_free(VSR_AsyncRuntime* runtime) {
  ve::guarded([&] { delete runtime; });
}

// ---- connector ----

VSR_API void VSR_Connector_init(const VSR_AsyncRuntime* runtime, const char* project,
                                VSR_ConnectorCallback callback, void* user_data) {
  ve::guarded([&] {
    ve::Completion<VSR_Connector> completion(callback, user_data, ve::release_connector);
    if (runtime == nullptr) {
      completion.call_err(ve::Error(ve::kNullPointer));
      return;
    }
    async::Handle handle = runtime->runtime.handle();
    handle.spawn(ve::completion_task(ec::connect(ve::text_in(project), handle),
                                     std::move(completion), ve::make_connector));
  });
}

VSR_API VSR_Connector* VSR_Connector_init_sync(const VSR_AsyncRuntime* runtime,
                                               const char* project) {
  return ve::guarded([&]() -> VSR_Connector* {
    if (runtime == nullptr) {
      ve::set_null_pointer_error();
      return nullptr;
    }
    async::Handle handle = runtime->runtime.handle();
    auto outcome = runtime->runtime.block_on(ec::connect(ve::text_in(project), handle));
    if (!outcome) {
      ve::set_last_error(std::move(outcome.error()));
      return nullptr;
    }
    if (!*outcome) {
      ve::set_last_error(ve::completion_error(outcome->error()));
      return nullptr;
    }
    return ve::make_connector(std::move(**outcome));
  });
}

VSR_API void VSR_Connector_disconnect(VSR_Connector* const* connector) {
  ve::guarded([&] {
    if (const auto* shared = ve::connector_in(connector)) (*shared)->disconnect();
  });
}

VSR_API void VSR_Connector_reconnect(VSR_Connector* const* connector) {
  ve::guarded([&] {
    if (const auto* shared = ve::connector_in(connector)) (*shared)->reconnect();
  });
}

VSR_API VSR_Connector* VSR_Connector_clone(VSR_Connector* const* connector) {
  return ve::guarded([&]() -> VSR_Connector* {
    if (connector == nullptr) return nullptr;
    return reinterpret_cast<VSR_Connector*>(ve::counted_clone(ve::connector_handle(*connector)));
  });
}

VSR_API void VSR_Connector_free(VSR_Connector* connector) {
  ve::guarded([&] { ve::counted_free(ve::connector_handle(connector)); });
}

VSR_API uint8_t VSR_Connector_state(VSR_Connector* const*) { return 0; }

VSR_API bool VSR_Connector_on_state_change(VSR_Connector* const*, VSR_ConnectorStateCallback,
                                           void*) {
  return true;
}

VSR_API void VSR_Connector_enable_network_via_hub(VSR_Connector* const*) {}

// ---- agents ----

VSR_API void VSR_Agent_init(VSR_Connector* const* connector, uint64_t agent_id, const char* graph,
                            VSR_Registry* const* registry, VSR_PluginRegistry* const* plugins,
                            VSR_AgentCallback callback, void* user_data) {
  ve::guarded([&] {
    ve::Completion<VSR_Agent> completion(callback, user_data, ve::release_agent);
    const ec::SharedConnector* shared = ve::connector_in(connector);
    const er::SharedRegistry* types = ve::registry_in(registry);
    if (shared == nullptr || types == nullptr) {
      completion.call_err(ve::Error(ve::kNullPointer));
      return;
    }
    auto work = ec::Agent::create(*shared, static_cast<std::int64_t>(agent_id),
                                  ve::optional_text_in(graph), *types, ve::plugin_load(plugins));
    (*shared)->runtime_handle().spawn(
        ve::completion_task(std::move(work), std::move(completion), ve::make_agent));
  });
}

VSR_API VSR_Agent* VSR_Agent_init_sync(VSR_Connector* const* connector, uint64_t agent_id,
                                       const char* graph, VSR_Registry* const* registry,
                                       VSR_PluginRegistry* const* plugins) {
  return ve::guarded([&]() -> VSR_Agent* {
    const ec::SharedConnector* shared = ve::connector_in(connector);
    const er::SharedRegistry* types = ve::registry_in(registry);
    if (shared == nullptr || types == nullptr) {
      ve::set_null_pointer_error();
      return nullptr;
    }
    // A thread that drives a runtime would wait on itself.
    if (async::Handle::try_current()) {
      ve::set_last_error(ve::Error(ve::kBlockOnRuntimeThread));
      return nullptr;
    }
    // The creation runs on the connector's runtime; this thread waits on a runtime of its own.
    auto join = (*shared)->runtime_handle().spawn(
        ec::Agent::create(*shared, static_cast<std::int64_t>(agent_id), ve::optional_text_in(graph),
                          *types, ve::plugin_load(plugins)));
    async::Runtime waiter = async::Runtime::current_thread();
    auto outcome = waiter.block_on(std::move(join));
    if (!outcome) {
      ve::set_last_error(std::move(outcome.error()));
      return nullptr;
    }
    if (!*outcome) {
      ve::set_last_error(ve::Error(ec::kCancelled));
      return nullptr;
    }
    if (!**outcome) {
      ve::set_last_error(ve::completion_error((*outcome)->error()));
      return nullptr;
    }
    return ve::make_agent(std::move(***outcome));
  });
}

VSR_API bool VSR_Agent_execute_tick(VSR_Agent* agent, uint64_t elapsed_us, uint64_t delta_us) {
  return ve::guarded([&] {
    if (agent == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    auto outcome = ve::agent_of(agent)->execute_tick(ec::duration_from_micros(elapsed_us),
                                              ec::duration_from_micros(delta_us));
    if (!outcome) {
      ve::set_last_error(std::move(outcome.error()));
      return false;
    }
    return true;  // a halted agent counts as success
  });
}

VSR_API void VSR_Agent_prefetch_tick(const VSR_Agent* agent) {
  if (agent != nullptr) reinterpret_cast<const ec::Agent*>(agent)->prefetch_tick();
}

VSR_API void VSR_Agent_prefetch_record(const VSR_Agent* agent) {
  if (agent != nullptr) reinterpret_cast<const ec::Agent*>(agent)->prefetch_record();
}

VSR_API bool VSR_Agent_execute_forever(VSR_Agent* agent, uint64_t step_us) {
  return ve::guarded([&] {
    if (agent == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    // A zero step would re-arm the time driver without end; a step past 2^63 is a negative
    // count from a signed host.
    if (step_us == 0 || step_us > static_cast<uint64_t>(INT64_MAX)) {
      ve::set_last_error(ve::Error(fmt::format(
          "step must be a positive number of microseconds, got {}", static_cast<int64_t>(step_us))));
      return false;
    }
    auto outcome = ec::execute_forever(*ve::agent_of(agent), ec::duration_from_micros(step_us));
    if (!outcome) {
      ve::set_last_error(std::move(outcome.error()));
      return false;
    }
    return *outcome;
  });
}

VSR_API bool VSR_Agent_send_debug(VSR_Agent* agent, uint64_t timestamp_us, const char* message) {
  return ve::guarded([&] {
    if (message == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    ec::AgentState* state = ve::agent_state(agent);
    if (state == nullptr) return false;
    return ve::report(
        ec::send_debug_message(*state, timestamp_us, ve::text_in(message), std::nullopt));
  });
}

VSR_API bool VSR_Agent_send_error(VSR_Agent* agent, uint64_t timestamp_us, const VSR_Error* error) {
  return ve::guarded([&] {
    if (error == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    ec::AgentState* state = ve::agent_state(agent);
    if (state == nullptr) return false;
    return ve::report(ec::send_error_message(*state, timestamp_us, error->error));
  });
}

VSR_API bool VSR_Agent_set_log_name(VSR_Agent* agent, const char* name) {
  return ve::guarded([&] {
    if (agent == nullptr || name == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    return ve::report(ve::agent_of(agent)->set_log_name(ve::text_in(name)));
  });
}

VSR_API bool VSR_Agent_register_command(VSR_Agent* agent, const char* name,
                                        VSR_FfiDataType payload_type, VSR_CommandFn callback,
                                        void* user_data, VSR_FreeFn free_fn) {
  return ve::guarded([&] {
    std::optional<ve::PinDataType> type = ve::decode_data_type(payload_type);
    if (agent == nullptr || name == nullptr || !type) {
      ve::set_null_pointer_error();
      return false;
    }
    ec::AgentState* state = ve::agent_state(agent);
    if (state == nullptr) return false;
    auto handler = std::make_unique<ve::HostCommand>(callback, user_data, free_fn);
    return ve::report(ve::agent_of(agent)->connector()->backend().register_command(
        ve::agent_of(agent)->id(), ve::text_in(name), state->graph->registry(), *type,
        std::move(handler)));
  });
}

VSR_API bool VSR_Agent_register_telemetry(VSR_Agent* agent, VSR_FfiDataType type) {
  return ve::guarded([&] {
    std::optional<ve::PinDataType> decoded = ve::decode_data_type(type);
    if (agent == nullptr || !decoded) {
      ve::set_null_pointer_error();
      return false;
    }
    return ve::report(ve::agent_of(agent)->register_telemetry(*decoded));
  });
}

VSR_API bool VSR_Agent_send_telemetry(VSR_Agent* agent, uint64_t timestamp_us, VSR_FfiDataType type,
                                      VSR_Data value) {
  return ve::guarded([&] {
    er::Data owned = ve::data_in(value);
    std::optional<ve::PinDataType> decoded = ve::decode_data_type(type);
    if (agent == nullptr || !decoded) {
      ve::set_null_pointer_error();
      return false;
    }
    return ve::report(ve::agent_of(agent)->send_telemetry(timestamp_us, *decoded, owned));
  });
}

VSR_API const VSR_Graph* VSR_Agent_get_graph(VSR_Agent* agent) {
  return ve::guarded([&]() -> const VSR_Graph* {
    if (agent == nullptr) return nullptr;
    ec::AgentState* state = ve::agent_state(agent);
    if (state == nullptr) return nullptr;
    return reinterpret_cast<const VSR_Graph*>(state->graph.get());
  });
}

VSR_API VSR_GraphState* VSR_Agent_get_graph_state(VSR_Agent* agent) {
  return ve::guarded([&]() -> VSR_GraphState* {
    if (agent == nullptr) return nullptr;
    ec::AgentState* state = ve::agent_state(agent);
    if (state == nullptr) return nullptr;
    return reinterpret_cast<VSR_GraphState*>(state->state.get());
  });
}

VSR_API VSR_EventChannel* VSR_Agent_get_event_channel(VSR_Agent* agent) {
  return ve::guarded([&]() -> VSR_EventChannel* {
    if (agent == nullptr) {
      ve::set_null_pointer_error();
      return nullptr;
    }
    auto sender = ve::agent_of(agent)->event_channel();
    if (!sender) {
      ve::set_last_error(std::move(sender.error()));
      return nullptr;
    }
    return ve::new_event_channel(std::move(*sender));
  });
}

VSR_API bool VSR_Agent_add_task(VSR_Agent* agent, VSR_AgentTask* task) {
  return ve::guarded([&] {
    if (agent == nullptr || task == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    return ve::report(ve::agent_of(agent)->add_task(ve::take_task(task)));
  });
}

VSR_API void VSR_Agent_free(VSR_Agent* agent) {
  ve::guarded([&] { delete ve::agent_of(agent); });
}

// ---- host tasks ----

VSR_API VSR_AgentTask* VSR_AgentTask_new(VSR_AgentTaskPollFn poll, void* user_data,
                                         VSR_FreeFn free_fn) {
  return ve::guarded([&] { return new VSR_AgentTask{poll, user_data, free_fn}; });
}

// ---- event channels ----

VSR_API uint8_t VSR_EventChannel_send(VSR_EventChannel* channel, uint64_t node, uint32_t count,
                                      VSR_Data* values) {
  return ve::guarded([&]() -> uint8_t {
    if (count != 0 && values == nullptr) {
      ve::set_null_pointer_error();
      return VSR_EVENT_FAILED;
    }
    std::vector<er::Data> taken;
    taken.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (values[i].type_table == nullptr) {
        ve::set_null_pointer_error();  // the values taken so far go with `taken`
        return VSR_EVENT_FAILED;
      }
      taken.push_back(ve::data_in(std::exchange(values[i], VSR_Data{nullptr, nullptr})));
    }
    if (node == 0) {
      ve::set_last_error(ve::Error("invalid entry node id"));
      return VSR_EVENT_FAILED;
    }
    ec::ExecutorMessage message{
        ec::ExecutorMessage::Kind::Run, ec::entry_node_key(node), std::move(taken), {}};
    return ve::send_message(channel, std::move(message));
  });
}

VSR_API uint8_t VSR_EventChannel_send_error(VSR_EventChannel* channel, uint64_t node,
                                            const char* text) {
  return ve::guarded([&]() -> uint8_t {
    std::string copied = ve::text_in(text);
    if (node == 0) {
      ve::set_last_error(ve::Error("invalid entry node id"));
      return VSR_EVENT_FAILED;
    }
    ec::ExecutorMessage message{
        ec::ExecutorMessage::Kind::Fail, ec::entry_node_key(node), {}, std::move(copied)};
    return ve::send_message(channel, std::move(message));
  });
}

VSR_API VSR_EventChannel* VSR_EventChannel_clone(VSR_EventChannel* channel) {
  return ve::guarded([&] {
    return reinterpret_cast<VSR_EventChannel*>(ve::counted_clone(ve::channel_handle(channel)));
  });
}

VSR_API void VSR_EventChannel_free(VSR_EventChannel* channel) {
  ve::guarded([&] { ve::counted_free(ve::channel_handle(channel)); });
}

// ---- wakers ----

VSR_API void VSR_Waker_wake_by_ref(const VSR_Waker* waker) {
  ve::waker_table(waker)->wake_by_ref(waker->data);
}

VSR_API VSR_Waker VSR_Waker_clone(const VSR_Waker* waker) {
  async::RawWaker raw = ve::waker_table(waker)->clone(waker->data);
  return VSR_Waker{raw.data, raw.vtable};
}

VSR_API void VSR_Waker_free(VSR_Waker waker) { ve::waker_table(&waker)->drop(waker.data); }

}  // extern "C"
