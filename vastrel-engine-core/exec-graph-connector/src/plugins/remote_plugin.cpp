#include "exec_graph_connector/plugins/remote_plugin.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <variant>

#include "exec_graph_connector/duration.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/nodes/time.hpp"
#include "exec_graph_connector/remote/remote_node.hpp"
#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_toolbox/signature.hpp"
#include "exec_graph_toolbox/versions/data_type_spec.hpp"

namespace exec_graph_connector::plugins {

namespace tb = exec_graph_toolbox;
namespace schema = exec_graph_toolbox::versions::node_spec_v0_6_0;
using exec_graph_runner::NodeType;

namespace {

void log_new_node(const std::string& node_type, const std::string& url) {
  if (!log_enabled(spdlog::level::debug)) return;
  log_to(kPluginsLogTarget, spdlog::level::debug,
         fmt::format("new node {} from {}", node_type, url));
}

Result<tb::SignaturePin> resolve_pin(const Registry& registry, const schema::PinSpec& pin) {
  auto resolved = tb::signature_pin_from_spec(pin, registry.types());
  if (!resolved) return tb::fail(tb::versions::data_type_error_text(resolved.error()));
  return *resolved;
}

bool is_flow_pin(const schema::PinSpec& pin) {
  return std::holds_alternative<schema::pin_type::Flow>(pin.pin_type);
}

// The registration of one node; nothing is registered when a pin does not resolve.
Result<void> register_one(Registry& registry, const RemotePlugin& plugin, const NodeSpec& node,
                          Duration init_timeout, Duration exec_timeout) {
  NodeType docs;
  docs.label = node.label;
  docs.description = node.description;
  Signature signature;
  for (const schema::PinSpec& pin : node.inputs) {
    const std::string description = pin.description.value_or("");
    if (is_flow_pin(pin)) {
      docs.add_inflow(pin.label, description);
    } else {
      docs.add_input(pin.label, description);
    }
    auto resolved = resolve_pin(registry, pin);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    signature = tb::signature_input_pin(std::move(signature), std::move(*resolved));
  }
  for (const schema::PinSpec& pin : node.outputs) {
    const std::string description = pin.description.value_or("");
    if (is_flow_pin(pin)) {
      docs.add_outflow(pin.label, description);
    } else {
      docs.add_output(pin.label, description);
    }
    auto resolved = resolve_pin(registry, pin);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    signature = tb::signature_output_pin(std::move(signature), std::move(*resolved));
  }
  for (const schema::TraitRequirement& requirement : node.traits) {
    signature =
        tb::signature_require_trait(std::move(signature), requirement.wildcard, requirement.trait);
  }

  log_new_node(node.node_type, plugin.url);
  // A taken identifier is refused here, leaving the existing node type as it was.
  auto registered = registry.try_register_node(
      node.node_type,
      std::make_unique<RemoteNodeDef>(plugin.url, node.node_type, std::move(signature),
                                      init_timeout, exec_timeout));
  if (!registered) return std::unexpected(std::move(registered.error()));
  (*registered)->apply_docs(std::move(docs));
  return {};
}

std::vector<RemoteExecPin> exec_pins(const std::vector<std::string>& names) {
  std::vector<RemoteExecPin> pins;
  pins.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) pins.push_back(RemoteExecPin{names[i], i});
  return pins;
}

}  // namespace

Duration normalize_remote_timeout(double seconds) {
  Duration duration;
  // Anything past the cap (up to infinity) is the cap, never "absent".
  if (seconds > kMaxRemoteTimeout.as_secs_f64()) return kMaxRemoteTimeout;
  if (seconds >= 0.0) duration = duration_from_secs_nearest(seconds);
  if (duration > kMaxRemoteTimeout) duration = kMaxRemoteTimeout;
  if (duration == Duration{}) duration = kZeroRemoteTimeoutReplacement;
  return duration;
}

Result<void> register_plugin_nodes(const RemotePlugin& plugin, const SharedRegistry& registry) {
  const Duration init_timeout = normalize_remote_timeout(plugin.init_timeout);
  const Duration exec_timeout = normalize_remote_timeout(plugin.exec_timeout);
  auto guard = registry.write();
  if (!guard) return std::unexpected(std::move(guard.error()));
  for (const NodeSpec& node : plugin.nodes) {
    auto registered = register_one(guard->get(), plugin, node, init_timeout, exec_timeout);
    if (!registered) return registered;
  }
  return {};
}

Result<NodeInstance> RemoteNodeDef::build(BuildContext& context) const {
  return build_remote_node(*this, context);
}

Result<RemoteNodeInit> collect_remote_node_init(const RemoteNodeDef& node,
                                                const GraphBuildContext& context,
                                                const Registry& registry) {
  RemoteNodeInit init;
  init.node_id = std::string(context.node_id());
  init.node_type = node.node_type();
  init.exec_inputs = exec_pins(context.inflows);
  init.exec_outputs = exec_pins(context.outflows);
  init.data_inputs.reserve(context.inputs.size());
  for (const exec_graph_runner::BuildInputPin& pin : context.inputs) {
    RemoteDataInput input{pin.name, pin.type, registry.format_type_name(pin.type), std::nullopt};
    if (!pin.constant.is_null()) {
      auto json = registry.serialize_value(pin.type, pin.constant.ref());
      if (!json) return std::unexpected(std::move(json.error()));
      input.constant = std::move(*json);
    }
    init.data_inputs.push_back(std::move(input));
  }
  init.data_outputs.reserve(context.outputs.size());
  for (const exec_graph_runner::NamedPin& pin : context.outputs) {
    init.data_outputs.push_back(
        RemoteDataOutput{pin.name, pin.type, registry.format_type_name(pin.type)});
  }
  return init;
}

namespace {

namespace async = exec_graph_runner::async;
using exec_graph_runner::AsyncRunContext;
using exec_graph_runner::GraphRunContext;

// Wakes a thread parked in `block_here`.
class ParkWake final : public async::ArcWake {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

 private:
  void on_wake() const override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool woken_ = false;
};

// Runs `future` to its end on the calling thread. Only for futures that wake from other
// threads (channels served by the remote I/O thread): the graph builder is synchronous.
template <class T>
T block_here(async::BoxFuture<T> future) {
  auto* park = new ParkWake();
  async::Waker waker = park->make_waker();
  async::Context cx(waker);
  for (;;) {
    if (auto out = future.poll(cx)) {
      park->release();
      return std::move(*out);
    }
    park->wait();
  }
}

std::vector<remote::FlowPinInfo> flow_pins(const std::vector<RemoteExecPin>& pins) {
  std::vector<remote::FlowPinInfo> out;
  for (const RemoteExecPin& pin : pins) {
    out.push_back(remote::FlowPinInfo{pin.name, static_cast<std::uint32_t>(pin.position)});
  }
  return out;
}

remote::InitRequest init_request(const RemoteNodeInit& init) {
  remote::InitRequest request;
  request.node_id = init.node_id;
  request.node_type = init.node_type;
  request.exec_inputs = flow_pins(init.exec_inputs);
  request.exec_outputs = flow_pins(init.exec_outputs);
  for (const RemoteDataInput& input : init.data_inputs) {
    request.data_inputs.push_back(remote::DataPinInfo{input.name, input.type_name, input.constant});
  }
  for (const RemoteDataOutput& output : init.data_outputs) {
    request.data_outputs.push_back(
        remote::DataPinInfo{output.name, output.type_name, std::nullopt});
  }
  return request;
}

// What every run of one remote graph node shares.
struct RemoteRunner {
  remote::SharedRemoteNode session;
  SharedRegistry registry;
  std::vector<PinDataType> inputs;
  std::vector<PinDataType> outputs;
  Duration exec_timeout;
};

std::uint64_t agent_time_us(GraphRunContext& ctx) {
  std::shared_ptr<nodes::TimeDriverHandle> driver;
  if (auto time = ctx.state().resource<nodes::TimeResource>()) driver = (*time)->driver;
  return driver ? duration_as_micros(driver->now()) : 0;
}

async::Async<Result<AsyncRunContext>> remote_exec(AsyncRunContext context,
                                                  std::shared_ptr<const RemoteRunner> runner,
                                                  remote::ExecRequest request) {
  // Awaited futures are named locals: g++ 12 mishandles temporaries across suspensions.
  auto calling = runner->session->exec(std::move(request), runner->exec_timeout);
  Result<remote::ExecReply> reply = co_await calling;
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->outputs.size() != runner->outputs.size()) {
    co_return tb::fail(fmt::format("wrong number of outputs received, expected: {}, got: {}",
                                   runner->outputs.size(), reply->outputs.size()));
  }
  {
    auto guard = runner->registry.read();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    std::vector<exec_graph_runner::Data> values;
    for (std::size_t i = 0; i < runner->outputs.size(); ++i) {
      auto value = guard->get().deserialize_value(runner->outputs[i], reply->outputs[i]);
      if (!value) co_return std::unexpected(std::move(value.error()));
      values.push_back(std::move(*value));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto set = context.set_output(i, std::move(values[i])); !set) {
        co_return std::unexpected(std::move(set.error()));
      }
    }
  }
  if (auto next = context.continue_flow(reply->exec_id); !next) {
    co_return std::unexpected(std::move(next.error()));
  }
  co_return std::move(context);
}

std::unique_ptr<exec_graph_runner::AsyncNodeFuture> failed_work(exec_graph_toolbox::Error error) {
  return exec_graph_runner::make_async_node_work(
      async::ready(Result<AsyncRunContext>(std::unexpected(std::move(error)))));
}

std::unique_ptr<exec_graph_runner::AsyncNodeFuture> start_run(
    const std::shared_ptr<const RemoteRunner>& runner, exec_graph_runner::RunContext& ctx) {
  Result<GraphRunContext*> graph = exec_graph_runner::require_graph_run_context(ctx);
  if (!graph) return failed_work(std::move(graph.error()));
  remote::ExecRequest request;
  request.time = agent_time_us(**graph);
  {
    auto guard = runner->registry.read();
    if (!guard) exec_graph_toolbox::invariant_failed(guard.error().message);
    for (std::size_t i = 0; i < runner->inputs.size(); ++i) {
      Result<const exec_graph_runner::Data*> value = (*graph)->input(i);
      if (!value) return failed_work(std::move(value.error()));
      Result<Json> json = guard->get().serialize_value(runner->inputs[i], **value);
      if (!json) return failed_work(std::move(json.error()));
      request.inputs.push_back(std::move(*json));
    }
  }
  AsyncRunContext context(**graph);
  request.exec_id = static_cast<std::uint32_t>(context.pin());
  return exec_graph_runner::make_async_node_work(
      remote_exec(std::move(context), runner, std::move(request)));
}

}  // namespace

Result<NodeInstance> build_remote_node(const RemoteNodeDef& node, BuildContext& context) {
  GraphBuildContext* graph_context = exec_graph_runner::as_graph_build_context(context);
  // The init data needs the node's flows and outputs, which only the graph builder gives.
  if (graph_context == nullptr) {
    return tb::fail(
        fmt::format("remote node {} needs the graph builder's context", node.node_type()));
  }
  Result<RemoteNodeInit> init = [&]() -> Result<RemoteNodeInit> {
    auto guard = context.registry().read();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return collect_remote_node_init(node, *graph_context, guard->get());
  }();
  if (!init) return std::unexpected(std::move(init.error()));

  const std::uint64_t node_id = exec_graph_runner::key_to_u64(graph_context->key);
  Result<remote::SharedRemoteNode> session =
      block_here(remote::RemoteNode::connect(node.url(), node_id));
  if (!session) return std::unexpected(std::move(session.error()));
  Result<void> initialised = block_here(
      (*session)->init(init_request(*init), graph_context->resources, node.init_timeout()));
  if (!initialised) return std::unexpected(std::move(initialised.error()));

  auto runner = std::make_shared<RemoteRunner>();
  runner->session = std::move(*session);
  runner->registry = context.registry();
  runner->exec_timeout = node.exec_timeout();
  for (const RemoteDataInput& input : init->data_inputs) runner->inputs.push_back(input.type);
  for (const RemoteDataOutput& output : init->data_outputs) runner->outputs.push_back(output.type);
  return NodeInstance{exec_graph_runner::node_instance::Async{
      exec_graph_runner::make_async_node_runner(
          [runner = std::shared_ptr<const RemoteRunner>(std::move(runner))](
              exec_graph_runner::RunContext& ctx) { return start_run(runner, ctx); }),
      {}}};
}

}  // namespace exec_graph_connector::plugins
