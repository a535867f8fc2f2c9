#include "vastrel_engine/engine/node.hpp"

#include <exception>

namespace vastrel_engine {

namespace {

// What the node type's user data points at: the kind's builder, shared by its instances.
struct NodeKindRecord {
  decltype(NodeKind::build) build;
};

void node_kind_release(void* user_data) { delete static_cast<NodeKindRecord*>(user_data); }

void runner_release(void* instance) { delete static_cast<Runner*>(instance); }

NodeKindRecord& checked_record(VSR_BuildContext* context) {
  void* user_data = VSR_BuildContext_get_user_data(context);
  if (user_data == nullptr) fatal("assertion failed: !user_data.is_null()");
  if (context->node_id == 0) fatal("node id is zero");
  return *static_cast<NodeKindRecord*>(user_data);
}

void fail_build(VSR_BuildContext* context, std::string_view text) {
  VSR_BuildContext_set_error(context, engine_text(text).c_str());
}

void builder_trampoline(VSR_BuildContext* context) {
  NodeKindRecord& record = checked_record(context);
  try {
    BuildContextView view(context);
    auto runner = std::get<Builder>(record.build)(view);
    if (!runner) {
      fail_build(context, runner.error().display());
      return;
    }
    auto* instance = new Runner(*std::move(runner));
    VSR_BuildContext_set_instance_data(context, instance, runner_release);
  } catch (...) {
    fail_build(context, current_exception_text());
  }
}

void runner_trampoline(VSR_RunContext* context) {
  auto* runner = static_cast<Runner*>(VSR_RunContext_get_instance_data(context));
  if (runner == nullptr) {
    VSR_RunContext_set_error(context, "node runner was not built");
    return;
  }
  try {
    RunContextView view(context);
    auto outcome = (*runner)(view);
    if (!outcome) VSR_RunContext_set_error(context, engine_text(outcome.error().display()).c_str());
  } catch (...) {
    VSR_RunContext_set_error(context, engine_text(current_exception_text()).c_str());
  }
}

#if VASTREL_ENGINE_HAS_EVENT_EMITTERS
void task_release(void* task) { delete static_cast<TaskBody*>(task); }

std::uint8_t task_poll_trampoline(void* task, VSR_Waker* engine_waker) {
  return guard_callback<std::uint8_t>(2, [&]() -> std::uint8_t {
    const TaskWaker waker(engine_waker);
    TaskPoll poll = (*static_cast<TaskBody*>(task))(waker);
    if (!poll) return 0;
    if (*poll) return 1;
    set_engine_error(poll->error().display());
    return 2;
  });
}

// An engine error taken after a failed channel or task call; a text that cannot cross is
// replaced by the empty text.
void fail_build_with_last_error(VSR_BuildContext* context) {
  const std::string text = last_engine_error().display();
  VSR_BuildContext_set_error(context, text.find('\0') == std::string::npos ? text.c_str() : "");
}

void emitter_builder_trampoline(VSR_BuildContext* context) {
  NodeKindRecord& record = checked_record(context);
  VSR_EventChannel* channel = VSR_BuildContext_get_event_channel(context);
  if (channel == nullptr) {
    fail_build_with_last_error(context);
    return;
  }
  try {
    BuildContextView view(context);
    auto body = std::get<EmitterBuilder>(record.build)(
        view, EventEmitter(context->node_id, EventChannel(channel)));
    if (!body) {
      fail_build(context, body.error().display());
      return;
    }
    auto* boxed = new TaskBody(*std::move(body));
    VSR_AgentTask* task = VSR_AgentTask_new(task_poll_trampoline, boxed, task_release);
    // The task is taken over whatever the answer; a refusal releases the body.
    if (!VSR_BuildContext_add_task(context, task)) fail_build_with_last_error(context);
  } catch (...) {
    fail_build(context, current_exception_text());
  }
}
#endif

}  // namespace

DataRef BuildContextView::input_constant(std::size_t index) const {
  if (index >= context_->inputs_len || context_->input_constants == nullptr) return DataRef();
  return DataRef(context_->input_constants[index]);
}

FfiDataType BuildContextView::input_type(std::size_t index) const {
  if (index >= context_->inputs_len || context_->input_types == nullptr) return 0;
  return context_->input_types[index];
}

FfiDataType BuildContextView::output_type(std::size_t index) const {
  if (index >= context_->outputs_len || context_->output_types == nullptr) return 0;
  return context_->output_types[index];
}

Registry BuildContextView::registry() const {
  return Registry::adopt(VSR_Registry_clone(&context_->registry));
}

ResourceSet BuildContextView::resource_set() const {
  return ResourceSet::adopt(VSR_BuildContext_get_resource_set(context_));
}

DataRef RunContextView::input(std::size_t index) const {
  if (index >= context_->inputs_len || context_->inputs == nullptr) return DataRef();
  return DataRef(context_->inputs[index]);
}

EngineResult<void> RunContextView::set_output(std::size_t index, Data value) {
  if (index >= context_->outputs_len) {
    return std::unexpected(EngineError::from_message("invalid output index"));
  }
  VSR_Data& slot = context_->outputs[index];
  VSR_Data_free(slot);
  slot = value.release();
  return {};
}

ResourceSet RunContextView::resource_set() const {
  return ResourceSet::adopt(VSR_RunContext_get_resource_set(context_));
}

EngineResult<void> Registry::register_node(NodeKind kind) const {
  auto id = checked_text(kind.id);
  if (!id) return std::unexpected(std::move(id.error()));
  VSR_NodeType* handle = VSR_NodeType_new(id->c_str());
  if (handle == nullptr) return std::unexpected(last_engine_error());
  NodeTypeDescription description(handle, *this);
  if (kind.describe) {
    auto described = kind.describe(description);
    if (!described) return std::unexpected(std::move(described.error()));
  }
  const bool runner_node = std::holds_alternative<Builder>(kind.build);
  VSR_NodeType_set_user_data(description.raw(), new NodeKindRecord{std::move(kind.build)},
                             node_kind_release);
  if (runner_node) {
    VSR_NodeType_set_builder(description.raw(), builder_trampoline);
    VSR_NodeType_set_runner(description.raw(), runner_trampoline);
  } else {
#if VASTREL_ENGINE_HAS_EVENT_EMITTERS
    VSR_NodeType_set_builder(description.raw(), emitter_builder_trampoline);
    VSR_NodeType_set_event_emitter(description.raw());
#endif
  }
  // The export reports a refused id only through the last-error slot: start it empty.
  if (VSR_Error* stale = VSR_last_error()) VSR_Error_free(stale);
  VSR_Registry_register_node(raw(), description.release());
  if (VSR_Error* refused = VSR_last_error()) {
    return std::unexpected(EngineError::from_handle(refused));
  }
  return {};
}

#if VASTREL_ENGINE_HAS_EVENT_EMITTERS
struct TaskWaker::Shared {
  std::atomic<std::size_t> count{1};
  VSR_Waker waker;
};

TaskWaker::TaskWaker(const VSR_Waker* engine_waker)
    : shared_(new Shared{.waker = VSR_Waker_clone(engine_waker)}) {}

TaskWaker::TaskWaker(const TaskWaker& other) : shared_(other.shared_) {
  if (shared_ != nullptr) shared_->count.fetch_add(1, std::memory_order_relaxed);
}

TaskWaker& TaskWaker::operator=(const TaskWaker& other) {
  if (this != &other) {
    if (other.shared_ != nullptr) other.shared_->count.fetch_add(1, std::memory_order_relaxed);
    drop();
    shared_ = other.shared_;
  }
  return *this;
}

TaskWaker& TaskWaker::operator=(TaskWaker&& other) noexcept {
  if (this != &other) {
    drop();
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

TaskWaker::~TaskWaker() { drop(); }

void TaskWaker::drop() {
  Shared* shared = std::exchange(shared_, nullptr);
  if (shared == nullptr) return;
  if (shared->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    VSR_Waker_free(shared->waker);
    delete shared;
  }
}

void TaskWaker::wake_by_ref() const {
  if (shared_ != nullptr) VSR_Waker_wake_by_ref(&shared_->waker);
}

void TaskWaker::wake() && {
  wake_by_ref();
  drop();
}

EngineResult<void> EventEmitter::send(std::vector<Data> values) const {
  std::vector<VSR_Data> raw;
  raw.reserve(values.size());
  for (Data& value : values) raw.push_back(value.release());
  const std::uint8_t status = VSR_EventChannel_send(
      channel_.raw(), node_id_, static_cast<std::uint32_t>(raw.size()), raw.data());
  // The engine empties the slots it took; whatever is left is still ours.
  for (const VSR_Data& value : raw) VSR_Data_free(value);
  switch (status) {
    case VSR_EVENT_SENT:
      return {};
    case VSR_EVENT_CLOSED:
      return std::unexpected(EngineError::from_message("event channel is closed"));
    case VSR_EVENT_FULL:
      return std::unexpected(EngineError::from_message("event channel is full"));
    default:
      return std::unexpected(last_engine_error());
  }
}
#endif

}  // namespace vastrel_engine
