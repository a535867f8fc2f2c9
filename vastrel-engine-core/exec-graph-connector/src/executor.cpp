#include "exec_graph_connector/executor.hpp"

#include <optional>
#include <utility>

namespace exec_graph_connector {

bool add_executor_task(const ResourceSet& resources, std::uint64_t executor_key,
                       AgentTaskFuture task) {
  auto tasks = resources.write_typed<ExecutorTasks>(ExecutorTasks::kResourceKey);
  if (!tasks) return false;  // `task` goes at the end of the call, outside the lock
  auto found = (*tasks)->entries.find(executor_key);
  if (found == (*tasks)->entries.end()) {
    tasks->release();
    return false;
  }
  found->second.push_back(std::move(task));
  return true;
}

std::optional<ExecutorSender> executor_sender(const ResourceSet& resources,
                                              std::uint64_t executor_key) {
  auto channels = resources.read_typed<ExecutorChannel>(ExecutorChannel::kResourceKey);
  if (!channels) return std::nullopt;
  auto found = (*channels)->entries.find(executor_key);
  if (found == (*channels)->entries.end()) return std::nullopt;
  return found->second.sender;
}

}  // namespace exec_graph_connector
