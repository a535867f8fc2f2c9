#include "vastrel_engine/engine/runtime.hpp"

#include "completion_callbacks.hpp"

namespace vastrel_engine {

std::uint64_t duration_to_micros(std::chrono::nanoseconds duration) {
  if (duration.count() < 0) fatal("negative duration handed to the engine");
  return static_cast<std::uint64_t>(duration.count()) / 1000;
}

AsyncRuntime AsyncRuntime::create() {
  VSR_AsyncRuntime* handle = VSR_AsyncRuntime_new();
  if (handle == nullptr) fatal("the engine made no runtime");
  return AsyncRuntime(handle);
}

Completion<Connector> Connector::init(const AsyncRuntime& runtime, std::string_view project) {
  auto [sender, completion] = make_completion<Connector>("connector init cancelled");
  auto text = checked_text(project);
  if (!text) {
    sender.send(std::unexpected(std::move(text.error())));
    return std::move(completion);
  }
  auto* slot = new detail::CompletionSlot<Connector>{std::move(sender)};
  VSR_Connector_init(runtime.raw(), text->c_str(), detail::complete_with_handle<Connector>, slot);
  return std::move(completion);
}

Connector Connector::adopt(VSR_Connector* handle) {
  if (handle == nullptr) fatal("connector handle is null");
  return Connector(handle);
}

EngineResult<ConnectorState> Connector::state() const {
  switch (VSR_Connector_state(raw())) {
    case 0:
      return ConnectorState::Disconnected;
    case 1:
      return ConnectorState::Connecting;
    case 2:
      return ConnectorState::Connected;
    case 3:
      return std::unexpected(last_engine_error());
    default:
      fatal("unknown connector state");
  }
}

void Connector::disconnect() const { VSR_Connector_disconnect(raw()); }
void Connector::reconnect() const { VSR_Connector_reconnect(raw()); }

Registry Graph::registry() const { return Registry::adopt(VSR_Graph_get_registry(graph_)); }

ResourceSet GraphState::resource_set() const {
  return ResourceSet::adopt(VSR_GraphState_get_resource_set(state_));
}

Completion<Agent> Agent::init(const AgentRequest& request) {
  auto [sender, completion] = make_completion<Agent>("agent init cancelled");
  std::optional<std::string> graph;
  if (request.graph) {
    auto text = checked_text(*request.graph);
    if (!text) {
      sender.send(std::unexpected(std::move(text.error())));
      return std::move(completion);
    }
    graph = *std::move(text);
  }
  auto* slot = new detail::CompletionSlot<Agent>{std::move(sender)};
#if VASTREL_ENGINE_HAS_PLUGIN_REGISTRY
  VSR_PluginRegistry* const* plugins = request.plugins ? request.plugins->raw() : nullptr;
#else
  VSR_PluginRegistry* const* plugins = nullptr;
#endif
  VSR_Agent_init(request.connector.raw(), request.id, graph ? graph->c_str() : nullptr,
                 request.registry.raw(), plugins, detail::complete_with_handle<Agent>, slot);
  return std::move(completion);
}

Agent Agent::adopt(VSR_Agent* handle) {
  if (handle == nullptr) fatal("agent handle is null");
  return Agent(handle);
}

Graph Agent::graph() const {
  const VSR_Graph* graph = VSR_Agent_get_graph(raw());
  if (graph == nullptr) fatal("agent without graph");
  return Graph(graph);
}

GraphState Agent::graph_state() const {
  VSR_GraphState* state = VSR_Agent_get_graph_state(raw());
  if (state == nullptr) fatal("agent without graph state");
  return GraphState(state);
}

EngineResult<void> Agent::execute_tick(std::chrono::nanoseconds elapsed,
                                       std::chrono::nanoseconds delta) const {
  const std::uint64_t elapsed_micros = duration_to_micros(elapsed);
  const std::uint64_t delta_micros = duration_to_micros(delta);
  if (!VSR_Agent_execute_tick(raw(), elapsed_micros, delta_micros)) {
    return std::unexpected(last_engine_error());
  }
  return {};
}

void Agent::prefetch_tick() const { VSR_Agent_prefetch_tick(raw()); }

void Agent::prefetch_record() const { VSR_Agent_prefetch_record(raw()); }

EngineResult<void> Agent::send_telemetry(std::chrono::nanoseconds timestamp, FfiDataType type,
                                         Data value) const {
  if (!VSR_Agent_send_telemetry(raw(), duration_to_micros(timestamp), type, value.release())) {
    return std::unexpected(last_engine_error());
  }
  return {};
}

EngineResult<void> Agent::send_error(std::chrono::nanoseconds timestamp,
                                     const EngineError& error) const {
  const std::uint64_t micros = duration_to_micros(timestamp);
  if (const VSR_Error* handle = error.handle()) {
    if (!VSR_Agent_send_error(raw(), micros, handle)) {
      return std::unexpected(last_engine_error());
    }
    return {};
  }
  auto text = checked_text(error.display());
  if (!text) return std::unexpected(std::move(text.error()));
  VSR_Error* made = VSR_Error_create(text->c_str());
  const bool sent = VSR_Agent_send_error(raw(), micros, made);
  VSR_Error_free(made);
  if (!sent) return std::unexpected(last_engine_error());
  return {};
}

namespace {

bool command_trampoline(const VSR_DataRef* payload, void* record) {
  return guard_callback(false, [&] {
    const DataRef value = payload ? DataRef(*payload) : DataRef();
    if (!value.has_value()) {
      set_engine_error("invalid data");
      return false;
    }
    auto handled = (*static_cast<CommandHandler*>(record))(value);
    if (!handled) {
      set_engine_error(handled.error().display());
      return false;
    }
    return true;
  });
}

void command_release(void* record) { delete static_cast<CommandHandler*>(record); }

}  // namespace

namespace {
// The descriptor decodes (bits 36-63 zero, a known kind and container, a data index);
// the engine refuses others before it takes the handler over.
bool decodes(FfiDataType type) {
  const auto kind = (type >> 34) & 3;
  const auto container = (type >> 32) & 3;
  if ((type >> 36) != 0 || kind > 2 || container > 2) return false;
  if (kind == 0) return (type & 0xFFFFFFFFu) != 0;
  if (kind == 1) return (type & 0x3FFFFFFFFull) == 0;
  return true;
}
}  // namespace

EngineResult<void> Agent::register_command(std::string_view name, FfiDataType payload_type,
                                           CommandHandler handler) const {
  auto text = checked_text(name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!decodes(payload_type)) {
    return std::unexpected(EngineError::from_message("invalid payload data type"));
  }
  // From the call on the engine owns the record and releases it exactly once.
  auto* record = new CommandHandler(std::move(handler));
  if (!VSR_Agent_register_command(raw(), text->c_str(), payload_type, command_trampoline, record,
                                  command_release)) {
    return std::unexpected(last_engine_error());
  }
  return {};
}

EngineResult<void> Agent::set_log_name(const std::string& name) const {
  if (!VSR_Agent_set_log_name(raw(), name.c_str())) return std::unexpected(last_engine_error());
  return {};
}

EngineResult<void> Agent::register_telemetry(std::string_view type_name) const {
  const Registry registry = graph().registry();
  const auto type = registry.type_id(type_name);
  if (!type) return std::unexpected(EngineError::from_message("type not registered"));
  if (!VSR_Agent_register_telemetry(raw(), *type)) return std::unexpected(last_engine_error());
  return {};
}

}  // namespace vastrel_engine
