#pragma once
// The records behind host task and event channel handles, shared by the agent exports and
// the build context exports.

#include <optional>

#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/agent_task.hpp"
#include "exec_graph_connector/executor.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "ffi.hpp"

struct VSR_AsyncRuntime {
  exec_graph_runner::async::Runtime runtime;
};

struct VSR_AgentTask {
  VSR_AgentTaskPollFn poll;
  void* user_data;
  VSR_FreeFn free;
};

namespace vastrel_engine {

using EventChannelHandle = Counted<exec_graph_connector::ExecutorSender>;

inline VSR_EventChannel* new_event_channel(exec_graph_connector::ExecutorSender sender) {
  return reinterpret_cast<VSR_EventChannel*>(new EventChannelHandle(std::move(sender)));
}

// Takes the record over: the engine's task owns the host's data from now on.
inline exec_graph_connector::AgentTaskFuture take_task(VSR_AgentTask* task) {
  exec_graph_connector::HostTaskCallbacks callbacks{
      reinterpret_cast<std::uint8_t (*)(void*, void*)>(task->poll), task->user_data, task->free};
  delete task;
  return exec_graph_connector::host_task(callbacks);
}

// The load of a plug-in registry handle for agent creation; none for a NULL address or
// handle.
std::optional<exec_graph_connector::PluginLoad> plugin_registry_load(
    VSR_PluginRegistry* const* plugins);

}  // namespace vastrel_engine
