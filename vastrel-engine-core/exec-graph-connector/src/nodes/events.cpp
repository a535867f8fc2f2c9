#include "exec_graph_connector/nodes/events.hpp"

#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/async/watch.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Result;
using exec_graph_runner::Signature;
using exec_graph_toolbox::fail;

NodeType on_action_docs() {
  NodeType docs;
  docs.set_description("Event is triggered by a user action.");
  docs.add_outflow("flow", "");
  return docs;
}

Signature on_action_signature(const exec_graph_runner::Registry&) {
  Signature s;
  s.outputs = {pins::flow()};
  return s;
}

namespace {

namespace async = exec_graph_runner::async;

async::Async<Result<void>> wait_for_actions(std::string name, SharedConnector connector,
                                            ExecutorSender events, std::uint64_t node) {
  auto channel = async::watch::channel<std::uint64_t>(0);
  async::watch::Receiver<std::uint64_t> changes = std::move(channel.second);
  connector->register_action(std::move(name), [sender = std::move(channel.first)]() mutable {
    sender.send(sender.borrow() + 1);
  });
  connector.reset();  // the registration keeps the sender, the connector keeps it
  for (;;) {
    auto next = changes.changed();
    const bool changed = co_await next;
    if (!changed) co_return fail("action channel closed");
    (void)changes.borrow_and_update();  // changes marked meanwhile count once
    ExecutorMessage event;
    event.node = node;
    (void)events.try_send(std::move(event));
  }
}

}  // namespace

Result<NodeInstance> build_on_action(exec_graph_runner::BuildContext& context) {
  Result<AgentChannelSender> channel = get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<exec_graph_runner::GraphBuildContext*> graph =
      exec_graph_runner::builtin::require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  SharedConnector connector;
  {
    auto resource =
        (*graph)->resources.read_typed<ConnectorResource>(ConnectorResource::kResourceKey);
    if (!resource) return fail(kConnectorNotFound);
    connector = (*resource)->connector;
  }
  Result<void> added =
      add_executor_task((*graph)->resources, (*graph)->channel_key,
                        wait_for_actions(std::string(context.node_id()), std::move(connector),
                                         std::move(channel->sender), channel->node));
  if (!added) return std::unexpected(std::move(added.error()));
  return NodeInstance{exec_graph_runner::node_instance::EventEntry{}};
}

}  // namespace exec_graph_connector::nodes
