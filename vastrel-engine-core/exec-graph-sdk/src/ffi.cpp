#include "ffi.hpp"

#include <cstring>
#include <variant>

#include "exec_graph_connector/ffi_error.hpp"

namespace vastrel_engine {

namespace tb = exec_graph_toolbox;

void set_last_error(Error error) { exec_graph_connector::set_last_error(std::move(error)); }

std::optional<Error> take_last_error() { return exec_graph_connector::take_last_error(); }

void set_null_pointer_error() { set_last_error(Error(kNullPointer)); }

std::string take_last_error_message() {
  std::optional<Error> error = take_last_error();
  return error ? error->message : std::string(kNoError);
}

void fatal(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

// ---- text ----

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the length of the
// maximal invalid prefix (at least 1), following the usual replacement rules.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char b = byte(i + k);
    unsigned char low = k == 1 ? lo : 0x80;
    unsigned char high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string text_in(const char* text) {
  if (text == nullptr) return {};
  std::string_view s(text);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(s, i, bad);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::optional<std::string> optional_text_in(const char* text) {
  if (text == nullptr) return std::nullopt;
  return text_in(text);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char* text_out(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) fatal("memory allocation failed");
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// ---- type descriptors ----

std::optional<PinDataType> decode_data_type(std::uint64_t value) {
  if (value >= (1ull << 36)) return std::nullopt;
  auto index = static_cast<std::uint32_t>(value & 0xffff'ffffull);
  auto container = static_cast<unsigned>((value >> 32) & 3);
  auto kind = static_cast<unsigned>((value >> 34) & 3);
  switch (kind) {
    case 0:
      if (index == 0 || container == 3) return std::nullopt;
      return tb::PinConcrete{index, static_cast<tb::PinContainer>(container)};
    case 1:
      if ((value & ((1ull << 34) - 1)) != 0) return std::nullopt;
      return tb::PinFlow{};
    case 2:
      if (container == 3) return std::nullopt;
      return tb::PinWildcard{static_cast<std::uint8_t>(index & 0xff),
                             static_cast<tb::PinContainer>(container)};
    default:
      return std::nullopt;
  }
}

std::uint64_t encode_data_type(const PinDataType& type) {
  if (std::holds_alternative<tb::PinFlow>(type)) return 0x400000000ull;
  if (const auto* w = std::get_if<tb::PinWildcard>(&type)) {
    return 0x800000000ull + (static_cast<std::uint64_t>(w->container) << 32) + w->idx;
  }
  const auto& c = std::get<tb::PinConcrete>(type);
  return (static_cast<std::uint64_t>(c.container) << 32) + c.scalar;
}

tb::SlotKey node_key_in(std::uint64_t id) {
  return tb::SlotKey{static_cast<std::uint32_t>(id & 0xffff'ffffull),
                     static_cast<std::uint32_t>(id >> 32) | 1u};
}

exec_graph_runner::RegistryReadGuard read_registry(const exec_graph_runner::SharedRegistry& r) {
  auto guard = r.read();
  if (!guard) fatal(guard.error().message);
  return std::move(*guard);
}

std::optional<exec_graph_runner::RegistryWriteGuard> write_registry(
    const exec_graph_runner::SharedRegistry& r) {
  auto guard = r.write();
  if (guard) return std::move(*guard);
  if (r.is_poisoned()) fatal(guard.error().message);
  set_last_error(std::move(guard.error()));
  return std::nullopt;
}

}  // namespace vastrel_engine
