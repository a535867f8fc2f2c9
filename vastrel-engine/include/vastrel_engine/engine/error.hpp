// Errors, strings and texts crossing the engine's C interface, and the two stand-alone
// services (version text, standard-output logger). Every other wrapper builds on these.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vastrel_engine.h"

namespace vastrel_engine {

// A broken engine invariant or a broken precondition of the binding: prints and aborts.
[[noreturn]] void fatal(std::string_view message);

// The error of every fallible binding operation: an owned engine error handle, or a text.
class EngineError {
 public:
  // Owns one VSR_Error, released exactly once.
  struct Engine {
    VSR_Error* handle = nullptr;
  };
  struct Message {
    std::string text;
  };

  // Takes the handle over (null is a broken invariant).
  static EngineError from_handle(VSR_Error* handle);
  static EngineError from_message(std::string text);

  EngineError(EngineError&& other) noexcept;
  EngineError& operator=(EngineError&& other) noexcept;
  EngineError(const EngineError&) = delete;
  EngineError& operator=(const EngineError&) = delete;
  ~EngineError();

  bool is_engine() const { return std::holds_alternative<Engine>(form_); }
  // The engine handle of the Engine form (borrowed), null for the Message form.
  const VSR_Error* handle() const;
  // The Engine form displays as VSR_Error_format gives it (empty when that is null), the
  // Message form as its text.
  std::string display() const;
  // The bare message: VSR_Error_message for the Engine form, the text otherwise.
  std::string message() const;

 private:
  explicit EngineError(std::variant<Engine, Message> form) : form_(std::move(form)) {}
  std::variant<Engine, Message> form_;
};

std::ostream& operator<<(std::ostream& out, const EngineError& error);

template <class T>
using EngineResult = std::expected<T, EngineError>;

// Takes the calling thread's last error; an empty slot reads "<no error>".
EngineError last_engine_error();
// Replaces the calling thread's last error with this text (used by callbacks before they
// return their failure value).
void set_engine_error(std::string_view text);

// The text of the exception being handled ("unknown exception" for a non-standard one).
std::string current_exception_text();

// Runs the body of a callback the engine calls: an exception never reaches the engine, it
// becomes the last error and the callback's failure value.
template <class R, class Body>
R guard_callback(R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_engine_error(current_exception_text());
  }
  return failure;
}

// Copies an engine string (lossy UTF-8) and releases it with VSR_String_free; null gives
// no text (and is still handed to VSR_String_free).
std::optional<std::string> take_engine_string(char* text);

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Checks bytes for UTF-8; the error text names the first bad sequence.
std::expected<void, std::string> check_utf8(std::string_view bytes);

// A text argument that the engine reports on: a NUL byte inside is refused with
// "nul byte found in provided data at position: N".
EngineResult<std::string> checked_text(std::string_view text);
// A text argument of the binding's own making: NUL bytes inside become U+FFFD so that the
// engine sees the whole text.
std::string engine_text(std::string_view text);

// A string the binding allocates for the engine (debug and serialise callbacks), with
// free_host_string as its release function.
char* make_host_string(std::string_view text);
extern "C" void free_host_string(char* text);

// VSR_version.
std::uint32_t engine_version();
// The version the simulator is built for (0.7.1.2).
inline constexpr std::uint32_t expected_engine_version = 459010;

// A version value that displays through VSR_format_version.
struct EngineVersion {
  std::uint32_t value = 0;
  std::string to_string() const;
};

// Installs the engine's standard-output logger (0 trace .. 5 off), once per process.
EngineResult<void> init_stdout_logger(std::uint32_t level);

}  // namespace vastrel_engine
