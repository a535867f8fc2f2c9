#pragma once
// The engine's one error value: a message and the graph path where it arose.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace exec_graph_toolbox {

struct PinIn {
  std::string name;
  bool operator==(const PinIn&) const = default;
};
struct PinOut {
  std::string name;
  bool operator==(const PinOut&) const = default;
};
using Pin = std::variant<PinIn, PinOut>;

struct StackFrame {
  std::string name;
  std::optional<Pin> pin;
  bool operator==(const StackFrame&) const = default;
};

// Outermost frame first.
using StackTrace = std::vector<StackFrame>;

struct Error {
  std::string message;
  StackTrace backtrace;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, StackTrace trace) : message(std::move(msg)), backtrace(std::move(trace)) {}

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("node not found");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Cuts `path` at every "::"; every piece, empty ones included, is one frame.
StackTrace split_path(std::string_view path);
// As split_path, with the pin set on the last frame.
StackTrace split_path_with(std::string_view path, std::string_view pin, bool is_input);

Error error_at_path(std::string message, std::string_view path);
Error error_at_input(std::string message, std::string_view path, std::string_view pin);
// Reading errors of the JSON layer and version/type-name parse errors carry no trace.
Error error_from_json(std::string json_error_text);
Error error_from_version(std::string version_error_text);
Error error_from_type_name(std::string_view type_name_error_text);

// "Error: <message>\n" then "  <frame><pin suffix>\n" per frame.
std::string error_fmt(const Error& error);

// How much of a quoted outside text a message repeats.
inline constexpr std::size_t kQuotedInputLimit = 256;
// `text` itself when short; else its first `kQuotedInputLimit` bytes (cut on a UTF-8
// boundary), so a huge input never makes a huge message.
std::string_view quoted_excerpt(std::string_view text);
// A new error without frames whose message is error_fmt(error): how a failure that would
// lose its frames on the way to a host (file loading, asynchronous completions) keeps
// them, as lines of the message.
Error flatten_error_to_display_text(const Error& error);
// Frames only, one per line, no indent, no trailing line feed.
std::string stack_trace_text(const StackTrace& trace);
// The debug form used in diagnostic logs and invariant failures.
std::string error_debug(const Error& error);

// A broken internal invariant: print and stop the process.
[[noreturn]] void invariant_failed(std::string_view what);

}  // namespace exec_graph_toolbox
