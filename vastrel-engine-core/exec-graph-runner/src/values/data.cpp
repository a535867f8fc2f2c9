#include "exec_graph_runner/values/data.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_runner {

using exec_graph_toolbox::fail;

std::string_view reflect_kind_name(ReflectKind kind) {
  switch (kind) {
    case ReflectKind::Struct:
      return "struct";
    case ReflectKind::TupleStruct:
      return "tuple struct";
    case ReflectKind::Tuple:
      return "tuple";
    case ReflectKind::List:
      return "list";
    case ReflectKind::Array:
      return "array";
    case ReflectKind::Map:
      return "map";
    case ReflectKind::Set:
      return "set";
    case ReflectKind::Enum:
      return "enum";
    case ReflectKind::Opaque:
      return "opaque";
  }
  return "opaque";
}

std::string ApplyError::message() const {
  switch (kind) {
    case Kind::MismatchedKinds:
      return fmt::format("attempted to apply `{}` to `{}`", first, second);
    case Kind::MissingEnumField:
      return fmt::format("enum variant `{}` doesn't have a field named `{}`", first, second);
    case Kind::MismatchedTypes:
      return fmt::format("`{}` is not `{}`", first, second);
    case Kind::DifferentSize:
      return fmt::format("attempted to apply type with {} size to a type with {} size", first,
                         second);
    case Kind::UnknownVariant:
      return fmt::format("variant with name `{}` does not exist on enum `{}`", second, first);
  }
  return "apply failed";
}

// ---------------------------------------------------------------------------
// Identity names

std::optional<std::string_view> TypeTable::bare_name() const {
  return detail::last_segment(type_path());
}

std::optional<std::string_view> TypeTable::module_path() const {
  std::string_view path = type_path();
  std::string_view head = path.substr(0, path.find('<'));
  auto pos = head.rfind("::");
  if (pos == std::string_view::npos) return std::nullopt;
  return path.substr(0, pos);
}

std::optional<std::string_view> TypeTable::package_name() const {
  auto module = module_path();
  if (!module) return std::nullopt;
  return package_name_of(*module);
}

std::string_view package_name_of(std::string_view module_path) {
  return module_path.substr(0, module_path.find(':'));
}

// ---------------------------------------------------------------------------
// Shared blocks

namespace detail {

void* allocate_block(std::size_t size, std::size_t align) {
  std::size_t block_align = align < alignof(DataHeader) ? alignof(DataHeader) : align;
  std::size_t offset = value_offset(align);
  void* block = ::operator new(offset + size, std::align_val_t(block_align), std::nothrow);
  if (block == nullptr) {
    std::fputs("out of memory while allocating an engine value\n", stderr);
    std::abort();
  }
  auto* header = ::new (block) DataHeader;
  header->strong.store(1, std::memory_order_relaxed);
  header->weak.store(1, std::memory_order_relaxed);
  return static_cast<char*>(block) + offset;
}

void free_block(void* value, std::size_t align) noexcept {
  std::size_t block_align = align < alignof(DataHeader) ? alignof(DataHeader) : align;
  DataHeader* header = header_of(value, align);
  header->~DataHeader();
  ::operator delete(static_cast<void*>(header), std::align_val_t(block_align));
}

void count_overflow() {
  std::fputs("engine value reference count overflow\n", stderr);
  std::abort();
}

void release_count(void* value, const TypeTable* table) noexcept {
  if (header_of(value, table->align)->strong.fetch_sub(1, std::memory_order_release) == 1) {
    release_last(value, table);
  }
}

void release_last(void* value, const TypeTable* table) noexcept {
  // Pairs with the release decrements of every other handle.
  std::atomic_thread_fence(std::memory_order_acquire);
  table->drop(value);
  DataHeader* header = header_of(value, table->align);
  if (header->weak.fetch_sub(1, std::memory_order_release) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    free_block(value, table->align);
  }
}

}  // namespace detail

static_assert(alignof(TypeTable) >= 4, "type table addresses carry two tag bits");

std::uint64_t Data::strong_count() const {
  if (bits_ == 0) return 0;
  if (is_inline()) return 1;
  return detail::header_of(word_.block, table()->align)->strong.load(std::memory_order_relaxed);
}

Data::Raw Data::into_raw() && {
  const TypeTable* t = table();
  if (t == nullptr) return Raw{};
  if (is_borrowed()) {
    Data owned = clone();
    reset();
    return std::move(owned).into_raw();
  }
  if (is_inline()) {
    // The C interface's records always name a shared block.
    void* place = detail::allocate_block(t->size, t->align);
    std::memcpy(place, word_.bytes, t->size);
    word_ = Word{};
    bits_ = 0;
    return Raw{place, t};
  }
  Raw raw{word_.block, t};
  word_ = Word{};
  bits_ = 0;
  return raw;
}

void Data::make_compact() {
  const TypeTable* t = table();
  if (t == nullptr || is_inline() || !t->fits_inline) return;
  Word w;
  std::memcpy(w.bytes, word_.block, t->size);
  reset();
  word_ = w;
  bits_ = reinterpret_cast<std::uintptr_t>(t) | kInlineTag;
}

// ---------------------------------------------------------------------------
// Views

std::size_t DataRef::field_count() const {
  if (table_ == nullptr) return 0;
  if (table_->kind != ReflectKind::Struct && table_->kind != ReflectKind::TupleStruct) return 0;
  return table_->len(value_);
}

DataRef DataRef::field(std::string_view name) const {
  if (table_ == nullptr || table_->kind != ReflectKind::Struct) return {};
  std::size_t n = table_->len(value_);
  for (std::size_t i = 0; i < n; ++i) {
    if (table_->name_at(value_, i) == name) return table_->at(value_, i);
  }
  return {};
}

DataRef DataRef::field_at(std::size_t index) const {
  if (table_ == nullptr) return {};
  if (table_->kind != ReflectKind::Struct && table_->kind != ReflectKind::TupleStruct) return {};
  return table_->at(value_, index);
}

std::string_view DataRef::field_name_at(std::size_t index) const {
  if (table_ == nullptr || table_->kind != ReflectKind::Struct) return {};
  return table_->name_at(value_, index);
}

std::size_t DataRef::list_len() const {
  if (table_ == nullptr || table_->kind != ReflectKind::List) return 0;
  return table_->len(value_);
}

DataRef DataRef::list_at(std::size_t index) const {
  if (table_ == nullptr || table_->kind != ReflectKind::List) return {};
  return table_->at(value_, index);
}

std::string_view DataRef::variant_name() const {
  if (table_ == nullptr || table_->kind != ReflectKind::Enum) return {};
  return table_->variant_name(value_);
}

DataRef DataRef::variant_field(std::size_t index) const {
  if (table_ == nullptr || table_->kind != ReflectKind::Enum) return {};
  return table_->at(value_, index);
}

const TypeTable* DataRef::represented_type() const {
  if (table_ == nullptr) return nullptr;
  return table_->represented(value_);
}

std::string DataRef::debug_text(bool pretty) const {
  std::string out;
  if (table_ != nullptr) table_->debug(value_, out, pretty);
  return out;
}

Data DataRef::clone_value() const {
  if (table_ == nullptr) return {};
  return table_->clone(value_);
}

std::optional<bool> DataRef::partial_eq(DataRef other) const {
  if (table_ == nullptr) return std::nullopt;
  return table_->partial_eq(value_, other);
}

std::optional<std::uint64_t> DataRef::hash() const {
  if (table_ == nullptr) return std::nullopt;
  return table_->hash(value_);
}

// ---------------------------------------------------------------------------
// Debug forms

void debug_bool(bool value, std::string& out) { out += value ? "true" : "false"; }
void debug_i64(std::int64_t value, std::string& out) { out += fmt::format("{}", value); }
void debug_u64(std::uint64_t value, std::string& out) { out += fmt::format("{}", value); }

void debug_u128(u128 value, std::string& out) {
  char buf[48];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n > 0) out += buf[--n];
}

void debug_i128(i128 value, std::string& out) {
  if (value < 0) {
    out += '-';
    debug_u128(u128(0) - static_cast<u128>(value), out);
  } else {
    debug_u128(static_cast<u128>(value), out);
  }
}

void debug_f64(double value, std::string& out) { exec_graph_toolbox::format_f64_to(value, out); }

void debug_f32(float value, std::string& out) {
  // Shortest text that reads back to the 32-bit value.
  if (!std::isfinite(value)) {
    exec_graph_toolbox::format_f64_to(static_cast<double>(value), out);
    return;
  }
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

void debug_quoted(std::string_view text, std::string& out) {
  exec_graph_toolbox::debug_quoted_to(text, out);
}

std::string indent_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

namespace detail {

void debug_struct_like(DataRef self, std::string_view name, std::string& out, bool pretty) {
  bool named = self.kind() == ReflectKind::Struct;
  std::size_t n = self.field_count();
  out += name;
  if (named) {
    if (n == 0) return;
    out += pretty ? " {\n" : " { ";
  } else {
    out += pretty ? "(\n" : "(";
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::string item;
    if (named) {
      item += self.field_name_at(i);
      item += ": ";
    }
    item += self.field_at(i).debug_text(pretty);
    if (pretty) {
      out += "    ";
      out += indent_lines(item);
      out += ",\n";
    } else {
      if (i > 0) out += ", ";
      out += item;
    }
  }
  if (named) {
    out += pretty ? "}" : " }";
  } else {
    out += ")";
  }
}

std::optional<bool> struct_like_partial_eq(DataRef self, DataRef other) {
  if (!other || other.kind() != self.kind()) return false;
  std::size_t n = self.field_count();
  if (other.field_count() != n) return false;
  bool named = self.kind() == ReflectKind::Struct;
  for (std::size_t i = 0; i < n; ++i) {
    DataRef mine = self.field_at(i);
    DataRef theirs = named ? other.field(self.field_name_at(i)) : other.field_at(i);
    if (!theirs) return false;
    std::optional<bool> eq = mine.partial_eq(theirs);
    if (!eq) return std::nullopt;
    if (!*eq) return false;
  }
  return true;
}

std::optional<ApplyError> mismatched_types(DataRef source, std::string_view target_path) {
  return ApplyError{ApplyError::Kind::MismatchedTypes, std::string(source.type_path()),
                    std::string(target_path)};
}

std::optional<ApplyError> mismatched_kinds(DataRef source, ReflectKind target_kind) {
  std::string from = source ? std::string(reflect_kind_name(*source.kind())) : "none";
  return ApplyError{ApplyError::Kind::MismatchedKinds, std::move(from),
                    std::string(reflect_kind_name(target_kind))};
}

std::optional<ApplyError> apply_to(void* target, const TypeTable* table, DataRef source) {
  return table->try_apply(target, source);
}

std::optional<ApplyError> struct_try_apply(ReflectKind kind, std::span<const FieldDesc> fields,
                                           void* value, DataRef source) {
  if (!source || source.kind() != kind) return mismatched_kinds(source, kind);
  if (kind == ReflectKind::Struct) {
    for (std::size_t i = 0; i < source.field_count(); ++i) {
      std::string_view name = source.field_name_at(i);
      for (const FieldDesc& f : fields) {
        if (f.name != name) continue;
        if (auto err = f.type->try_apply(f.get_mut(value), source.field_at(i))) return err;
      }
    }
    return std::nullopt;
  }
  std::size_t n = std::min(fields.size(), source.field_count());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto err = fields[i].type->try_apply(fields[i].get_mut(value), source.field_at(i))) {
      return err;
    }
  }
  return std::nullopt;
}

std::string compose_generic_path(std::string_view prefix, std::string_view element_path) {
  std::string out(prefix);
  out += element_path;
  out += '>';
  return out;
}

std::string_view intern_generic_path(std::string_view prefix, const TypeTable* element,
                                     bool short_form) {
  static std::mutex mutex;
  // Never destroyed: paths may be named during shutdown.
  static auto* paths =
      new std::map<std::pair<std::string, const TypeTable*>, std::unique_ptr<std::string>>();
  std::lock_guard lock(mutex);
  auto& slot = (*paths)[{std::string(prefix), element}];
  if (!slot) {
    slot = std::make_unique<std::string>(
        compose_generic_path(prefix, short_form ? element->short_path() : element->type_path()));
  }
  return *slot;
}

std::optional<bool> list_partial_eq(DataRef self, DataRef other) {
  if (!other || other.kind() != ReflectKind::List) return false;
  std::size_t n = self.list_len();
  if (other.list_len() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<bool> eq = self.list_at(i).partial_eq(other.list_at(i));
    if (!eq) return std::nullopt;
    if (!*eq) return false;
  }
  return true;
}

std::optional<bool> enum_partial_eq(DataRef self, DataRef other) {
  if (!other || other.kind() != ReflectKind::Enum) return false;
  if (self.variant_name() != other.variant_name()) return false;
  for (std::size_t i = 0;; ++i) {
    DataRef a = self.variant_field(i);
    DataRef b = other.variant_field(i);
    if (!a && !b) return true;
    if (!a || !b) return false;
    std::optional<bool> eq = a.partial_eq(b);
    if (!eq) return std::nullopt;
    if (!*eq) return false;
  }
}

void debug_list(DataRef self, std::string& out, bool pretty) {
  std::size_t n = self.list_len();
  if (n == 0) {
    out += "[]";
    return;
  }
  out += pretty ? "[\n" : "[";
  for (std::size_t i = 0; i < n; ++i) {
    std::string item = self.list_at(i).debug_text(pretty);
    if (pretty) {
      out += "    ";
      out += indent_lines(item);
      out += ",\n";
    } else {
      if (i > 0) out += ", ";
      out += item;
    }
  }
  out += "]";
}

void debug_option(DataRef self, std::string& out, bool pretty) {
  DataRef inner = self.variant_field(0);
  if (!inner) {
    out += "None";
    return;
  }
  if (pretty) {
    out += "Some(\n    ";
    out += indent_lines(inner.debug_text(true));
    out += ",\n)";
  } else {
    out += "Some(";
    out += inner.debug_text(false);
    out += ")";
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// JSON

// The JSON layer owns the reader's message wording; these forward to it.
std::string json_unexpected(const Json& json) { return exec_graph_toolbox::json_unexpected(json); }

Error json_invalid_type(const Json& json, std::string_view expected) {
  return exec_graph_toolbox::json_invalid_type(json, expected);
}

Error json_invalid_value(const Json& json, std::string_view expected) {
  return exec_graph_toolbox::json_invalid_value(json, expected);
}

Error json_invalid_length(std::size_t length, std::string_view expected) {
  return exec_graph_toolbox::json_invalid_length(length, expected);
}

Json json_from_f64(double value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

Result<Json> serialize_with(const TypeTable* table, DataRef value) {
  if (table == nullptr || table->to_json == nullptr) return fail("type is not serializable");
  if (!value || value.table() == nullptr || value.table()->is_dynamic() ||
      value.type_id() != table->concrete_type_id()) {
    return fail("wrong data type");
  }
  return table->to_json(value.value());
}

Result<Data> deserialize_with(const TypeTable* table, const Json& json) {
  if (table == nullptr || table->from_json == nullptr) return fail("type is not deserializable");
  return table->from_json(json);
}

}  // namespace exec_graph_runner
