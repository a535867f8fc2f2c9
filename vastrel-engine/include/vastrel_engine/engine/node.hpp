// Simulator node types inside the engine: their registration, the views their builders and
// runners get, and the event-emitter machinery (a task driven by the engine, its waker and
// the event channel).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vastrel_engine.h"
#include "vastrel_engine/engine/data.hpp"
#include "vastrel_engine/engine/error.hpp"
#include "vastrel_engine/engine/registry.hpp"
#include "vastrel_engine/engine/resources.hpp"

namespace vastrel_engine {

// What a builder sees of the node being built; valid only during the builder call.
class BuildContextView {
 public:
  explicit BuildContextView(VSR_BuildContext* context) : context_(context) {}

  std::uint64_t node_id() const { return context_->node_id; }
  std::size_t inputs_len() const { return context_->inputs_len; }
  std::size_t outputs_len() const { return context_->outputs_len; }
  // The constant on input `index`; no value where the graph gives none or out of range.
  DataRef input_constant(std::size_t index) const;
  FfiDataType input_type(std::size_t index) const;
  FfiDataType output_type(std::size_t index) const;
  // A new handle to the registry the graph is built with.
  Registry registry() const;
  ResourceSet resource_set() const;

  VSR_BuildContext* raw() const { return context_; }

 private:
  VSR_BuildContext* context_;
};

// What a runner sees of one run; valid only during the runner call.
class RunContextView {
 public:
  explicit RunContextView(VSR_RunContext* context) : context_(context) {}

  std::size_t inputs_len() const { return context_->inputs_len; }
  std::size_t outputs_len() const { return context_->outputs_len; }
  // The value on input `index`; no value out of range.
  DataRef input(std::size_t index) const;
  // Stores a value into an output slot, releasing the one already there.
  EngineResult<void> set_output(std::size_t index, Data value);
  ResourceSet resource_set() const;

  VSR_RunContext* raw() const { return context_; }

 private:
  VSR_RunContext* context_;
};

// A node instance's runner; its state lives as long as the engine keeps the node.
using Runner = std::move_only_function<EngineResult<void>(RunContextView&)>;
using Describe = std::function<EngineResult<void>(NodeTypeDescription&)>;
// Called once per node instance when a graph is built; may run on any thread that builds.
using Builder = std::function<EngineResult<Runner>(BuildContextView&)>;

#if VASTREL_ENGINE_HAS_EVENT_EMITTERS
// A waker of a simulator task driven by the engine: shares one copy of the engine's waker,
// released with VSR_Waker_free exactly once, when the last copy goes.
class TaskWaker {
 public:
  explicit TaskWaker(const VSR_Waker* engine_waker);
  TaskWaker(const TaskWaker& other);
  TaskWaker& operator=(const TaskWaker& other);
  TaskWaker(TaskWaker&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  TaskWaker& operator=(TaskWaker&& other) noexcept;
  ~TaskWaker();

  void wake_by_ref() const;
  // Wakes and gives this copy up.
  void wake() &&;

 private:
  struct Shared;
  void drop();
  Shared* shared_;
};

// One poll of a task body: none while pending, the outcome once finished.
using TaskPoll = std::optional<EngineResult<void>>;
using TaskBody = std::move_only_function<TaskPoll(const TaskWaker&)>;

// Owned handle on an event channel into the agent, bound to one emitting node.
class EventChannel {
 public:
  explicit EventChannel(VSR_EventChannel* handle) : handle_(handle) {}
  VSR_EventChannel* raw() const { return handle_.get(); }

 private:
  detail::UniqueHandle<VSR_EventChannel, VSR_EventChannel_free> handle_;
};

// The emitting node's id with its channel; sends never block.
class EventEmitter {
 public:
  EventEmitter(std::uint64_t node_id, EventChannel channel)
      : node_id_(node_id), channel_(std::move(channel)) {}

  std::uint64_t node_id() const { return node_id_; }
  // Runs the graph from the emitting node with these values; every value is released here.
  EngineResult<void> send(std::vector<Data> values) const;

 private:
  std::uint64_t node_id_;
  EventChannel channel_;
};

// Called once per node instance: returns the task that pushes the node's events.
using EmitterBuilder = std::function<EngineResult<TaskBody>(BuildContextView&, EventEmitter)>;
#endif

// A simulator node type: its id, how it describes itself and how its instances are built.
struct NodeKind {
  std::string id;
  Describe describe = {};
#if VASTREL_ENGINE_HAS_EVENT_EMITTERS
  std::variant<Builder, EmitterBuilder> build = {};
#else
  std::variant<Builder> build = {};
#endif
};

}  // namespace vastrel_engine
