#include "exec_graph_connector/ros2/service_client.hpp"

#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/message.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_connector/ros2/requester.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::AsyncRunContext;
using exec_graph_runner::Data;
using exec_graph_runner::RunContext;
using exec_graph_runner::connector::QosPolicies;
using exec_graph_runner::connector::RosService;

namespace {

// Both clients: the description, their flows and the service's name pin.
NodeType service_client_docs() {
  NodeType docs;
  docs.set_description("Calls a ROS2 service over DDS.");
  docs.add_inflow("flow", "");
  docs.add_outflow("flow", "");
  docs.add_input("Service", "Name of the service to call");
  return docs;
}

// Shared by every call of one graph node. The legacy node has request and response field
// lists; the /2 node has the response data type.
struct ServiceClientState {
  std::shared_ptr<Requester> requester;
  exec_graph_runner::SharedRegistry registry;
  RosFields request;
  RosFields response;
  PinDataType response_type;
  std::optional<PinDataType> request_type = std::nullopt;
};

Result<std::shared_ptr<Requester>> open_requester(const EndpointSite& site,
                                                  const Ros2TypeName& type,
                                                  const std::optional<DdsQosPolicies>& qos) {
  return Requester::create(site.node->participant, dds::ros_request_topic_name(site.qualified_name),
                           dds::ros_request_type_name(type.package, type.name),
                           dds::ros_reply_topic_name(site.qualified_name),
                           dds::ros_response_type_name(type.package, type.name), qos);
}

Result<Bytes> encode_request(const ServiceClientState& state, const AsyncRunContext& run) {
  if (!state.request) {
    Result<const Data*> value = run.input(1);
    if (!value) return std::unexpected(value.error());
    return serialize_payload(
        RosDataSerialize{state.registry, (*value)->clone(), state.request_type});
  }
  RosFieldsSerialize fields{state.registry, {}};
  for (std::size_t i = 0; i < state.request->size(); ++i) {
    Result<const Data*> value = run.input(2 + i);
    if (!value) return std::unexpected(value.error());
    fields.values.emplace_back(*(*state.request)[i].name, (*value)->clone());
  }
  return serialize_payload(fields);
}

Result<void> store_reply(const ServiceClientState& state, AsyncRunContext& run,
                         std::span<const std::uint8_t> reply) {
  if (!state.response) {
    Result<Data> value =
        deserialize_payload(RosDataSeed{state.registry, state.response_type}, reply);
    if (!value) return std::unexpected(std::move(value.error()));
    return run.set_output(0, std::move(*value));
  }
  Result<std::vector<Data>> values =
      deserialize_payload(RosFieldsSeed{state.registry, state.response}, reply);
  if (!values) return std::unexpected(std::move(values.error()));
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (Result<void> stored = run.set_output(i, std::move((*values)[i])); !stored) return stored;
  }
  return {};
}

// One call: the request goes out at the first poll; the call then waits, with no limit of
// its own, for its reply. Dropping it abandons the call.
class ServiceCallFuture {
 public:
  using Output = Result<AsyncRunContext>;
  ServiceCallFuture(std::shared_ptr<const ServiceClientState> state, Result<AsyncRunContext> run)
      : state_(std::move(state)), run_(std::move(run)) {}

  async::Poll<Output> poll(async::Context& cx) {
    if (!run_) return Output(std::unexpected(std::move(run_.error())));
    if (!call_) {
      Result<Bytes> request = encode_request(*state_, *run_);
      if (!request) return Output(std::unexpected(std::move(request.error())));
      Result<Requester::Call> call = Requester::send(state_->requester, *request);
      if (!call) return Output(std::unexpected(std::move(call.error())));
      call_.emplace(std::move(*call));
    }
    async::Poll<Bytes> reply = call_->poll_reply(cx);
    if (!reply) return async::Pending;
    call_.reset();
    if (Result<void> stored = store_reply(*state_, *run_, *reply); !stored) {
      return Output(std::unexpected(std::move(stored.error())));
    }
    if (Result<void> next = run_->continue_flow(0); !next) {
      return Output(std::unexpected(std::move(next.error())));
    }
    return Output(std::move(*run_));
  }

 private:
  std::shared_ptr<const ServiceClientState> state_;
  Result<AsyncRunContext> run_;
  std::optional<Requester::Call> call_;
};

NodeInstance service_node(ServiceClientState state) {
  auto shared = std::make_shared<const ServiceClientState>(std::move(state));
  return NodeInstance{exec_graph_runner::node_instance::Async{
      exec_graph_runner::make_async_node_runner(
          [shared](RunContext& ctx) -> std::unique_ptr<exec_graph_runner::AsyncNodeFuture> {
            Result<exec_graph_runner::GraphRunContext*> graph =
                exec_graph_runner::require_graph_run_context(ctx);
            Result<AsyncRunContext> run = graph ? Result<AsyncRunContext>(AsyncRunContext(**graph))
                                                : std::unexpected(std::move(graph.error()));
            return exec_graph_runner::make_async_node_work(
                ServiceCallFuture(shared, std::move(run)));
          }),
      {}}};
}

}  // namespace

NodeType ros2_service_client_docs() {
  NodeType docs = service_client_docs();
  docs.add_input("QoS", "Quality of Service settings");
  docs.add_input("User Defined", "");
  docs.add_output("User Defined", "");
  return docs;
}

NodeType ros2_service_client2_docs() {
  NodeType docs = service_client_docs();
  docs.add_input("Request", "Request message");
  docs.add_output("Response", "Response message");
  return docs;
}

Signature ros2_service_client_signature(const Registry& registry) {
  const auto user_defined =
      pins::zero_or_more(pins::user_defined(exec_graph_toolbox::PinContainer::Any), 1);
  Signature s;
  s.inputs = {pins::flow(), ros2_constant_pin<std::string>(registry, "string"),
              ros2_constant_pin<QosPolicies>(registry, "ros2_qos"), user_defined};
  s.outputs = {pins::flow(), user_defined};
  return s;
}

Signature ros2_service_client2_signature(const Registry& registry) {
  Signature s;
  s.inputs = {pins::flow(), ros2_constant_pin<RosService>(registry, "ros2_service"),
              pins::wildcard(0)};
  s.outputs = {pins::flow(), pins::wildcard(1)};
  const std::string trait = ros2_trait_name(registry);
  s = exec_graph_toolbox::signature_require_trait(std::move(s), 0, trait);
  return exec_graph_toolbox::signature_require_trait(std::move(s), 1, trait);
}

Result<NodeInstance> build_ros2_service_client(BuildContext& context) {
  Result<std::string> name = read_name_constant<std::string>(context, 0, "Name");
  if (!name) return std::unexpected(std::move(name.error()));
  Result<QosPolicies> qos = read_qos_constant(context, 1);
  if (!qos) return std::unexpected(std::move(qos.error()));
  const DdsQosPolicies dds_qos = qos_policies_to_dds(*qos);
  auto request = std::make_shared<std::vector<RosField>>();
  for (std::size_t i = 2; i < context.input_count(); ++i) {
    const exec_graph_runner::BuildInputPin& pin = context.input_pin(i);
    request->push_back(RosField{std::make_shared<const std::string>(pin.name), pin.type});
  }
  auto response = std::make_shared<std::vector<RosField>>();
  if (auto* graph = exec_graph_runner::as_graph_build_context(context)) {
    for (const auto& pin : graph->outputs) {
      response->push_back(RosField{std::make_shared<const std::string>(pin.name), pin.type});
    }
  }
  // Unlike the other endpoints, the legacy client checks its name before asking for the
  // executor's node.
  Result<std::string> parsed = parse_ros2_endpoint_name("service", *name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Result<EndpointSite> site = open_endpoint(context, "service", *name);
  if (!site) return std::unexpected(std::move(site.error()));
  // Whatever service it calls, the legacy client announces this one type.
  Result<std::shared_ptr<Requester>> requester =
      open_requester(*site, Ros2TypeName{"vastrel", "service"}, dds_qos);
  if (!requester) return std::unexpected(std::move(requester.error()));
  return service_node(ServiceClientState{
      std::move(*requester), context.registry(), std::move(request), std::move(response), {}});
}

Result<NodeInstance> build_ros2_service_client2(BuildContext& context) {
  Result<std::string> name = read_name_constant<RosService>(context, 0, "Name");
  if (!name) return std::unexpected(std::move(name.error()));
  Result<PinDataType> request = input_type(context, 1);
  if (!request) return std::unexpected(std::move(request.error()));
  Result<std::string> ros_type = ros2_type_name_of(context.registry(), *request);
  if (!ros_type) return std::unexpected(std::move(ros_type.error()));
  Result<Ros2TypeName> service_type = parse_ros2_service_type_name(*ros_type);
  if (!service_type) return std::unexpected(std::move(service_type.error()));
  if (Result<void> checked = check_ros2_type_name(*service_type, "srv"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Result<PinDataType> response = output_type(context, 0);
  if (!response) return std::unexpected(std::move(response.error()));
  Result<EndpointSite> site = open_endpoint(context, "service", *name);
  if (!site) return std::unexpected(std::move(site.error()));
  if (log_enabled(spdlog::level::info)) {
    log_to("exec_graph_connector::ros2::service_client2", spdlog::level::info,
           "Creating client for service: " + site->qualified_name);
  }
  Result<std::shared_ptr<Requester>> requester = open_requester(*site, *service_type, std::nullopt);
  if (!requester) return std::unexpected(std::move(requester.error()));
  return service_node(ServiceClientState{std::move(*requester), context.registry(), nullptr,
                                         nullptr, *response, *request});
}

}  // namespace exec_graph_connector::ros2
