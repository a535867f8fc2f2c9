#pragma once
// An agent's executor as its graph state holds it: the event channel through which hosts
// and nodes start runs of the graph, and the list of background tasks (host tasks and node
// tasks) that the agent polls beside its runs. Both are tables keyed by the executor key
// of a graph (slot index low 32 bits, generation high 32 bits), so that a task graph run by
// a task node keeps entries of its own beside the main graph's.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/async/mpsc.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/resource_set.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector {

namespace async = exec_graph_runner::async;
using exec_graph_runner::Data;
using exec_graph_runner::ResourceKey;
using exec_graph_runner::ResourceSet;
using exec_graph_toolbox::Error;
using exec_graph_toolbox::Result;

// Room for pending messages of one agent's event channel.
inline constexpr std::size_t kExecutorChannelCapacity = 1024;

// One message of an agent's event channel: start the graph at an entry node with values
// for its outputs, or report that entry node as failed.
struct ExecutorMessage {
  enum class Kind : std::uint32_t { Run = 0, Fail = 1 };
  Kind kind = Kind::Run;
  std::uint64_t node = 0;
  std::vector<Data> values;  // Run
  std::string text;          // Fail
};

using ExecutorSender = async::mpsc::Sender<ExecutorMessage>;
using ExecutorReceiver = async::mpsc::Receiver<ExecutorMessage>;

// A background task of an agent: completes with success or an error.
using AgentTaskFuture = async::BoxFuture<Result<void>>;

// Graph-state resource: per executor key, both sides of the event channel.
struct ExecutorChannel {
  static constexpr ResourceKey kResourceKey{0xf3, 0x66, 0x48, 0xf1, 0x90, 0xeb, 0x4f, 0x86,
                                            0x86, 0x58, 0x3a, 0xbf, 0x91, 0xca, 0x7a, 0x94};
  struct Entry {
    ExecutorSender sender;
    ExecutorReceiver receiver;
  };
  std::unordered_map<std::uint64_t, Entry> entries;
};

// Graph-state resource: per executor key, the tasks waiting to be polled.
struct ExecutorTasks {
  static constexpr ResourceKey kResourceKey{0x62, 0x4b, 0x1c, 0xdc, 0xe4, 0xe1, 0x4a, 0x58,
                                            0xa8, 0x9c, 0x6f, 0x7f, 0xa0, 0xc7, 0x8b, 0x6c};
  std::unordered_map<std::uint64_t, std::vector<AgentTaskFuture>> entries;
};

// Files `task` under `executor_key`; false (the task released at once) when the set has
// no task list for that key.
bool add_executor_task(const ResourceSet& resources, std::uint64_t executor_key,
                       AgentTaskFuture task);

// A new sender into the event channel of `executor_key`; none when the set has none.
std::optional<ExecutorSender> executor_sender(const ResourceSet& resources,
                                              std::uint64_t executor_key);

// The entry node key as the engine reads it from outside: the generation's lowest bit set.
inline std::uint64_t entry_node_key(std::uint64_t node) { return node | (1ull << 32); }

}  // namespace exec_graph_connector
