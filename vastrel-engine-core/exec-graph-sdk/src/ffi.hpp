#pragma once
// What every export module shares: the per-thread last-error slot, the guard that keeps
// failures from unwinding into the host, text conversions, the type descriptor codec and
// the counted handle records behind the shared C handles.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/resource_set.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "vastrel_engine.h"

// The record behind an Error handle.
struct VSR_Error {
  exec_graph_toolbox::Error error;
};

namespace vastrel_engine {

using exec_graph_toolbox::Error;
using exec_graph_toolbox::PinDataType;
using exec_graph_toolbox::Result;

inline constexpr const char* kNullPointer = "null pointer";
inline constexpr const char* kInvalidUtf8 = "invalid UTF-8";
inline constexpr const char* kNoError = "<no error>";

// ---- last-error slot (one per thread) ----

void set_last_error(Error error);
std::optional<Error> take_last_error();
// Stores "null pointer".
void set_null_pointer_error();
// The slot's message for quoting a failed host callback, "<no error>" when empty.
std::string take_last_error_message();

// ---- no unwinding across the interface ----

[[noreturn]] void fatal(std::string_view what);

// Runs an export body; anything thrown stops the process instead of reaching the host.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    fatal("memory allocation failed");
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("unknown exception");
  }
}

// ---- text ----

// Lossy UTF-8: every invalid sequence becomes U+FFFD. NULL gives the empty text.
std::string text_in(const char* text);
std::optional<std::string> optional_text_in(const char* text);
bool is_valid_utf8(std::string_view text);
// A new C string for the host (released with VSR_String_free); NULL when the text holds
// a NUL character.
char* text_out(std::string_view text);

// ---- type descriptors ----

std::optional<PinDataType> decode_data_type(std::uint64_t value);
std::uint64_t encode_data_type(const PinDataType& type);

// ---- node identifiers ----

exec_graph_toolbox::SlotKey node_key_in(std::uint64_t id);
inline std::uint64_t node_key_out(exec_graph_toolbox::SlotKey key) {
  return (static_cast<std::uint64_t>(key.version) << 32) | key.index;
}

// ---- values ----

inline exec_graph_runner::Data data_in(VSR_Data data) {
  return exec_graph_runner::Data::from_raw(
      {data.value, static_cast<const exec_graph_runner::TypeTable*>(data.type_table)});
}
inline VSR_Data data_out(exec_graph_runner::Data data) {
  auto raw = std::move(data).into_raw();
  return VSR_Data{raw.value, raw.table};
}
inline exec_graph_runner::DataRef ref_in(VSR_DataRef ref) {
  if (ref.type_table == nullptr) return {};
  return exec_graph_runner::DataRef(
      ref.value, static_cast<const exec_graph_runner::TypeTable*>(ref.type_table));
}
inline VSR_DataRef ref_out(exec_graph_runner::DataRef ref) {
  return VSR_DataRef{ref.value(), ref.table()};
}

// ---- counted handles ----

// The record behind a shared C handle: its own owner count and the engine's handle.
template <class T>
struct Counted {
  std::atomic<std::uint64_t> count{1};
  T value;

  explicit Counted(T v) : value(std::move(v)) {}
};

template <class T>
Counted<T>* counted_clone(Counted<T>* handle) {
  if (handle == nullptr) return nullptr;
  if (handle->count.fetch_add(1, std::memory_order_relaxed) >= (1ull << 62)) {
    fatal("reference count overflow");
  }
  return handle;
}
template <class T>
void counted_free(Counted<T>* handle) {
  if (handle == nullptr) return;
  std::uint64_t before = handle->count.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 0) fatal("assertion failed: Arc::strong_count(&arc) > 0");
  if (before == 1) delete handle;
}

using RegistryHandle = Counted<exec_graph_runner::SharedRegistry>;
using ResourceSetHandle = Counted<exec_graph_runner::ResourceSet>;

inline RegistryHandle* registry_handle(VSR_Registry* handle) {
  return reinterpret_cast<RegistryHandle*>(handle);
}
inline VSR_Registry* registry_out(RegistryHandle* handle) {
  return reinterpret_cast<VSR_Registry*>(handle);
}
// The shared registry behind a handle address, or null for a NULL address or handle.
inline const exec_graph_runner::SharedRegistry* registry_in(VSR_Registry* const* address) {
  if (address == nullptr || *address == nullptr) return nullptr;
  return &registry_handle(*address)->value;
}
inline VSR_Registry* new_registry_handle(exec_graph_runner::SharedRegistry registry) {
  return registry_out(new RegistryHandle(std::move(registry)));
}

inline VSR_ResourceSet* new_resource_set_handle(exec_graph_runner::ResourceSet set) {
  return reinterpret_cast<VSR_ResourceSet*>(new ResourceSetHandle(std::move(set)));
}
inline exec_graph_runner::ResourceSet* resource_set_in(VSR_ResourceSet* const* address) {
  if (address == nullptr || *address == nullptr) return nullptr;
  return &reinterpret_cast<ResourceSetHandle*>(*address)->value;
}

// Takes the registry's read lock; a poisoned lock is a broken invariant here.
exec_graph_runner::RegistryReadGuard read_registry(const exec_graph_runner::SharedRegistry& r);
// Takes the write lock; a poisoned lock is a broken invariant here. A write this thread
// cannot take (it reads the registry already, as inside a builder) leaves its error in
// the slot and gives nothing.
std::optional<exec_graph_runner::RegistryWriteGuard> write_registry(
    const exec_graph_runner::SharedRegistry& r);

}  // namespace vastrel_engine
