#pragma once
// Small stand-ins for the graph's build and run contexts, for node tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::testing {

class FakeRunContext final : public RunContext {
 public:
  FakeRunContext(std::size_t inputs, std::size_t outputs) : inputs_(inputs), outputs_(outputs) {}

  std::vector<Data>& inputs() { return inputs_; }
  std::vector<Data>& outputs() { return outputs_; }
  // Every input index read, in order.
  const std::vector<std::size_t>& reads() const { return reads_; }
  const std::vector<std::pair<std::string, std::uint8_t>>& messages() const { return messages_; }

  template <class T>
  void set_input(std::size_t index, T value) {
    inputs_.at(index) = Data::make<T>(std::move(value));
  }
  template <class T>
  const T* output_as(std::size_t index) const {
    return outputs_.at(index).downcast_ref<T>();
  }

  std::size_t inputs_len() const override { return inputs_.size(); }
  std::size_t outputs_len() const override { return outputs_.size(); }

  Result<const Data*> input(std::size_t index) const override {
    reads_.push_back(index);
    if (index >= inputs_.size()) return exec_graph_toolbox::fail(kInvalidInputIndex);
    if (inputs_[index].is_null()) return exec_graph_toolbox::fail(kInputNotSet);
    return &inputs_[index];
  }

  Result<void> set_output(std::size_t index, Data value) override {
    if (index >= outputs_.size()) return exec_graph_toolbox::fail(kInvalidOutputIndex);
    outputs_[index] = std::move(value);
    return {};
  }

  Result<void> debug_message(std::string text, std::uint8_t level) override {
    messages_.emplace_back(std::move(text), level);
    return {};
  }

  // Keeps read tracking from allocating during allocation-counting runs.
  void reserve_reads(std::size_t n) { reads_.reserve(n); }

 private:
  std::vector<Data> inputs_;
  std::vector<Data> outputs_;
  mutable std::vector<std::size_t> reads_;
  std::vector<std::pair<std::string, std::uint8_t>> messages_;
};

// A context that offers its inputs and output slots for direct access, as the graph
// runner's does, so a runner's direct form takes its fast paths.
class DirectRunContext final : public RunContext {
 public:
  DirectRunContext(std::vector<Data> inputs, std::size_t outputs)
      : inputs_(std::move(inputs)), outputs_(outputs) {
    for (const Data& value : inputs_) refs_.push_back(&value);
    publish_direct(refs_.data(), refs_.size(), outputs_.data(), outputs_.size());
  }
  DirectRunContext(const DirectRunContext&) = delete;
  DirectRunContext& operator=(const DirectRunContext&) = delete;

  std::vector<Data>& outputs() { return outputs_; }
  template <class T>
  const T* output_as(std::size_t index) const {
    return outputs_.at(index).downcast_ref<T>();
  }

  std::size_t inputs_len() const override { return inputs_.size(); }
  std::size_t outputs_len() const override { return outputs_.size(); }
  Result<const Data*> input(std::size_t index) const override { return input_value(index); }
  Result<void> set_output(std::size_t index, Data value) override {
    if (index >= outputs_.size()) return exec_graph_toolbox::fail(kInvalidOutputIndex);
    outputs_[index] = std::move(value);
    return {};
  }
  Data* output_slot(std::size_t index) override {
    return index < outputs_.size() ? &outputs_[index] : nullptr;
  }
  Result<void> debug_message(std::string, std::uint8_t) override { return {}; }

 private:
  std::vector<Data> inputs_;
  std::vector<const Data*> refs_;
  std::vector<Data> outputs_;
};

class FakeBuildContext final : public BuildContext {
 public:
  explicit FakeBuildContext(SharedRegistry registry, std::vector<BuildInputPin> pins = {})
      : registry_(std::move(registry)), pins_(std::move(pins)) {}

  std::string_view node_id() const override { return "node"; }
  const SharedRegistry& registry() const override { return registry_; }
  std::size_t input_count() const override { return pins_.size(); }
  const BuildInputPin& input_pin(std::size_t index) const override { return pins_.at(index); }

 private:
  SharedRegistry registry_;
  std::vector<BuildInputPin> pins_;
};

// A pin list of `n` inputs of one type.
inline std::vector<BuildInputPin> pins_of(std::size_t n, const PinDataType& type) {
  std::vector<BuildInputPin> pins;
  for (std::size_t i = 0; i < n; ++i)
    pins.push_back(BuildInputPin{"in" + std::to_string(i), type, {}});
  return pins;
}

// The runner of a `Sync` instance.
inline const NodeRunnerFn& sync_runner(const NodeInstance& instance) {
  return *std::get<node_instance::Sync>(instance).runner;
}

}  // namespace exec_graph_runner::testing
