// The engine side of C-implemented nodes: building a graph node calls the host's builder
// with a VSR_BuildContext, running it calls the host's runner with a VSR_RunContext.
#include <algorithm>
#include <array>
#include <span>

#include "agent_handles.hpp"
#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "node_type.hpp"

namespace ve = vastrel_engine;
namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;

namespace vastrel_engine {
namespace {

struct BuildPrivate {
  er::BuildContext* engine = nullptr;
  std::shared_ptr<HostPointer> user_data;
  std::shared_ptr<HostPointer> instance;
  std::optional<std::string> error;
};

struct RunPrivate {
  er::RunContext* engine = nullptr;
  void* instance = nullptr;
  std::optional<std::string> error;
};

BuildPrivate* build_private(const VSR_BuildContext* context) {
  return static_cast<BuildPrivate*>(context->engine_private);
}
RunPrivate* run_private(const VSR_RunContext* context) {
  return static_cast<RunPrivate*>(context->engine_private);
}

// Small arrays live on the stack so that a run of a small node allocates nothing.
template <class T, std::size_t N = 8>
class SmallArray {
 public:
  // Only the `size` items used are cleared: a run must not pay for the whole stack array.
  explicit SmallArray(std::size_t size) : size_(size) {
    if (size > N) {
      heap_.resize(size);
    } else {
      std::fill_n(stack_.data(), size, T{});
    }
  }
  T* data() { return size_ > N ? heap_.data() : stack_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::array<T, N> stack_;
  std::vector<T> heap_;
};

void release_outputs(VSR_Data* outputs, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    er::Data released = data_in(std::exchange(outputs[i], VSR_Data{}));
  }
}

Result<void> run_ffi_node(VSR_RunnerFn runner, void* instance, er::RunContext& context) {
  std::size_t inputs_len = context.inputs_len();
  std::size_t outputs_len = context.outputs_len();
  SmallArray<VSR_DataRef> inputs(inputs_len);
  for (std::size_t i = 0; i < inputs_len; ++i) {
    Result<const er::Data*> input = context.input(i);
    if (!input) return std::unexpected(std::move(input.error()));
    if (*input == nullptr || (*input)->is_null()) return tb::fail(er::kInputNotSet);
    inputs[i] = ref_out((*input)->ref());
  }
  SmallArray<VSR_Data> outputs(outputs_len);
  RunPrivate hidden{&context, instance, std::nullopt};
  VSR_RunContext c{inputs.data(), outputs.data(), static_cast<std::uint32_t>(inputs_len),
                   static_cast<std::uint32_t>(outputs_len), &hidden};
  runner(&c);
  if (hidden.error) {
    release_outputs(outputs.data(), 0, outputs_len);
    return tb::fail(std::move(*hidden.error));
  }
  for (std::size_t i = 0; i < outputs_len; ++i) {
    VSR_Data out = std::exchange(outputs[i], VSR_Data{});
    if (out.type_table == nullptr) {
      release_outputs(outputs.data(), i + 1, outputs_len);
      return tb::fail("output " + std::to_string(i) + " is not set");
    }
    if (auto stored = context.set_output(i, data_in(out)); !stored) {
      release_outputs(outputs.data(), i + 1, outputs_len);
      return stored;
    }
  }
  return {};
}

}  // namespace

FfiNodeDef::FfiNodeDef(std::unique_ptr<VSR_NodeType> description)
    : description_(std::move(description)) {}
FfiNodeDef::~FfiNodeDef() = default;

tb::Signature FfiNodeDef::signature(const er::Registry&) const {
  tb::Signature signature;
  for (const PinEntry& pin : description_->inputs) signature.inputs.push_back(pin.pin);
  for (const PinEntry& pin : description_->outputs) signature.outputs.push_back(pin.pin);
  return signature;
}

Result<er::NodeInstance> FfiNodeDef::build(er::BuildContext& context) const {
  const VSR_NodeType& d = *description_;
  std::shared_ptr<HostPointer> instance;
  if (d.builder != nullptr) {
    er::GraphBuildContext* graph = er::as_graph_build_context(context);
    // Pins in declaration order: the description says which are flow pins; the builder's
    // context holds the data pins (resolved types and constants) and the flow pin names.
    std::vector<std::uint64_t> input_types;
    std::vector<VSR_DataRef> input_constants;
    std::vector<std::uint64_t> output_types;
    std::size_t flows_in = graph != nullptr ? graph->inflows.size() : 0;
    std::size_t data_in_count = context.input_count();
    std::size_t next_flow = 0, next_data = 0;
    auto push_data_input = [&] {
      const er::BuildInputPin& pin = context.input_pin(next_data++);
      input_types.push_back(encode_data_type(pin.type));
      input_constants.push_back(ref_out(pin.constant.ref()));
    };
    auto push_flow_input = [&] {
      ++next_flow;
      input_types.push_back(0x400000000ull);
      input_constants.push_back(VSR_DataRef{});
    };
    for (const PinEntry& pin : d.inputs) {
      if (pin.is_flow() && next_flow < flows_in) {
        push_flow_input();
      } else if (!pin.is_flow() && next_data < data_in_count) {
        push_data_input();
      }
    }
    while (next_flow < flows_in) push_flow_input();
    while (next_data < data_in_count) push_data_input();
    if (graph != nullptr) {
      std::size_t flows_out = graph->outflows.size();
      std::size_t data_out = graph->outputs.size();
      std::size_t f = 0, k = 0;
      for (const PinEntry& pin : d.outputs) {
        if (pin.is_flow() && f < flows_out) {
          ++f;
          output_types.push_back(0x400000000ull);
        } else if (!pin.is_flow() && k < data_out) {
          output_types.push_back(encode_data_type(graph->outputs[k++].type));
        }
      }
      for (; f < flows_out; ++f) output_types.push_back(0x400000000ull);
      for (; k < data_out; ++k) output_types.push_back(encode_data_type(graph->outputs[k].type));
    }

    BuildPrivate hidden;
    hidden.engine = &context;
    hidden.user_data = d.user_data;
    VSR_Registry* registry = new_registry_handle(context.registry());
    VSR_BuildContext c{};
    c.node_id = graph != nullptr ? node_key_out(graph->key) : 0;
    c.input_types = input_types.data();
    c.input_constants = input_constants.data();
    c.output_types = output_types.data();
    c.inputs_len = static_cast<std::uint32_t>(input_types.size());
    c.outputs_len = static_cast<std::uint32_t>(output_types.size());
    c.registry = registry;
    c.engine_private = &hidden;
    d.builder(&c);
    counted_free(registry_handle(registry));
    instance = std::move(hidden.instance);
    if (hidden.error) return tb::fail(std::move(*hidden.error));
  }
  switch (d.runner_choice) {
    case RunnerChoice::EventEmitter:
      return er::NodeInstance{er::node_instance::EventEntry{}};
    case RunnerChoice::Runner:
      if (d.runner != nullptr) {
        VSR_RunnerFn runner = d.runner;
        // The host's pointer is kept beside its owner, so a run reads no block of the owner's.
        void* pointer = instance ? instance->pointer : nullptr;
        return er::sync_instance(er::make_node_runner(
            [runner, pointer, instance = std::move(instance)](er::RunContext& ctx) -> Result<void> {
              return run_ffi_node(runner, pointer, ctx);
            }));
      }
      [[fallthrough]];
    case RunnerChoice::None:
    default:
      return tb::fail("ffi node runner is not defined");
  }
}

}  // namespace vastrel_engine

extern "C" {

VSR_API void* VSR_BuildContext_get_user_data(const VSR_BuildContext* context) {
  if (context == nullptr) return nullptr;
  auto* hidden = ve::build_private(context);
  return hidden->user_data ? hidden->user_data->pointer : nullptr;
}

VSR_API void VSR_BuildContext_set_instance_data(VSR_BuildContext* context, void* data,
                                                VSR_FreeFn free_fn) {
  ve::guarded([&] {
    if (context == nullptr) return;
    // The earlier instance data goes at once, with its own free callback.
    ve::build_private(context)->instance = std::make_shared<ve::HostPointer>(data, free_fn);
  });
}

VSR_API char* VSR_BuildContext_get_node_id(const VSR_BuildContext* context) {
  return ve::guarded([&]() -> char* {
    if (context == nullptr) return nullptr;
    return ve::text_out(ve::build_private(context)->engine->node_id());
  });
}

VSR_API VSR_ResourceSet* VSR_BuildContext_get_resource_set(const VSR_BuildContext* context) {
  return ve::guarded([&]() -> VSR_ResourceSet* {
    if (context == nullptr) return nullptr;
    er::GraphBuildContext* graph = er::as_graph_build_context(*ve::build_private(context)->engine);
    if (graph == nullptr) return nullptr;
    return ve::new_resource_set_handle(graph->resources);
  });
}

VSR_API VSR_EventChannel* VSR_BuildContext_get_event_channel(const VSR_BuildContext* context) {
  return ve::guarded([&]() -> VSR_EventChannel* {
    if (context == nullptr) {
      ve::set_null_pointer_error();
      return nullptr;
    }
    auto channel =
        exec_graph_connector::nodes::get_agent_channel(*ve::build_private(context)->engine);
    if (!channel) {
      ve::set_last_error(std::move(channel.error()));
      return nullptr;
    }
    return ve::new_event_channel(std::move(channel->sender));
  });
}

VSR_API bool VSR_BuildContext_add_task(VSR_BuildContext* context, VSR_AgentTask* task) {
  return ve::guarded([&] {
    if (context == nullptr || task == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    exec_graph_connector::AgentTaskFuture owned = ve::take_task(task);
    er::GraphBuildContext* graph = er::as_graph_build_context(*ve::build_private(context)->engine);
    if (graph == nullptr) owned = exec_graph_connector::AgentTaskFuture();  // free runs now
    if (graph == nullptr || !exec_graph_connector::add_executor_task(
                                graph->resources, graph->channel_key, std::move(owned))) {
      ve::set_last_error(ve::Error(exec_graph_connector::nodes::kTasksNotAvailable));
      return false;
    }
    return true;
  });
}

VSR_API void VSR_BuildContext_set_error(VSR_BuildContext* context, const char* text) {
  ve::guarded([&] {
    if (context != nullptr) ve::build_private(context)->error = ve::text_in(text);
  });
}

VSR_API void* VSR_RunContext_get_instance_data(const VSR_RunContext* context) {
  return context == nullptr ? nullptr : ve::run_private(context)->instance;
}

VSR_API void VSR_RunContext_debug_message(VSR_RunContext* context, const char* text) {
  ve::guarded([&] {
    if (context == nullptr) return;
    auto done = ve::run_private(context)->engine->debug_message(ve::text_in(text), 0);
    (void)done;
  });
}

VSR_API VSR_ResourceSet* VSR_RunContext_get_resource_set(const VSR_RunContext* context) {
  return ve::guarded([&]() -> VSR_ResourceSet* {
    if (context == nullptr) return nullptr;
    er::GraphRunContext* graph = er::as_graph_run_context(*ve::run_private(context)->engine);
    if (graph == nullptr) return nullptr;
    return ve::new_resource_set_handle(graph->state().resources);
  });
}

VSR_API bool VSR_RunContext_continue_flow(VSR_RunContext* context, uint32_t outflow) {
  return ve::guarded([&] {
    if (context == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    auto graph = er::require_graph_run_context(*ve::run_private(context)->engine);
    if (!graph) {
      ve::set_last_error(std::move(graph.error()));
      return false;
    }
    auto done = (*graph)->continue_flow(outflow);
    if (!done) {
      ve::set_last_error(std::move(done.error()));
      return false;
    }
    return true;
  });
}

VSR_API void VSR_RunContext_set_error(VSR_RunContext* context, const char* text) {
  ve::guarded([&] {
    if (context != nullptr) ve::run_private(context)->error = ve::text_in(text);
  });
}

}  // extern "C"
