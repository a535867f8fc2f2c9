// Runtime, connector, agent, host task, event channel and waker exports.
#include "ffi.hpp"

namespace ve = vastrel_engine;
using exec_graph_toolbox::Error;

namespace {
constexpr const char* kNotImplemented = "not implemented";
void not_implemented() { ve::set_last_error(Error(kNotImplemented)); }
}  // namespace

extern "C" {

VSR_API VSR_AsyncRuntime* VSR_AsyncRuntime_new(void) {
  ve::fatal(kNotImplemented);
}
VSR_API void VSR_AsyncRuntime_free(VSR_AsyncRuntime*) {}

VSR_API void VSR_Connector_init(const VSR_AsyncRuntime*, const char*, VSR_ConnectorCallback callback,
                                void* user_data) {
  not_implemented();
  if (callback != nullptr) callback(nullptr, user_data);
}
VSR_API VSR_Connector* VSR_Connector_init_sync(const VSR_AsyncRuntime*, const char*) {
  not_implemented();
  return nullptr;
}
VSR_API void VSR_Connector_disconnect(VSR_Connector* const*) {}
VSR_API void VSR_Connector_reconnect(VSR_Connector* const*) {}
VSR_API VSR_Connector* VSR_Connector_clone(VSR_Connector* const*) { return nullptr; }
VSR_API void VSR_Connector_free(VSR_Connector*) {}
VSR_API uint8_t VSR_Connector_state(VSR_Connector* const*) { return 0; }
VSR_API bool VSR_Connector_on_state_change(VSR_Connector* const*, VSR_ConnectorStateCallback,
                                           void*) {
  return true;
}
VSR_API void VSR_Connector_enable_network_via_hub(VSR_Connector* const*) {}

VSR_API void VSR_Agent_init(VSR_Connector* const*, uint64_t, const char*, VSR_Registry* const*,
                            VSR_PluginRegistry* const*, VSR_AgentCallback callback,
                            void* user_data) {
  not_implemented();
  if (callback != nullptr) callback(nullptr, user_data);
}
VSR_API VSR_Agent* VSR_Agent_init_sync(VSR_Connector* const*, uint64_t, const char*,
                                       VSR_Registry* const*, VSR_PluginRegistry* const*) {
  not_implemented();
  return nullptr;
}
VSR_API bool VSR_Agent_execute_tick(VSR_Agent*, uint64_t, uint64_t) {
  not_implemented();
  return false;
}
VSR_API bool VSR_Agent_execute_forever(VSR_Agent*, uint64_t) {
  not_implemented();
  return false;
}
VSR_API bool VSR_Agent_send_debug(VSR_Agent*, uint64_t, const char*) {
  not_implemented();
  return false;
}
VSR_API bool VSR_Agent_send_error(VSR_Agent*, uint64_t, const VSR_Error*) {
  not_implemented();
  return false;
}
VSR_API bool VSR_Agent_register_command(VSR_Agent*, const char*, VSR_FfiDataType, VSR_CommandFn,
                                        void*, VSR_FreeFn) {
  not_implemented();
  return false;
}
VSR_API bool VSR_Agent_register_telemetry(VSR_Agent*, VSR_FfiDataType) {
  not_implemented();
  return false;
}
VSR_API bool VSR_Agent_send_telemetry(VSR_Agent*, uint64_t, VSR_FfiDataType, VSR_Data value) {
  VSR_Data_free(value);
  not_implemented();
  return false;
}
VSR_API const VSR_Graph* VSR_Agent_get_graph(VSR_Agent*) { return nullptr; }
VSR_API VSR_GraphState* VSR_Agent_get_graph_state(VSR_Agent*) { return nullptr; }
VSR_API VSR_EventChannel* VSR_Agent_get_event_channel(VSR_Agent*) {
  not_implemented();
  return nullptr;
}
VSR_API bool VSR_Agent_add_task(VSR_Agent*, VSR_AgentTask*) {
  not_implemented();
  return false;
}
VSR_API void VSR_Agent_free(VSR_Agent*) {}

VSR_API VSR_AgentTask* VSR_AgentTask_new(VSR_AgentTaskPollFn, void*, VSR_FreeFn) {
  ve::fatal(kNotImplemented);
}
VSR_API uint8_t VSR_EventChannel_send(VSR_EventChannel*, uint64_t, uint32_t, VSR_Data*) {
  not_implemented();
  return 0;
}
VSR_API uint8_t VSR_EventChannel_send_error(VSR_EventChannel*, uint64_t, const char*) {
  not_implemented();
  return 0;
}
VSR_API VSR_EventChannel* VSR_EventChannel_clone(VSR_EventChannel*) { return nullptr; }
VSR_API void VSR_EventChannel_free(VSR_EventChannel*) {}
VSR_API void VSR_Waker_wake_by_ref(const VSR_Waker*) {}
VSR_API VSR_Waker VSR_Waker_clone(const VSR_Waker*) { return VSR_Waker{nullptr, nullptr}; }
VSR_API void VSR_Waker_free(VSR_Waker) {}

VSR_API VSR_EventChannel* VSR_BuildContext_get_event_channel(const VSR_BuildContext*) {
  not_implemented();
  return nullptr;
}
VSR_API bool VSR_BuildContext_add_task(VSR_BuildContext*, VSR_AgentTask*) {
  not_implemented();
  return false;
}

}  // extern "C"
