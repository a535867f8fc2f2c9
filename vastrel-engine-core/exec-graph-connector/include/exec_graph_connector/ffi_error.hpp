#pragma once
// The per-thread last-error slot of the C interface. Exports store their failure here just
// before they return false or NULL; host callbacks store theirs with VSR_set_error and the
// engine takes it on the same thread.

#include <optional>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector {

using exec_graph_toolbox::Error;

inline constexpr const char* kNoError = "<no error>";
inline constexpr const char* kCancelled = "CANCELLED";

// Stores `error` in the calling thread's slot, releasing what was there.
void set_last_error(Error error);
// Moves the slot's error out; none when empty.
std::optional<Error> take_last_error();
// The slot's error, or "<no error>" when a host callback reported failure without one.
Error take_last_error_or_none();

// A frameless error whose message is `error`'s display text ("Error: <message>\n" and one
// line per frame), the form in which agent and connector creation report their failure.
Error flatten_error(const Error& error);

}  // namespace exec_graph_connector
