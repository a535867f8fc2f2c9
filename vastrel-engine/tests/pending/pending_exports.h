/* Declarations of C interface families that this engine build does not export yet, as the
 * binding expects them. Used only to compile-check the binding's wrappers of those
 * families; never linked. Each section is left out once the engine's header has it. */
#ifndef VASTREL_ENGINE_PENDING_EXPORTS_H
#define VASTREL_ENGINE_PENDING_EXPORTS_H

#include "vastrel_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

#if PENDING_AGENTS || PENDING_PLUGIN_REGISTRY
typedef struct VSR_AsyncRuntime VSR_AsyncRuntime;
typedef struct VSR_PluginRegistry VSR_PluginRegistry;
#endif

#if PENDING_AGENTS
typedef struct VSR_Connector VSR_Connector;
typedef struct VSR_Agent VSR_Agent;
VSR_AsyncRuntime* VSR_AsyncRuntime_new(void);
void VSR_AsyncRuntime_free(VSR_AsyncRuntime* runtime);
typedef void (*VSR_ConnectorCallback)(VSR_Connector* connector, void* user_data);
void VSR_Connector_init(const VSR_AsyncRuntime* runtime, const char* project,
                        VSR_ConnectorCallback callback, void* user_data);
void VSR_Connector_disconnect(VSR_Connector* const* connector);
void VSR_Connector_reconnect(VSR_Connector* const* connector);
VSR_Connector* VSR_Connector_clone(VSR_Connector* const* connector);
void VSR_Connector_free(VSR_Connector* connector);
uint8_t VSR_Connector_state(VSR_Connector* const* connector);
typedef void (*VSR_AgentCallback)(VSR_Agent* agent, void* user_data);
void VSR_Agent_init(VSR_Connector* const* connector, uint64_t id, const char* graph,
                    VSR_Registry* const* registry, VSR_PluginRegistry* const* plugins,
                    VSR_AgentCallback callback, void* user_data);
bool VSR_Agent_execute_tick(VSR_Agent* agent, uint64_t elapsed, uint64_t delta);
bool VSR_Agent_send_error(VSR_Agent* agent, uint64_t timestamp, const VSR_Error* error);
typedef bool (*VSR_CommandFn)(const VSR_DataRef* payload, void* user_data);
bool VSR_Agent_register_command(VSR_Agent* agent, const char* name, VSR_FfiDataType payload,
                                VSR_CommandFn callback, void* user_data, VSR_FreeFn free_fn);
bool VSR_Agent_register_telemetry(VSR_Agent* agent, VSR_FfiDataType type);
bool VSR_Agent_send_telemetry(VSR_Agent* agent, uint64_t timestamp, VSR_FfiDataType type,
                              VSR_Data value);
const VSR_Graph* VSR_Agent_get_graph(VSR_Agent* agent);
VSR_GraphState* VSR_Agent_get_graph_state(VSR_Agent* agent);
void VSR_Agent_free(VSR_Agent* agent);
#endif

#if PENDING_PLUGIN_REGISTRY
VSR_PluginRegistry* VSR_PluginRegistry_new(void);
void VSR_PluginRegistry_add_dylib(VSR_PluginRegistry* const* plugins, const char* path);
void VSR_PluginRegistry_add_http(VSR_PluginRegistry* const* plugins, const char* url);
typedef void (*VSR_LoadCallback)(bool loaded, void* user_data);
void VSR_PluginRegistry_load_all(VSR_PluginRegistry* const* plugins,
                                 VSR_Registry* const* registry, VSR_AsyncRuntime* runtime,
                                 VSR_LoadCallback callback, void* user_data);
bool VSR_PluginRegistry_load_all_sync(VSR_PluginRegistry* const* plugins,
                                      VSR_Registry* const* registry);
VSR_PluginRegistry* VSR_PluginRegistry_clone(VSR_PluginRegistry* const* plugins);
void VSR_PluginRegistry_free(VSR_PluginRegistry* plugins);
#endif

#if PENDING_EVENT_EMITTERS
typedef struct VSR_AgentTask VSR_AgentTask;
typedef struct VSR_EventChannel VSR_EventChannel;
typedef struct VSR_Waker {
  const void* data;
  const void* vtable;
} VSR_Waker;
typedef uint8_t (*VSR_AgentTaskPollFn)(void* user_data, VSR_Waker* waker);
enum { VSR_EVENT_FAILED = 0, VSR_EVENT_SENT = 1, VSR_EVENT_CLOSED = 2, VSR_EVENT_FULL = 3 };
VSR_AgentTask* VSR_AgentTask_new(VSR_AgentTaskPollFn poll, void* user_data, VSR_FreeFn free_fn);
uint8_t VSR_EventChannel_send(VSR_EventChannel* channel, uint64_t entry, uint32_t count,
                              VSR_Data* values);
void VSR_EventChannel_free(VSR_EventChannel* channel);
void VSR_Waker_wake_by_ref(const VSR_Waker* waker);
VSR_Waker VSR_Waker_clone(const VSR_Waker* waker);
void VSR_Waker_free(VSR_Waker waker);
VSR_EventChannel* VSR_BuildContext_get_event_channel(const VSR_BuildContext* context);
bool VSR_BuildContext_add_task(VSR_BuildContext* context, VSR_AgentTask* task);
#endif

#ifdef __cplusplus
}
#endif

#endif
