#pragma once
// What a node's builder and runner see of the graph: the build context of one graph node
// and the run context of one execution of one node.
//
// Both are interfaces; the graph builder and runner implement them. Node code uses only
// what is declared here, so tests can drive runners with a small fake context.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/type_registry.hpp"

namespace exec_graph_runner {

class SharedRegistry;   // registry.hpp
class GraphRunContext;  // graph/graph_run_context.hpp

inline constexpr const char* kInvalidInputIndex = "invalid input index";
inline constexpr const char* kInputNotSet = "input is not set";
inline constexpr const char* kInvalidInputType = "invalid input type";
inline constexpr const char* kInvalidOutputIndex = "invalid output index";

// A plain value of T held in the handle itself (`Data::inline_ref`), for rewriting it where
// it is: a value in the handle is its own. A kernel's common case reads and writes its
// scalars through these and calls nothing, so it saves no registers.
template <class T>
[[gnu::always_inline]] inline T* held_in_place(Data& value) {
  return const_cast<T*>(value.inline_ref<T>());
}
// True when a write over `slot` releases nothing.
[[gnu::always_inline]] inline bool holds_no_block(const Data& slot) { return !slot.owns_count(); }
// Writes `value` over a slot that holds no block (`holds_no_block`): the old handle has
// nothing to release, so it is written over without a test the compiler would keep.
template <class T>
[[gnu::always_inline]] inline void put_inline(Data& slot, T value) {
  static_assert(Data::fits_inline<T>);
  std::construct_at(&slot, Data::make_inline<T>(value));
}
// Copies a handle that holds its value itself over a slot that holds no block: a copy of
// the two words, nothing counted or released.
[[gnu::always_inline]] inline void copy_inline(const Data& from, Data& slot) {
  std::construct_at(&slot, from.borrow());
}

// One actual input pin of a graph node as the builder sees it.
struct BuildInputPin {
  std::string name;
  // The type resolved for the pin when the graph's pins were bound to the signature.
  exec_graph_toolbox::PinDataType type;
  // The pin's constant, or the null handle.
  Data constant;
};

class BuildContext {
 public:
  virtual ~BuildContext();

  virtual std::string_view node_id() const = 0;
  // The registry the graph is built with; builders lock it themselves when they need it.
  virtual const SharedRegistry& registry() const = 0;
  // The node's actual input pins, in order.
  virtual std::size_t input_count() const = 0;
  virtual const BuildInputPin& input_pin(std::size_t index) const = 0;
};

// A failure of the accessors below, made out of line: the paths that succeed stay short.
template <class T>
[[gnu::cold, gnu::noinline]] Result<T> failed_with(const char* message) {
  return exec_graph_toolbox::fail(message);
}

class RunContext {
 public:
  virtual ~RunContext();

  virtual std::size_t inputs_len() const = 0;
  virtual std::size_t outputs_len() const = 0;

  // The shared value of input `index`, borrowed for the run.
  // Fails with "invalid input index" or "input is not set".
  virtual Result<const Data*> input(std::size_t index) const = 0;

  // Stores `value` in output `index`, releasing what the slot held. With a bad index the
  // value is released and the call fails with "invalid output index".
  virtual Result<void> set_output(std::size_t index, Data value) = 0;

  // Appends a debug message from the running node to the graph state's debug log.
  virtual Result<void> debug_message(std::string text, std::uint8_t level) = 0;

  // The graph runner's own context behind this one, or null (a test's fake context).
  virtual GraphRunContext* graph_context();

  // Input `index` read as exactly a T; never converts. Checks index, then presence, then
  // type ("invalid input type").
  template <class T>
  [[gnu::always_inline]] Result<const T*> input_as(std::size_t index) const {
    if (direct_inputs_ != nullptr) {
      if (index >= direct_input_count_) return failed_with<const T*>(kInvalidInputIndex);
      const Data& value = *direct_inputs_[index];
      if (value.is_null()) return failed_with<const T*>(kInputNotSet);
      const T* typed = value.template downcast_ref<T>();
      if (typed == nullptr) return failed_with<const T*>(kInvalidInputType);
      return typed;
    }
    Result<const Data*> data = input(index);
    if (!data) return std::unexpected(std::move(data.error()));
    const T* value = (*data)->template downcast_ref<T>();
    if (value == nullptr) return failed_with<const T*>(kInvalidInputType);
    return value;
  }

  // Input `index` as `input` gives it, reached directly where the context allows it.
  [[gnu::always_inline]] Result<const Data*> input_value(std::size_t index) const {
    if (direct_inputs_ == nullptr) return input(index);
    if (index >= direct_input_count_) return failed_with<const Data*>(kInvalidInputIndex);
    const Data* value = direct_inputs_[index];
    if (value->is_null()) return failed_with<const Data*>(kInputNotSet);
    return value;
  }

  // The slot of output `index` when the context lets nodes write it in place; null when it
  // does not (or for a bad index).
  virtual Data* output_slot(std::size_t index);

  // Stores a plain value in output `index`: in place where the context allows it (scalars
  // then take no block at all), else boxed into a new shared value.
  template <class T>
  [[gnu::always_inline]] Result<void> set_output_value(std::size_t index, T value) {
    if (direct_outputs_ != nullptr) {
      if (index >= direct_output_count_) return failed_with<void>(kInvalidOutputIndex);
      direct_outputs_[index].store<T>(std::move(value));
      return {};
    }
    if (Data* slot = output_slot(index)) {
      slot->store<T>(std::move(value));
      return {};
    }
    return set_output(index, Data::make<T>(std::move(value)));
  }

  // What `publish_direct` published: null / 0 when the context offers no direct access.
  const Data* const* direct_inputs() const { return direct_inputs_; }
  std::size_t direct_input_count() const { return direct_input_count_; }
  Data* direct_outputs() const { return direct_outputs_; }
  std::size_t direct_output_count() const { return direct_output_count_; }

 protected:
  // A context whose inputs and output slots sit still for the whole call may publish them
  // here, so the typed accessors above reach them without a virtual call.
  void publish_direct(const Data* const* inputs, std::size_t input_count, Data* outputs,
                      std::size_t output_count) {
    direct_inputs_ = inputs;
    direct_input_count_ = input_count;
    direct_outputs_ = outputs;
    direct_output_count_ = output_count;
  }

 protected:
  const Data* const* direct_inputs_ = nullptr;
  std::size_t direct_input_count_ = 0;
  Data* direct_outputs_ = nullptr;
  std::size_t direct_output_count_ = 0;
};

}  // namespace exec_graph_runner
