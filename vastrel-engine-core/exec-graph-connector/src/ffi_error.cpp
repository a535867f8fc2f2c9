#include "exec_graph_connector/ffi_error.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace exec_graph_connector {

namespace {

struct ErrorSlot {
  std::optional<Error> error;
  bool alive = true;
  ~ErrorSlot() {
    alive = false;
    error.reset();
  }
};

thread_local ErrorSlot error_slot;

[[noreturn]] void slot_gone() {
  std::fputs("cannot access a Thread Local Storage value during or after destruction\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void set_last_error(Error error) {
  if (!error_slot.alive) {
    // Release first, then stop: the slot is gone.
    { Error dropped = std::move(error); }
    slot_gone();
  }
  error_slot.error = std::move(error);
}

std::optional<Error> take_last_error() {
  if (!error_slot.alive) slot_gone();
  return std::exchange(error_slot.error, std::nullopt);
}

Error take_last_error_or_none() {
  std::optional<Error> error = take_last_error();
  return error ? std::move(*error) : Error(kNoError);
}

Error flatten_error(const Error& error) { return Error(exec_graph_toolbox::error_fmt(error)); }

}  // namespace exec_graph_connector
