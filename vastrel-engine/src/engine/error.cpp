#include "vastrel_engine/engine/error.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ostream>

namespace vastrel_engine {

void fatal(std::string_view message) {
  std::fprintf(stderr, "vastrel_engine binding: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

EngineError EngineError::from_handle(VSR_Error* handle) {
  if (handle == nullptr) fatal("engine error handle is null");
  return EngineError(Engine{handle});
}

EngineError EngineError::from_message(std::string text) {
  return EngineError(Message{std::move(text)});
}

EngineError::EngineError(EngineError&& other) noexcept : form_(std::move(other.form_)) {
  // The moved-from value must not release the handle a second time.
  if (auto* engine = std::get_if<Engine>(&other.form_)) engine->handle = nullptr;
}

EngineError& EngineError::operator=(EngineError&& other) noexcept {
  if (this != &other) {
    if (auto* engine = std::get_if<Engine>(&form_)) VSR_Error_free(engine->handle);
    form_ = std::move(other.form_);
    if (auto* engine = std::get_if<Engine>(&other.form_)) engine->handle = nullptr;
  }
  return *this;
}

EngineError::~EngineError() {
  if (auto* engine = std::get_if<Engine>(&form_)) VSR_Error_free(engine->handle);
}

const VSR_Error* EngineError::handle() const {
  const auto* engine = std::get_if<Engine>(&form_);
  return engine ? engine->handle : nullptr;
}

std::string EngineError::display() const {
  if (const auto* engine = std::get_if<Engine>(&form_)) {
    return take_engine_string(VSR_Error_format(engine->handle)).value_or(std::string());
  }
  return std::get<Message>(form_).text;
}

std::string EngineError::message() const {
  if (const auto* engine = std::get_if<Engine>(&form_)) {
    return take_engine_string(VSR_Error_message(engine->handle)).value_or(std::string());
  }
  return std::get<Message>(form_).text;
}

std::ostream& operator<<(std::ostream& out, const EngineError& error) {
  return out << error.display();
}

EngineError last_engine_error() {
  VSR_Error* error = VSR_last_error();
  if (error == nullptr) return EngineError::from_message("<no error>");
  return EngineError::from_handle(error);
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

void set_engine_error(std::string_view text) { VSR_set_error(engine_text(text).c_str()); }

std::optional<std::string> take_engine_string(char* text) {
  std::optional<std::string> copy;
  if (text != nullptr) copy = utf8_lossy(text);
  VSR_String_free(text);
  return copy;
}

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 with `bad` set to the length of the
// maximal invalid prefix (at least 1) to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view bytes, std::size_t at, std::size_t& bad,
                          bool& incomplete) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  incomplete = false;
  if (lead < 0x80) return 1;
  std::size_t width = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < width; ++i) {
    if (at + i >= bytes.size()) {
      bad = i;
      incomplete = true;
      return 0;
    }
    const unsigned char next = byte(at + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) {
      bad = i;
      return 0;
    }
  }
  return width;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 0;
    bool incomplete = false;
    const std::size_t width = utf8_sequence(bytes, at, bad, incomplete);
    if (width > 0) {
      out.append(bytes.substr(at, width));
      at += width;
    } else {
      out.append("\xEF\xBF\xBD");
      at += bad;
    }
  }
  return out;
}

std::expected<void, std::string> check_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 0;
    bool incomplete = false;
    const std::size_t width = utf8_sequence(bytes, at, bad, incomplete);
    if (width == 0) {
      if (incomplete) {
        return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(at));
      }
      return std::unexpected("invalid utf-8 sequence of " + std::to_string(bad) +
                             " bytes from index " + std::to_string(at));
    }
    at += width;
  }
  return {};
}

EngineResult<std::string> checked_text(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    return std::unexpected(EngineError::from_message(
        "nul byte found in provided data at position: " + std::to_string(nul)));
  }
  return std::string(text);
}

std::string engine_text(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') {
      out.append("\xEF\xBF\xBD");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

char* make_host_string(std::string_view text) {
  const std::string safe = engine_text(text);
  char* buffer = new char[safe.size() + 1];
  std::memcpy(buffer, safe.data(), safe.size());
  buffer[safe.size()] = '\0';
  return buffer;
}

extern "C" void free_host_string(char* text) {
  if (text == nullptr) return;
  text[0] = '\0';
  delete[] text;
}

std::uint32_t engine_version() { return VSR_version(); }

std::string EngineVersion::to_string() const {
  auto text = take_engine_string(VSR_format_version(value));
  if (!text) fatal("VSR_format_version returned null");
  return *std::move(text);
}

EngineResult<void> init_stdout_logger(std::uint32_t level) {
  const auto byte = static_cast<std::uint8_t>(std::min<std::uint32_t>(level, 255));
  if (!VSR_stdout_logger_init(byte)) return std::unexpected(last_engine_error());
  return {};
}

}  // namespace vastrel_engine
