#include "exec_graph_runner/values/value_budget.hpp"

#include <fmt/format.h>

#include <utility>

namespace exec_graph_runner {

namespace {

// The exceeded text of the run in progress on this thread, if any.
thread_local std::string* t_run_note = nullptr;

}  // namespace

exec_graph_toolbox::Result<void> check_value_bytes(std::uint64_t bytes, std::string_view what) {
  if (bytes <= kValueBudgetBytes) [[likely]] {
    return {};
  }
  std::string message = fmt::format(
      "run memory budget exceeded: a {} of {} bytes is more than the {} bytes ({} MiB) one "
      "value may take",
      what, bytes, kValueBudgetBytes, kValueBudgetBytes >> 20);
  if (t_run_note != nullptr && t_run_note->empty()) *t_run_note = message;
  return exec_graph_toolbox::fail(std::move(message));
}

std::string* exchange_value_budget_note(std::string* note) noexcept {
  return std::exchange(t_run_note, note);
}

}  // namespace exec_graph_runner
