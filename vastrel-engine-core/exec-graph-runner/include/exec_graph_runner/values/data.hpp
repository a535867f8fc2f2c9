#pragma once
// Engine values: shared, immutable, dynamically typed.
//
// `Data` owns one reference to a value in a reference-counted block (two
// atomic counters, then the value); `DataRef` borrows a value and owns nothing.
// Both are two words: the value's address and its type's `TypeTable`. Cloning
// or dropping a `Data` is one atomic operation; a type test compares two
// 128-bit identifiers and allocates nothing; reads return references.
//
//   Data d = Data::make(std::int64_t{5});
//   if (const std::int64_t* v = d.downcast_ref<std::int64_t>()) use(*v);
//   Data e = d.clone();              // same value, count + 1
//   DataRef r = d;                   // borrowed, lives no longer than `d`
//
// A value is never changed once it is inside a `Data`; make a new one instead.
//
// Defining a new value type
// -------------------------
// Specialise `ValueType<T>` in namespace exec_graph_runner. Required members:
// `type_path` and `kind`. Everything else is optional and has a default.
//
//   struct Vec2 { double x = 0, y = 0; };
//   template <>
//   struct exec_graph_runner::ValueType<Vec2> {
//     static constexpr std::string_view type_path = "exec_graph_runner::geom::types::Vec2";
//     static constexpr ReflectKind kind = ReflectKind::Struct;
//     static constexpr std::array fields = {field<&Vec2::x>("x"), field<&Vec2::y>("y")};
//     // Optional hooks (signatures exactly as shown):
//     //   static constexpr std::string_view short_path = "Vec2";   // default: last segment
//     //   static void debug(const Vec2&, std::string& out, bool pretty);
//     //   static std::optional<bool> partial_eq(const Vec2&, DataRef other);
//     //   static std::optional<std::uint64_t> hash(const Vec2&);
//     //   static Data clone(const Vec2&);                      // deep copy
//     //   static std::optional<ApplyError> try_apply(Vec2&, DataRef source);
//     //   static Vec2 default_value();                         // default: Vec2{}
//     //   static Data from_reflect(DataRef);                   // null Data = none
//     //   static Result<Json> to_json(const Vec2&);
//     //   static Result<Vec2> from_json(const Json&);
//   };
//
// Field types must be value types themselves (`double` is "f64"). Defaults by
// kind: structures print as `Vec2 { x: 1.0, y: 2.0 }`, tuple structures as
// `Name(...)`; opaque types must give `debug`. Opaque types with `operator==`
// compare equal to values of the same type. Then:
//   Data::make(Vec2{1, 2}), data.is<Vec2>(), data.downcast_ref<Vec2>(),
//   type_table<Vec2>(), type_id_of<Vec2>(),
//   serialize_value<Vec2>(ref), deserialize_value<Vec2>(json).
//
// The option and array forms of any value type T are `std::optional<T>` and
// `std::vector<T>`; they are value types already (kinds enumeration and list,
// their own identifiers, paths "core::option::Option<T>" and "alloc::vec::Vec<T>"),
// and serialise as null-or-T and as a JSON array of T.
//
// A specialisation must be visible wherever its type becomes a `Data`: declare
// it in the header that declares the type. Other value types: text.hpp (`Text`),
// uuid.hpp (`Uuid`), enum_value.hpp (`EnumValue`, `BitmaskValue`), json_value.hpp
// (`JsonValue`), var_name.hpp (`VarName`); dynamic mirrors (`DynamicStruct`,
// `DynamicTupleStruct`, `DynamicList`) are in value_types.hpp.

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "exec_graph_runner/values/type_id.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner {

using exec_graph_toolbox::Error;
using exec_graph_toolbox::Result;
using Json = nlohmann::ordered_json;

__extension__ using i128 = __int128;
__extension__ using u128 = unsigned __int128;

enum class ReflectKind : std::uint8_t {
  Struct,       // named fields
  TupleStruct,  // unnamed fields
  Tuple,
  List,
  Array,
  Map,
  Set,
  Enum,
  Opaque,  // no inner structure exposed
};
// "struct", "tuple struct", "tuple", "list", "array", "map", "set", "enum", "opaque".
std::string_view reflect_kind_name(ReflectKind kind);

// Why applying one value onto another failed.
struct ApplyError {
  enum class Kind : std::uint8_t {
    MismatchedKinds,   // first: source kind, second: target kind
    MissingEnumField,  // first: variant name, second: field name
    MismatchedTypes,   // first: source type path, second: target type path
    DifferentSize,     // first: source size, second: target size
    UnknownVariant,    // first: enumeration name, second: variant name
  };
  Kind kind;
  std::string first;
  std::string second;

  bool operator==(const ApplyError&) const = default;
  std::string message() const;
};

class Data;
class DataRef;
struct TypeTable;
struct TypeInfo;

// The operations every value of a type supports. One constant table per type;
// build it with `ValueType<T>` and get it with `type_table<T>()`.
struct TypeTable {
  // Null for dynamic values, which have no concrete type.
  detail::TypeIdTag* id_tag;
  std::string_view (*type_path_fn)();
  std::string_view (*short_path_fn)();
  ReflectKind kind;
  std::size_t size;
  std::size_t align;
  // A plain value a `Data` may hold in the handle itself (see `Data::make_inline`).
  bool fits_inline;
  void (*drop)(void* value) noexcept;
  // Deep copy into a new shared value.
  Data (*clone)(const void* value);
  void (*debug)(const void* value, std::string& out, bool pretty);
  std::optional<bool> (*partial_eq)(const void* value, DataRef other);
  std::optional<std::uint64_t> (*hash)(const void* value);
  // Fields of structures and tuple structures, elements of lists, the field of
  // an enumeration's current variant.
  std::size_t (*len)(const void* value);
  DataRef (*at)(const void* value, std::size_t index);
  // Structures only; empty otherwise.
  std::string_view (*name_at)(const void* value, std::size_t index);
  // Enumerations only; empty otherwise.
  std::string_view (*variant_name)(const void* value);
  std::optional<ApplyError> (*try_apply)(void* value, DataRef source);
  // Dynamic values: the type whose shape they mirror (may be null).
  const TypeTable* (*represented)(const void* value);
  // Registration record: null when the type has none.
  Data (*default_value)();
  Data (*from_reflect)(DataRef source);
  const TypeInfo& (*type_info)();
  // Serialised forms: null when the type is not serialisable this way.
  Result<Json> (*to_json)(const void* value);
  Result<Data> (*from_json)(const Json& json);

  bool is_dynamic() const { return id_tag == nullptr; }
  // The identifier of a concrete type; none for dynamic values.
  std::optional<TypeId> concrete_type_id() const {
    if (id_tag == nullptr) return std::nullopt;
    return detail::type_id_from_tag(id_tag);
  }
  // Identity names. `type_path` is the full path ("exec_graph_runner::core::Text"),
  // `short_path` the short one ("Text").
  std::string_view type_path() const { return type_path_fn(); }
  std::string_view short_path() const { return short_path_fn(); }
  // Last "::" segment of the path (generic arguments cut off).
  std::optional<std::string_view> bare_name() const;
  // The path less its last segment; none when the path has no "::".
  std::optional<std::string_view> module_path() const;
  // The module path up to its first ":"; none without a module path.
  std::optional<std::string_view> package_name() const;
};

// Module path up to its first ":" (the whole path when it has none).
std::string_view package_name_of(std::string_view module_path);

struct FieldInfo {
  std::string_view name;  // empty for unnamed fields
  std::size_t index;
  const TypeTable* type;
};

// Type information record: built once per type on first use, shared read-only.
struct TypeInfo {
  ReflectKind kind;
  std::optional<TypeId> id;
  std::string_view type_path;
  std::vector<FieldInfo> fields;
  // Option and array forms: the element type.
  const TypeTable* element = nullptr;
};

// Borrowed handle: value address and type table. Owns nothing; valid only while
// the value's owner keeps it alive.
class DataRef {
 public:
  constexpr DataRef() = default;
  constexpr DataRef(const void* value, const TypeTable* table) : value_(value), table_(table) {}
  // View of a value of a value type.
  template <class T>
  static DataRef of(const T& value);

  const void* value() const { return value_; }
  const TypeTable* table() const { return table_; }
  bool is_null() const { return table_ == nullptr; }
  explicit operator bool() const { return table_ != nullptr; }

  // The concrete type's identifier; none for a null reference or a dynamic value.
  std::optional<TypeId> type_id() const {
    if (table_ == nullptr) return std::nullopt;
    return table_->concrete_type_id();
  }
  template <class T>
  bool is() const;
  // The value itself when it is exactly a T, else null. Never converts.
  template <class T>
  const T* downcast_ref() const {
    return is<T>() ? static_cast<const T*>(value_) : nullptr;
  }

  // Empty for a null reference.
  std::string_view type_path() const { return table_ ? table_->type_path() : std::string_view{}; }
  std::optional<ReflectKind> kind() const {
    if (table_ == nullptr) return std::nullopt;
    return table_->kind;
  }
  // Structure views: 0 / null for anything but a structure or tuple structure.
  std::size_t field_count() const;
  DataRef field(std::string_view name) const;
  DataRef field_at(std::size_t index) const;
  std::string_view field_name_at(std::size_t index) const;
  // List views: 0 / null for anything but a list.
  std::size_t list_len() const;
  DataRef list_at(std::size_t index) const;
  // Enumeration views ("None"/"Some" for option forms); empty / null otherwise.
  std::string_view variant_name() const;
  DataRef variant_field(std::size_t index) const;
  // Dynamic values: the type they mirror, else null.
  const TypeTable* represented_type() const;

  // Plain or pretty (multi-line) debug form; empty for a null reference.
  std::string debug_text(bool pretty = false) const;
  // Deep copy as a new value (may be a dynamic mirror for structures).
  Data clone_value() const;
  std::optional<bool> partial_eq(DataRef other) const;
  std::optional<std::uint64_t> hash() const;

 private:
  const void* value_ = nullptr;
  const TypeTable* table_ = nullptr;
};

namespace detail {
struct alignas(8) DataHeader {
  std::atomic<std::uint64_t> strong;
  std::atomic<std::uint64_t> weak;
};
constexpr std::size_t value_offset(std::size_t align) {
  std::size_t a = align < alignof(DataHeader) ? alignof(DataHeader) : align;
  return (sizeof(DataHeader) + a - 1) / a * a;
}
inline DataHeader* header_of(const void* value, std::size_t align) {
  return reinterpret_cast<DataHeader*>(const_cast<char*>(static_cast<const char*>(value)) -
                                       value_offset(align));
}
// Memory for a new block with counts 1/1; returns the value address.
void* allocate_block(std::size_t size, std::size_t align);
// Frees a block whose value was destroyed (or never built).
void free_block(void* value, std::size_t align) noexcept;
[[noreturn]] void count_overflow();
void release_last(void* value, const TypeTable* table) noexcept;
// Drops one strong count of a block, releasing the value with the last one.
void release_count(void* value, const TypeTable* table) noexcept;
}  // namespace detail

// Owning handle to one value: a reference to a shared block, or (plain scalars made by
// `make_inline`) the value itself held in the handle's first word, so copying is a copy
// and no block or atomic count is involved. Copy only through `clone()`.
class Data {
 public:
  struct Raw {
    void* value = nullptr;
    const TypeTable* table = nullptr;
  };

  // Types whose values a handle may hold in place of the block's address.
  template <class T>
  static constexpr bool fits_inline = std::is_trivially_copyable_v<T> &&
                                      sizeof(T) <= sizeof(void*) && alignof(T) <= alignof(void*);

  Data() = default;
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  Data(Data&& other) noexcept : word_(other.word_), bits_(other.bits_) {
    other.word_ = Word{};
    other.bits_ = 0;
  }
  Data& operator=(Data&& other) noexcept {
    if (this != &other) {
      reset();
      word_ = std::exchange(other.word_, Word{});
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  ~Data() { reset(); }

  // Puts `value` into a new shared block.
  template <class T>
  static Data make(T value);
  // Holds `value` in the handle itself when its type fits (plain scalars); otherwise as `make`.
  template <class T>
  static Data make_inline(T value);

  // Strong count + 1 (a copy for a value held in the handle). The null handle clones to the
  // null handle.
  Data clone() const {
    if (bits_ == 0 || (bits_ & kInlineTag) != 0) return Data(word_, bits_);
    auto* header = detail::header_of(word_.block, table()->align);
    if (header->strong.fetch_add(1, std::memory_order_relaxed) >= (1ull << 63)) {
      detail::count_overflow();
    }
    return Data(word_, bits_ & ~kBorrowTag);
  }
  // A handle to the same value that owns no count: for a value whose owner outlives every
  // use of the handle (the runner's view of a graph's constants during a step). Its clones
  // own a count as usual; a value held in the handle is copied.
  Data borrow() const {
    if (bits_ == 0 || (bits_ & kInlineTag) != 0) return Data(word_, bits_);
    return Data(word_, bits_ | kBorrowTag);
  }
  // Releases this handle's reference and leaves the null handle.
  void reset() noexcept {
    // Scalars and borrowed handles own no count: only a counted block leaves the inline path.
    if (bits_ != 0 && (bits_ & (kInlineTag | kBorrowTag)) == 0) {
      detail::release_count(word_.block, table());
    }
    word_ = Word{};
    bits_ = 0;
  }

  // Replaces the value by `value`: in the handle when T fits, in this handle's own block when
  // nothing else shares it and it holds a T, else in a new block.
  template <class T>
  [[gnu::always_inline]] inline void store(T value);
  // A value held in a shared block whose type fits the handle moves into the handle.
  void make_compact();

  // Hands the reference over to the caller (C interface); the handle becomes null. A value
  // held in the handle is first put into a shared block.
  Raw into_raw() &&;
  // Takes over a reference made by `into_raw`.
  static Data from_raw(Raw raw) {
    if (raw.table == nullptr) return Data{};
    Word w;
    w.block = raw.value;
    return Data(w, reinterpret_cast<std::uintptr_t>(raw.table));
  }

  bool is_null() const { return bits_ == 0; }
  explicit operator bool() const { return bits_ != 0; }
  // True when the value is held in the handle (no shared block).
  bool is_inline() const { return (bits_ & kInlineTag) != 0; }
  // True when the handle owns a count of a shared block (`reset` lets one go).
  bool owns_count() const { return bits_ != 0 && (bits_ & kTagBits) == 0; }
  // The value when it is a T held in the handle with this module's table, else null: the
  // first test of `downcast_ref` alone, for a common case that calls nothing.
  template <class T>
  [[gnu::always_inline]] inline const T* inline_ref() const;
  DataRef ref() const { return DataRef(value(), table()); }
  operator DataRef() const { return ref(); }
  const void* value() const {
    return (bits_ & kInlineTag) != 0 ? static_cast<const void*>(word_.bytes) : word_.block;
  }
  const TypeTable* table() const { return reinterpret_cast<const TypeTable*>(bits_ & ~kTagBits); }
  // True for a handle made by `borrow` (it owns no count).
  bool is_borrowed() const { return (bits_ & kBorrowTag) != 0; }
  // 1 for a value held in the handle.
  std::uint64_t strong_count() const;

  std::optional<TypeId> type_id() const { return ref().type_id(); }
  template <class T>
  bool is() const {
    return ref().is<T>();
  }
  template <class T>
  [[gnu::always_inline]] inline const T* downcast_ref() const;
  std::string_view type_path() const { return ref().type_path(); }
  std::string debug_text(bool pretty = false) const { return ref().debug_text(pretty); }

  // The value for writing in place, when this handle is its only owner and it is a T;
  // otherwise null. Shared values never change, so a shared one is never handed out.
  template <class T>
  T* downcast_mut_if_unique() {
    if (bits_ == 0 || (bits_ & kBorrowTag) != 0) return nullptr;
    if ((bits_ & kInlineTag) == 0 &&
        detail::header_of(word_.block, table()->align)->strong.load(std::memory_order_acquire) !=
            1) {
      return nullptr;
    }
    return const_cast<T*>(downcast_ref<T>());
  }

 private:
  static constexpr std::uintptr_t kInlineTag = 1;
  static constexpr std::uintptr_t kBorrowTag = 2;
  static constexpr std::uintptr_t kTagBits = kInlineTag | kBorrowTag;
  // The block's value address, or the bytes of a value held in the handle.
  union Word {
    void* block = nullptr;
    alignas(void*) unsigned char bytes[sizeof(void*)];
  };
  Data(Word word, std::uintptr_t bits) : word_(word), bits_(bits) {}
  Word word_;
  // The type table's address (tables are aligned to 8); bit 0 set when the value is held in
  // the handle, bit 1 when the handle borrows the block.
  std::uintptr_t bits_ = 0;
};

// ---------------------------------------------------------------------------
// Value type declarations

// Specialise for each value type (see the top of this file).
template <class T>
struct ValueType;

template <class T>
concept IsValueType = requires {
  { ValueType<T>::kind } -> std::convertible_to<ReflectKind>;
};

// One field of a structure or tuple structure.
struct FieldDesc {
  std::string_view name;
  const TypeTable* type;
  const void* (*get)(const void* owner);
  void* (*get_mut)(void* owner);
};

template <auto Member>
struct MemberTraits;
template <class Owner, class Field, Field Owner::*Member>
struct MemberTraits<Member> {
  using OwnerType = Owner;
  using FieldType = Field;
};

template <class T>
constexpr const TypeTable* type_table();

// Descriptor of the data member `Member` under the field name `name` ("" for
// tuple structure fields).
template <auto Member>
constexpr FieldDesc field(std::string_view name) {
  using Owner = typename MemberTraits<Member>::OwnerType;
  using Field = typename MemberTraits<Member>::FieldType;
  return FieldDesc{
      name, type_table<Field>(),
      [](const void* owner) -> const void* { return &(static_cast<const Owner*>(owner)->*Member); },
      [](void* owner) -> void* { return &(static_cast<Owner*>(owner)->*Member); }};
}

// Standard debug forms, shared by value types.
void debug_bool(bool value, std::string& out);
void debug_i64(std::int64_t value, std::string& out);
void debug_u64(std::uint64_t value, std::string& out);
void debug_i128(i128 value, std::string& out);
void debug_u128(u128 value, std::string& out);
void debug_f64(double value, std::string& out);
void debug_f32(float value, std::string& out);
// Double quotes around the text, backslash escapes for quotes, backslashes and
// control characters.
void debug_quoted(std::string_view text, std::string& out);
// Indents every line but the first by four spaces (pretty forms).
std::string indent_lines(std::string_view text);

// JSON reading and writing helpers with the reader's message texts.
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string json_unexpected(const Json& json);
// "invalid type: <unexpected>, expected <expected>"
Error json_invalid_type(const Json& json, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
Error json_invalid_value(const Json& json, std::string_view expected);
// "invalid length <n>, expected <expected>"
Error json_invalid_length(std::size_t length, std::string_view expected);
// A 64-bit float as JSON: finite as a number, anything else as null.
Json json_from_f64(double value);

namespace detail {

template <class T>
consteval bool has_static_path() {
  return requires { std::string_view{ValueType<T>::type_path}; };
}

inline std::string_view last_segment(std::string_view path) {
  std::string_view head = path.substr(0, path.find('<'));
  auto pos = head.rfind("::");
  return pos == std::string_view::npos ? path : path.substr(pos + 2);
}

template <class T>
std::string_view path_of() {
  if constexpr (has_static_path<T>()) {
    return ValueType<T>::type_path;
  } else {
    return ValueType<T>::type_path_fn();
  }
}
template <class T>
std::string_view short_path_of() {
  if constexpr (requires { std::string_view{ValueType<T>::short_path}; }) {
    return ValueType<T>::short_path;
  } else if constexpr (requires { ValueType<T>::short_path_fn(); }) {
    return ValueType<T>::short_path_fn();
  } else {
    return last_segment(path_of<T>());
  }
}

template <class T>
constexpr std::span<const FieldDesc> fields_of() {
  if constexpr (requires { ValueType<T>::fields; }) {
    return std::span<const FieldDesc>(ValueType<T>::fields);
  } else {
    return {};
  }
}

// Generic kind-based operations, defined in data.cpp.
// Debug form of a structure or tuple structure through its views.
void debug_struct_like(DataRef self, std::string_view name, std::string& out, bool pretty);
// Structure-like equality: same kind and field count, fields pairwise (by name
// for structures); no answer as soon as a field pair gives none.
std::optional<bool> struct_like_partial_eq(DataRef self, DataRef other);
std::optional<ApplyError> struct_try_apply(ReflectKind kind, std::span<const FieldDesc> fields,
                                           void* value, DataRef source);
std::optional<ApplyError> mismatched_types(DataRef source, std::string_view target_path);
std::optional<ApplyError> mismatched_kinds(DataRef source, ReflectKind target_kind);
std::optional<ApplyError> apply_to(void* target, const TypeTable* table, DataRef source);

template <class T>
void op_drop(void* value) noexcept {
  static_cast<T*>(value)->~T();
}

template <class T>
Data op_clone(const void* value) {
  if constexpr (requires(const T& v) {
                  { ValueType<T>::clone(v) } -> std::same_as<Data>;
                }) {
    return ValueType<T>::clone(*static_cast<const T*>(value));
  } else {
    return Data::make<T>(T(*static_cast<const T*>(value)));
  }
}

template <class T>
void op_debug(const void* value, std::string& out, bool pretty) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (requires(std::string & s) { ValueType<T>::debug(v, s, pretty); }) {
    ValueType<T>::debug(v, out, pretty);
  } else if constexpr (ValueType<T>::kind == ReflectKind::Struct ||
                       ValueType<T>::kind == ReflectKind::TupleStruct) {
    debug_struct_like(DataRef(value, type_table<T>()), short_path_of<T>(), out, pretty);
  } else {
    static_assert(sizeof(T) == 0, "opaque value types must define ValueType<T>::debug");
  }
}

template <class T>
std::optional<bool> op_partial_eq(const void* value, DataRef other);
template <class T>
std::optional<ApplyError> op_try_apply(void* value, DataRef source);

template <class T>
std::optional<std::uint64_t> op_hash(const void* value) {
  if constexpr (requires(const T& v) { ValueType<T>::hash(v); }) {
    return ValueType<T>::hash(*static_cast<const T*>(value));
  } else {
    return std::nullopt;
  }
}

template <class T>
std::size_t op_len(const void* value) {
  if constexpr (requires(const T& v) { ValueType<T>::len(v); }) {
    return ValueType<T>::len(*static_cast<const T*>(value));
  } else {
    return fields_of<T>().size();
  }
}
template <class T>
DataRef op_at(const void* value, std::size_t index) {
  if constexpr (requires(const T& v) { ValueType<T>::at(v, index); }) {
    return ValueType<T>::at(*static_cast<const T*>(value), index);
  } else {
    auto fields = fields_of<T>();
    if (index >= fields.size()) return {};
    return DataRef(fields[index].get(value), fields[index].type);
  }
}
template <class T>
std::string_view op_name_at(const void* value, std::size_t index) {
  if constexpr (requires(const T& v) { ValueType<T>::name_at(v, index); }) {
    return ValueType<T>::name_at(*static_cast<const T*>(value), index);
  } else if constexpr (ValueType<T>::kind == ReflectKind::Struct) {
    auto fields = fields_of<T>();
    return index < fields.size() ? fields[index].name : std::string_view{};
  } else {
    return {};
  }
}
template <class T>
std::string_view op_variant_name(const void* value) {
  if constexpr (requires(const T& v) { ValueType<T>::variant_name(v); }) {
    return ValueType<T>::variant_name(*static_cast<const T*>(value));
  } else {
    (void)value;
    return {};
  }
}
template <class T>
const TypeTable* op_represented(const void* value) {
  if constexpr (requires(const T& v) { ValueType<T>::represented(v); }) {
    return ValueType<T>::represented(*static_cast<const T*>(value));
  } else {
    (void)value;
    return nullptr;
  }
}
template <class T>
Data op_default() {
  if constexpr (requires { ValueType<T>::default_value(); }) {
    return Data::make<T>(ValueType<T>::default_value());
  } else {
    return Data::make<T>(T{});
  }
}
template <class T>
Data op_from_reflect(DataRef source);
template <class T>
const TypeInfo& op_type_info();

template <class T>
Result<Json> op_to_json(const void* value) {
  return ValueType<T>::to_json(*static_cast<const T*>(value));
}
template <class T>
Result<Data> op_from_json(const Json& json) {
  Result<T> value = ValueType<T>::from_json(json);
  if (!value) return std::unexpected(std::move(value.error()));
  return Data::make<T>(std::move(*value));
}

template <class T>
constexpr bool is_dynamic_type() {
  if constexpr (requires { ValueType<T>::dynamic; }) {
    return ValueType<T>::dynamic;
  } else {
    return false;
  }
}

template <class T>
constexpr TypeTable build_table() {
  using VT = ValueType<T>;
  TypeTable t{};
  t.id_tag = is_dynamic_type<T>() ? nullptr : &type_id_tag<T>;
  t.type_path_fn = &path_of<T>;
  t.short_path_fn = &short_path_of<T>;
  t.kind = VT::kind;
  t.size = sizeof(T);
  t.align = alignof(T);
  t.fits_inline = Data::fits_inline<T> && !is_dynamic_type<T>();
  t.drop = &op_drop<T>;
  t.clone = &op_clone<T>;
  t.debug = &op_debug<T>;
  t.partial_eq = &op_partial_eq<T>;
  t.hash = &op_hash<T>;
  t.len = &op_len<T>;
  t.at = &op_at<T>;
  t.name_at = &op_name_at<T>;
  t.variant_name = &op_variant_name<T>;
  t.try_apply = &op_try_apply<T>;
  t.represented = &op_represented<T>;
  if constexpr (requires { VT::default_value(); } || std::is_default_constructible_v<T>) {
    t.default_value = &op_default<T>;
  } else {
    t.default_value = nullptr;
  }
  t.from_reflect = &op_from_reflect<T>;
  t.type_info = &op_type_info<T>;
  if constexpr (requires(const T& v) { VT::to_json(v); }) {
    t.to_json = &op_to_json<T>;
  } else {
    t.to_json = nullptr;
  }
  if constexpr (requires(const Json& j) { VT::from_json(j); }) {
    t.from_json = &op_from_json<T>;
  } else {
    t.from_json = nullptr;
  }
  return t;
}

template <class T>
inline constexpr TypeTable type_table_v = build_table<T>();

}  // namespace detail

// The type table of value type T.
template <class T>
constexpr const TypeTable* type_table() {
  return &detail::type_table_v<std::remove_cvref_t<T>>;
}

template <class T>
DataRef DataRef::of(const T& value) {
  return DataRef(&value, type_table<T>());
}

template <class T>
bool DataRef::is() const {
  if constexpr (IsValueType<std::remove_cvref_t<T>>) {
    // Most values carry the table of this very module: no need to read the identifier.
    if (table_ == type_table<T>()) return true;
  }
  if (table_ == nullptr || table_->id_tag == nullptr) return false;
  return detail::type_id_from_tag(table_->id_tag) == type_id_of<T>();
}

template <class T>
Data Data::make(T value) {
  using U = std::remove_cvref_t<T>;
  static_assert(IsValueType<U>, "Data::make needs a value type (specialise ValueType<T>)");
  void* place = detail::allocate_block(sizeof(U), alignof(U));
  ::new (place) U(std::move(value));
  Word w;
  w.block = place;
  return Data(w, reinterpret_cast<std::uintptr_t>(type_table<U>()));
}

template <class T>
Data Data::make_inline(T value) {
  using U = std::remove_cvref_t<T>;
  static_assert(IsValueType<U>, "Data::make_inline needs a value type (specialise ValueType<T>)");
  if constexpr (fits_inline<U> && !detail::is_dynamic_type<U>()) {
    Word w;
    ::new (static_cast<void*>(w.bytes)) U(std::move(value));
    return Data(w, reinterpret_cast<std::uintptr_t>(type_table<U>()) | kInlineTag);
  } else {
    return make<U>(std::move(value));
  }
}

template <class T>
const T* Data::downcast_ref() const {
  using U = std::remove_cvref_t<T>;
  if constexpr (fits_inline<U> && IsValueType<U> && !detail::is_dynamic_type<U>()) {
    // A plain value of this module's table held in the handle: one comparison.
    if (bits_ == (reinterpret_cast<std::uintptr_t>(type_table<U>()) | kInlineTag)) {
      return reinterpret_cast<const T*>(word_.bytes);
    }
  }
  return ref().downcast_ref<T>();
}

template <class T>
const T* Data::inline_ref() const {
  static_assert(fits_inline<T>);
  return bits_ == (reinterpret_cast<std::uintptr_t>(type_table<T>()) | kInlineTag)
             ? reinterpret_cast<const T*>(word_.bytes)
             : nullptr;
}

template <class T>
void Data::store(T value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (fits_inline<U> && !detail::is_dynamic_type<U>()) {
    // Only a counted block needs letting go: the handle is written over whole.
    if (bits_ != 0 && (bits_ & (kInlineTag | kBorrowTag)) == 0) {
      detail::release_count(word_.block, table());
    }
    ::new (static_cast<void*>(word_.bytes)) U(std::move(value));
    bits_ = reinterpret_cast<std::uintptr_t>(type_table<U>()) | kInlineTag;
  } else {
    if (U* held = downcast_mut_if_unique<U>()) {
      *held = std::move(value);
      return;
    }
    *this = make<U>(std::move(value));
  }
}

static_assert(sizeof(Data) == 2 * sizeof(void*) && sizeof(DataRef) == 2 * sizeof(void*));

template <class T>
Data make_data(T value) {
  return Data::make<std::remove_cvref_t<T>>(std::move(value));
}

// Applies `source` onto a value that is not shared yet.
template <class T>
std::optional<ApplyError> try_apply_value(T& target, DataRef source) {
  return type_table<T>()->try_apply(&target, source);
}

// Replaces `target` (not shared yet) by a copy of `value` when that is exactly a
// T; otherwise hands `value` back and leaves `target` unchanged.
template <class T>
std::optional<Data> set_value(T& target, Data value) {
  const T* v = value.downcast_ref<T>();
  if (v == nullptr) return value;
  target = *v;
  return std::nullopt;
}

namespace detail {

template <class T>
std::optional<bool> op_partial_eq(const void* value, DataRef other) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (requires { ValueType<T>::partial_eq(v, other); }) {
    return ValueType<T>::partial_eq(v, other);
  } else if constexpr (ValueType<T>::kind == ReflectKind::Struct ||
                       ValueType<T>::kind == ReflectKind::TupleStruct) {
    return struct_like_partial_eq(DataRef(value, type_table<T>()), other);
  } else if constexpr (std::equality_comparable<T>) {
    const T* o = other.downcast_ref<T>();
    if (o == nullptr) return false;
    return v == *o;
  } else {
    return std::nullopt;
  }
}

template <class T>
std::optional<ApplyError> op_try_apply(void* value, DataRef source) {
  T& v = *static_cast<T*>(value);
  if constexpr (requires { ValueType<T>::try_apply(v, source); }) {
    return ValueType<T>::try_apply(v, source);
  } else if constexpr (ValueType<T>::kind == ReflectKind::Struct ||
                       ValueType<T>::kind == ReflectKind::TupleStruct) {
    return struct_try_apply(ValueType<T>::kind, fields_of<T>(), value, source);
  } else if constexpr (std::is_copy_assignable_v<T>) {
    const T* s = source.downcast_ref<T>();
    if (s == nullptr) return mismatched_types(source, path_of<T>());
    v = *s;
    return std::nullopt;
  } else {
    return mismatched_types(source, path_of<T>());
  }
}

template <class T>
Data op_from_reflect(DataRef source) {
  if constexpr (requires { ValueType<T>::from_reflect(source); }) {
    return ValueType<T>::from_reflect(source);
  } else {
    if (const T* s = source.downcast_ref<T>()) {
      if constexpr (std::is_copy_constructible_v<T>) return Data::make<T>(T(*s));
    }
    if constexpr ((ValueType<T>::kind == ReflectKind::Struct ||
                   ValueType<T>::kind == ReflectKind::TupleStruct) &&
                  std::is_default_constructible_v<T>) {
      if (source.kind() != ValueType<T>::kind) return {};
      T value{};
      auto fields = fields_of<T>();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        DataRef f = ValueType<T>::kind == ReflectKind::Struct ? source.field(fields[i].name)
                                                              : source.field_at(i);
        if (!f) return {};
        if (apply_to(fields[i].get_mut(&value), fields[i].type, f)) return {};
      }
      return Data::make<T>(std::move(value));
    }
    return {};
  }
}

template <class T>
const TypeTable* element_table_of() {
  if constexpr (requires { typename ValueType<T>::Element; }) {
    return type_table<typename ValueType<T>::Element>();
  } else {
    return nullptr;
  }
}

template <class T>
const TypeInfo& op_type_info() {
  static const TypeInfo info = [] {
    TypeInfo i{ValueType<T>::kind,
               type_table<T>()->concrete_type_id(),
               path_of<T>(),
               {},
               element_table_of<T>()};
    auto fields = fields_of<T>();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      i.fields.push_back(FieldInfo{fields[k].name, k, fields[k].type});
    }
    return i;
  }();
  return info;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Serialised forms through the type tables.

// Writes a value of exactly form T ("wrong data type" otherwise).
template <class T>
Result<Json> serialize_value(DataRef value) {
  const T* v = value.downcast_ref<T>();
  if (v == nullptr) return exec_graph_toolbox::fail("wrong data type");
  return ValueType<T>::to_json(*v);
}
// Reads one JSON value into a new value of exactly form T.
template <class T>
Result<Data> deserialize_value(const Json& json) {
  return detail::op_from_json<T>(json);
}
// Through a table: errors when the type has no such form.
Result<Json> serialize_with(const TypeTable* table, DataRef value);
Result<Data> deserialize_with(const TypeTable* table, const Json& json);

}  // namespace exec_graph_runner

// Built-in value types (scalars, string, option and array forms, dynamic values).
#include "exec_graph_runner/values/value_types.hpp"
