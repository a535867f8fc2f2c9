#pragma once
// The size one string or list value a node may build. A graph that doubles a text on every
// tick would otherwise grow until the process is out of memory.
//
// A value past the budget fails where it is built, and the run in progress on this thread,
// if any, is told through the note the runtime sets for the length of the run, so that no
// catch frame takes the failure and the whole run stops. Outside a run a value that is too
// big still fails, as any node error.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner {

// Bytes of one string or list value a node may build (a list counts its elements and the
// bytes of the texts it holds).
inline constexpr std::uint64_t kValueBudgetBytes = std::uint64_t{64} << 20;

// Fails when a value of `bytes` would pass the budget, and then writes the failure into this
// thread's run note unless it holds one already. `what` names the value ("string", "list").
exec_graph_toolbox::Result<void> check_value_bytes(std::uint64_t bytes, std::string_view what);

// Sets this thread's run note (null: no run in progress) and returns the one it replaces.
// The text stays owned by the caller and must outlive its time as the note.
std::string* exchange_value_budget_note(std::string* note) noexcept;

// The bytes a list of `count` elements of `T` is held to: the elements, and what texts hold.
template <class T>
std::uint64_t list_budget_bytes(const std::vector<T>& list, std::uint64_t extra_elements = 0) {
  std::uint64_t bytes = (list.size() + extra_elements) * sizeof(T);
  if constexpr (std::is_same_v<T, std::string>) {
    for (const std::string& text : list) bytes += text.size();
  }
  return bytes;
}

}  // namespace exec_graph_runner
