// The C completion callbacks of the engine's asynchronous operations: each hands the
// outcome to the waiting simulator task through the completion slot in its user data.
#pragma once

#include <memory>

#include "vastrel_engine/engine/completion.hpp"
#include "vastrel_engine/engine/error.hpp"

namespace vastrel_engine::detail {

template <class T>
struct CompletionSlot {
  CompletionSender<T> sender;
};

// Called exactly once by the engine, on one of its threads. A null handle means failure,
// with the error in this thread's last-error slot ("CANCELLED" when the work was dropped).
template <class Wrapper, class Handle>
void complete_with_handle(Handle* handle, void* user_data) {
  std::unique_ptr<CompletionSlot<Wrapper>> slot(static_cast<CompletionSlot<Wrapper>*>(user_data));
  try {
    if (handle != nullptr) {
      slot->sender.send(Wrapper::adopt(handle));
    } else {
      slot->sender.send(std::unexpected(last_engine_error()));
    }
  } catch (...) {
    // Out of memory on an engine thread: the waiting side sees the channel closed.
  }
}

inline void complete_with_flag(bool succeeded, void* user_data) {
  std::unique_ptr<CompletionSlot<void>> slot(static_cast<CompletionSlot<void>*>(user_data));
  try {
    if (succeeded) {
      slot->sender.send({});
    } else {
      slot->sender.send(std::unexpected(last_engine_error()));
    }
  } catch (...) {
  }
}

}  // namespace vastrel_engine::detail
