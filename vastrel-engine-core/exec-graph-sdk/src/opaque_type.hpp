#pragma once
// `FFIOpaqueType`: the engine value holding one host object of a C opaque data type. One
// value type serves every such data type; the type identity word tells them apart.
// The value owns its host object: the last release calls dispose once.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "exec_graph_runner/values/data.hpp"
#include "vastrel_engine.h"

namespace vastrel_engine {

struct FFIOpaqueType {
  void* ptr = nullptr;
  VSR_OpaqueDisposeFn dispose = nullptr;
  std::uint64_t type_identity = 0;
  VSR_OpaqueDebugFn debug = nullptr;

  FFIOpaqueType() = default;
  FFIOpaqueType(void* p, VSR_OpaqueDisposeFn d, std::uint64_t id, VSR_OpaqueDebugFn dbg)
      : ptr(p), dispose(d), type_identity(id), debug(dbg) {}
  FFIOpaqueType(const FFIOpaqueType&) = delete;
  FFIOpaqueType& operator=(const FFIOpaqueType&) = delete;
  FFIOpaqueType(FFIOpaqueType&& o) noexcept
      : ptr(std::exchange(o.ptr, nullptr)),
        dispose(std::exchange(o.dispose, nullptr)),
        type_identity(o.type_identity),
        debug(o.debug) {}
  // Taking over a whole value disposes the old host object.
  FFIOpaqueType& operator=(FFIOpaqueType&& o) noexcept {
    if (this != &o) {
      release();
      ptr = std::exchange(o.ptr, nullptr);
      dispose = std::exchange(o.dispose, nullptr);
      type_identity = o.type_identity;
      debug = o.debug;
    }
    return *this;
  }
  ~FFIOpaqueType() { release(); }

 private:
  void release() noexcept {
    if (dispose != nullptr && ptr != nullptr) dispose(ptr);
    ptr = nullptr;
    dispose = nullptr;
  }
};

// Debug form through the host's callback, or `FFIOpaqueType(0x...)` without one.
void debug_opaque(const FFIOpaqueType& value, std::string& out, bool pretty);

}  // namespace vastrel_engine

template <>
struct exec_graph_runner::ValueType<vastrel_engine::FFIOpaqueType> {
  static constexpr std::string_view type_path = "vastrel_engine::opaque_type::FFIOpaqueType";
  static constexpr std::string_view short_path = "FFIOpaqueType";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const vastrel_engine::FFIOpaqueType& value, std::string& out, bool pretty) {
    vastrel_engine::debug_opaque(value, out, pretty);
  }
  // A host object cannot be copied: a deep copy gives no value.
  static Data clone(const vastrel_engine::FFIOpaqueType&) { return Data{}; }
  // A borrowed source can never be taken over without two owners of one host object, so
  // applying is refused for every source.
  static std::optional<ApplyError> try_apply(vastrel_engine::FFIOpaqueType&, DataRef source) {
    return ApplyError{ApplyError::Kind::MismatchedTypes, std::string(source.type_path()),
                      std::string(type_path)};
  }
};
