#pragma once
// The node registry: every node type, data type, graph trait with its per-type
// implementations, conversion, node category and macro of one engine instance.
//
// `Registry` is the record itself; `SharedRegistry` is how everyone outside start-up
// holds it: a reference-counted handle behind a read-write lock that is poisoned when a
// writer unwinds. Lookups run under the read lock and hand out views that are valid only
// while the lock is held, except converters, which are shared and may be kept.
// A thread must not take the lock again while it holds a guard (not even a second read
// guard): a waiting writer would block both.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exec_graph_runner/registry/node_category.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/type_id.hpp"
#include "exec_graph_toolbox/canonical_graph.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/signature.hpp"
#include "exec_graph_toolbox/type_registry.hpp"
#include "exec_graph_toolbox/versions/data_type_spec.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_runner {

class NodeDef;
class Registry;

using exec_graph_toolbox::Error;
using exec_graph_toolbox::Result;
using PinContainer = exec_graph_toolbox::PinContainer;
using ToolboxRegistry = exec_graph_toolbox::ToolboxRegistry;
using Signature = exec_graph_toolbox::Signature;
using ActualPin = exec_graph_toolbox::ActualPin;
using NodeSpec = exec_graph_toolbox::versions::node_spec_v0_6_0::NodeSpec;
using PinSpec = exec_graph_toolbox::versions::node_spec_v0_6_0::PinSpec;
using DataTypeSpec = exec_graph_toolbox::versions::DataTypeSpec;
using MacroGraph = exec_graph_toolbox::CanonicalGraph;

// The identifier of a graph trait: the type identifier of its implementation record type.
using GraphTraitId = TypeId;

template <class Record>
GraphTraitId graph_trait_id() noexcept {
  return type_id_of<Record>();
}

// ---- pin data type helpers ----

inline PinDataType concrete(ScalarDataTypeId scalar,
                            PinContainer container = PinContainer::Single) {
  return exec_graph_toolbox::PinConcrete{scalar, container};
}
inline PinDataType wildcard(std::uint8_t idx, PinContainer container = PinContainer::Single) {
  return exec_graph_toolbox::PinWildcard{idx, container};
}
inline PinDataType flow() { return exec_graph_toolbox::PinFlow{}; }

struct PinDataTypeHash {
  std::size_t operator()(const PinDataType& type) const noexcept;
};
struct PinDataTypePairHash {
  std::size_t operator()(const std::pair<PinDataType, PinDataType>& pair) const noexcept;
};

// Debug forms: "ScalarDataTypeId(3)", "Single", "Flow",
// "Concrete { scalar: ScalarDataTypeId(3), container: Single }".
std::string debug_scalar_id(ScalarDataTypeId id);
std::string_view debug_container(PinContainer container);
std::string debug_pin_data_type(const PinDataType& type);

// ---- implementation records of the value traits ----

// "Default": makes a new value of the type.
struct DefaultImpl {
  std::function<Result<Data>(const Registry&)> make_default;
};
// "Serialize": writes a value as JSON.
struct SerializeImpl {
  std::function<Result<Json>(DataRef, const Registry&)> serialize;
};
// "Deserialize": reads a value from JSON, taking the JSON over.
struct DeserializeImpl {
  std::function<Result<Data>(Json, const Registry&)> deserialize;
};
// "ROS2Type": the ROS 2 message type name a data type maps to.
struct Ros2TypeImpl {
  std::string name;
};
// "Enum" and "Bitmask": markers of user enumerations and bit masks.
struct EnumMarker {};
struct BitmaskMarker {};

// One boxed record: the record's own type and the shared record.
struct ImplRecord {
  TypeId type;
  std::shared_ptr<const void> record;
};
using ImplMap = std::unordered_map<GraphTraitId, ImplRecord, TypeIdHash>;

// A value type's registration record with its per-type data records (operator records,
// container records), keyed by the record type.
struct TypeRegistration {
  TypeId type;
  ImplMap data;

  template <class Record>
  void insert(Record record) {
    data[type_id_of<Record>()] =
        ImplRecord{type_id_of<Record>(), std::make_shared<const Record>(std::move(record))};
  }
  template <class Record>
  const Record* get() const {
    auto it = data.find(type_id_of<Record>());
    if (it == data.end() || !(it->second.type == type_id_of<Record>())) return nullptr;
    return static_cast<const Record*>(it->second.record.get());
  }
};

// Converts a value of the source data type into the target data type.
struct Converter {
  std::function<Result<Data>(DataRef)> convert;
};

// ---- the registry ----

struct NodeEntry {
  std::unique_ptr<NodeDef> definition;
  NodeType docs;
};

// What a user type registration hands the custom type nodes and the value operations of
// user types. `definition` is the shared field list, variant list or flag list.
struct UserTypeInfo {
  std::string name;
  PinDataType type_ref;  // Concrete {id, Single}
  DataTypeKind definition;
};

// The parts of a user type registration that live with the custom type nodes and the
// value operations of user types. Every entry may be empty; an empty node factory
// registers no node, an empty record step stores no record.
struct UserTypeSupport {
  struct NodeFactory {
    std::function<std::unique_ptr<NodeDef>(const UserTypeInfo&)> make_node;
    std::function<NodeType(const UserTypeInfo&)> docs;
  };
  NodeFactory struct_make;
  NodeFactory struct_break;
  NodeFactory enum_switch;
  NodeFactory bitmask_make;
  NodeFactory bitmask_break;

  // Structure records: "Default", "Serialize", "Deserialize", each only when asked.
  std::function<void(Registry&, const UserTypeInfo&, bool with_default, bool with_serialize,
                     bool with_deserialize)>
      struct_records;
  // "ToString", "Ord" and "Eq", in this order.
  std::function<void(Registry&, const UserTypeInfo&)> enum_operator_records;
  // "Default", "Serialize" and "Deserialize", in this order.
  std::function<void(Registry&, const UserTypeInfo&)> enum_value_records;
  std::function<void(Registry&, const UserTypeInfo&)> bitmask_operator_records;
  std::function<void(Registry&, const UserTypeInfo&)> bitmask_value_records;
};

// The support every new registry starts with; set once at start-up by the modules that
// provide it.
void set_default_user_type_support(UserTypeSupport support);
const UserTypeSupport& default_user_type_support();

class Registry {
 public:
  static constexpr std::size_t kDefaultNodeCapacity = 256;
  static constexpr std::size_t kDefaultValueCapacity = 128;
  static constexpr std::size_t kDefaultTypeCapacity = 32;

  Registry() : Registry(kDefaultNodeCapacity, kDefaultValueCapacity, kDefaultTypeCapacity) {}
  Registry(std::size_t node_capacity, std::size_t value_capacity, std::size_t type_capacity);
  ~Registry();
  Registry(Registry&&) noexcept;
  Registry& operator=(Registry&&) noexcept;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- retained objects: kept alive as long as the registry ----
  void retain(std::shared_ptr<const void> object);
  std::size_t retained_count() const { return retained_.size(); }

  // ---- data type table ----
  const ToolboxRegistry& types() const { return types_; }
  ToolboxRegistry& types() { return types_; }

  // ---- node types ----
  // The definition registered under exactly `id`, or null.
  const NodeDef* get_node_type(std::string_view id) const;
  const NodeType* get_node_docs(std::string_view id) const;
  NodeType* get_node_docs_mut(std::string_view id);
  bool has_node_type(std::string_view id) const;
  std::size_t node_type_count() const { return nodes_.size(); }
  // Every identifier, in no particular order.
  std::vector<std::string_view> node_type_ids() const;

  // Built-in registration: a taken identifier is a programming error and stops the
  // process ("node with name `{}` already registered").
  NodeType& register_node(std::string_view id, std::unique_ptr<NodeDef> definition);
  // Registration of identifiers that come from outside (files, hosts, plug-ins): a taken
  // identifier is refused with "node with name `{}` already registered" and nothing
  // changes: the definition stays with the caller, who can free it outside the lock.
  Result<NodeType*> try_register_node(std::string_view id, std::unique_ptr<NodeDef>&& definition);
  // Takes a node type out again (none when absent), for undoing a registration that failed
  // part-way; the caller destroys the definition after releasing the lock.
  std::unique_ptr<NodeDef> take_node_type(std::string_view id);

  // ---- conversions ----
  // A new reference to the converter for exactly this pair, or null.
  std::shared_ptr<const Converter> get_conversion(const PinDataType& from,
                                                  const PinDataType& to) const;
  // Replaces an earlier converter of the same pair.
  void insert_conversion(const PinDataType& from, const PinDataType& to,
                         std::shared_ptr<const Converter> converter);
  std::size_t conversion_count() const { return conversions_.size(); }
  // Target types of every conversion whose source is exactly `from`.
  std::vector<PinDataType> conversion_targets(const PinDataType& from) const;

  // ---- data type identifiers and lookups ----
  // Parses a type name ("f64", "option<vec3>", "wildcard/2", "flow", "integer") and
  // resolves it; none for a malformed or unknown name. Never creates a row.
  std::optional<PinDataType> get_type_id(std::string_view name) const;
  // "flow", "wildcard/N", the row's name, wrapped "option<..>" / "array<..>";
  // "<unknown>" for a concrete type whose row does not exist.
  std::string format_type_name(const PinDataType& type) const;
  // The pin data type of a value type (its own, optional or array form), or none.
  std::optional<PinDataType> data_type_of(const TypeId& value_type) const;
  template <class T>
  std::optional<PinDataType> data_type_of() const {
    return data_type_of(type_id_of<T>());
  }
  // The value type registered for exactly that pin data type, or none.
  std::optional<TypeId> type_id_of_data_type(const PinDataType& type) const;
  // Records value type <-> data type; a pair sharing either side is replaced.
  void insert_value_type(const TypeId& value_type, const PinDataType& data_type);

  // The value type's reflection registration record, or null.
  const TypeRegistration* reflection_registration(const TypeId& value_type) const;
  // Finds or creates the record.
  TypeRegistration& reflection_registration_mut(const TypeId& value_type);

  // ---- graph traits and implementations ----
  // Stores id <-> name; a pair sharing either side is replaced.
  void register_trait_name(const GraphTraitId& trait, std::string_view name);
  template <class Record>
  void register_trait_name(std::string_view name) {
    register_trait_name(graph_trait_id<Record>(), name);
  }
  std::optional<std::string_view> get_trait_name(const GraphTraitId& trait) const;
  std::optional<GraphTraitId> get_trait_by_name(std::string_view name) const;

  // Stores `record` as the trait's implementation for `type`, replacing an earlier one;
  // for a single concrete type also adds the trait's registered name to its trait set.
  void insert_impl_record(const PinDataType& type, const GraphTraitId& trait, ImplRecord record);
  template <class Record>
  void insert_impl(const PinDataType& type, Record record) {
    insert_impl_record(
        type, graph_trait_id<Record>(),
        ImplRecord{type_id_of<Record>(), std::make_shared<const Record>(std::move(record))});
  }
  const ImplRecord* get_impl_record(const PinDataType& type, const GraphTraitId& trait) const;
  // The record of that trait for exactly that type, checked to be of the record type.
  template <class Record>
  const Record* get_impl(const PinDataType& type) const {
    const ImplRecord* found = get_impl_record(type, graph_trait_id<Record>());
    if (found == nullptr || !(found->type == type_id_of<Record>())) return nullptr;
    return static_cast<const Record*>(found->record.get());
  }

  Result<Json> serialize_value(const PinDataType& type, DataRef value) const;
  Result<Data> deserialize_value(const PinDataType& type, Json value) const;
  Result<Data> default_value(const PinDataType& type) const;

  // ---- data type documentation ----
  const DataTypeDocs* data_type_docs_of(ScalarDataTypeId id) const;
  DataTypeDocs* data_type_docs_of_mut(ScalarDataTypeId id);
  // Replaces an earlier record of the same identifier.
  void set_data_type_docs(ScalarDataTypeId id, DataTypeDocs docs);
  // Every (identifier, docs) pair, in no particular order.
  const std::unordered_map<ScalarDataTypeId, DataTypeDocs>& all_data_type_docs() const {
    return data_type_docs_;
  }

  // ---- node categories ----
  // Stores the constructor under the category's path joined with "/"; replaces.
  void register_node_category(CategoryConstructor constructor);
  void register_core_categories();
  void register_unsorted_category();
  void register_geometry_categories();
  // A new category object for a category text, or none.
  std::optional<NodeCategory> make_category(std::string_view text) const;
  std::size_t category_count() const { return categories_.size(); }
  std::vector<std::string_view> category_texts() const;

  // ---- macros ----
  // Registers a canonical macro graph as a node type under its metadata's "type"; on
  // failure nothing changes.
  Result<void> register_macro(MacroGraph graph);
  const MacroGraph* get_macro(std::string_view name) const;
  std::size_t macro_count() const { return macros_.size(); }

  // ---- user-defined data types ----
  Result<ScalarDataTypeId> allocate_type_id(std::string_view name);
  Result<ScalarDataTypeId> declare_data_type(const std::optional<PinDataType>& wanted,
                                             std::string_view name, std::string_view description,
                                             DataTypeCategory category);
  Result<ScalarDataTypeId> register_struct_type(const std::optional<PinDataType>& wanted,
                                                std::string_view name, std::string_view description,
                                                std::vector<StructField> fields,
                                                DataTypeCategory category);
  Result<ScalarDataTypeId> register_enum_type(const std::optional<PinDataType>& wanted,
                                              std::string_view name, std::string_view description,
                                              std::vector<EnumVariant> variants,
                                              DataTypeCategory category);
  Result<ScalarDataTypeId> register_bitmask_type(const std::optional<PinDataType>& wanted,
                                                 std::string_view name,
                                                 std::string_view description,
                                                 std::vector<EnumVariant> flags,
                                                 DataTypeCategory category);
  const UserTypeSupport& user_type_support() const { return user_type_support_; }
  void set_user_type_support(UserTypeSupport support) { user_type_support_ = std::move(support); }

  // ---- registry description ----
  Result<DataTypeSpec> data_type_docs(std::string_view name,
                                      std::vector<std::string> agent_types) const;
  Result<NodeSpec> node_docs(std::string_view id, std::vector<std::string> agent_types) const;
  // Checks a node's pins against its signature; only the verdict is kept.
  Result<void> check_node_signature(const Signature& signature, std::span<const ActualPin> inputs,
                                    std::span<const ActualPin> outputs) const;

 private:
  using StringHash = exec_graph_toolbox::StringHash;
  template <class V>
  using StringMap = exec_graph_toolbox::StringMap<V>;

  Result<ScalarDataTypeId> resolve_wanted(const std::optional<PinDataType>& wanted,
                                          std::string_view name) const;
  Result<void> check_free_node_ids(std::span<const std::string> ids) const;
  // `own` is the structure's wanted identifier, 0 when one is still to be allocated.
  Result<void> check_struct_fields(const std::vector<StructField>& fields,
                                   ScalarDataTypeId own) const;
  void add_trait_name_to_row(const PinDataType& type, const GraphTraitId& trait);
  void register_user_node(const std::string& id, const UserTypeSupport::NodeFactory& factory,
                          const UserTypeInfo& info, CoreCategory category);

  std::vector<std::shared_ptr<const void>> retained_;
  ToolboxRegistry types_;
  StringMap<NodeEntry> nodes_;
  StringMap<std::shared_ptr<const MacroGraph>> macros_;
  std::unordered_map<TypeId, PinDataType, TypeIdHash> value_to_data_;
  std::unordered_map<PinDataType, TypeId, PinDataTypeHash> data_to_value_;
  std::unordered_map<GraphTraitId, std::string, TypeIdHash> trait_names_;
  StringMap<GraphTraitId> trait_ids_;
  std::unordered_map<PinDataType, ImplMap, PinDataTypeHash> impls_;
  std::unordered_map<ScalarDataTypeId, DataTypeDocs> data_type_docs_;
  std::unordered_map<TypeId, TypeRegistration, TypeIdHash> reflection_;
  StringMap<CategoryConstructor> categories_;
  std::unordered_map<std::pair<PinDataType, PinDataType>, std::shared_ptr<const Converter>,
                     PinDataTypePairHash>
      conversions_;
  UserTypeSupport user_type_support_;
};

// ---- missing-implementation errors ----

Result<const SerializeImpl*> require_serialize(const SerializeImpl* impl, const Registry& registry,
                                               const PinDataType& type);
Result<const DeserializeImpl*> require_deserialize(const DeserializeImpl* impl,
                                                   const Registry& registry,
                                                   const PinDataType& type);
Result<const DefaultImpl*> require_default(const DefaultImpl* impl, const Registry& registry,
                                           const PinDataType& type);
// "field `{}` not found" when the JSON object has no member for the field.
Result<const Json*> require_struct_field(const Json* member, const StructField& field);

// ---- the shared form ----

namespace detail {
struct RegistryCell {
  explicit RegistryCell(Registry r) : registry(std::move(r)) {}
  std::shared_mutex lock;
  std::atomic<bool> poisoned{false};
  // Moves each time a write guard is taken, before the writer changes anything.
  std::atomic<std::uint64_t> writes{0};
  Registry registry;
};
}  // namespace detail

inline constexpr const char* kRegistryLockPoisoned = "registry lock poisoned";
// Refusals of a lock this thread cannot take without waiting for itself.
inline constexpr const char* kRegistryReadInProgress =
    "registry cannot be changed while this thread reads it";
inline constexpr const char* kRegistryWriteInProgress =
    "registry is already being changed by this thread";

// Read access; holds the read lock and a reference to the registry until destroyed.
// A thread that already reads the registry gets a guard that shares its hold instead of
// locking again (a second read lock on one thread is undefined and can deadlock behind a
// waiting writer). Guards of one thread are released in the reverse order of taking them.
class RegistryReadGuard {
 public:
  RegistryReadGuard(RegistryReadGuard&& other) noexcept
      : cell_(std::move(other.cell_)),
        lock_(std::move(other.lock_)),
        counted_(std::exchange(other.counted_, false)) {}
  RegistryReadGuard& operator=(RegistryReadGuard&&) = delete;
  ~RegistryReadGuard();

  const Registry& operator*() const { return cell_->registry; }
  const Registry* operator->() const { return &cell_->registry; }
  const Registry& get() const { return cell_->registry; }

 private:
  friend class SharedRegistry;
  RegistryReadGuard(std::shared_ptr<detail::RegistryCell> cell,
                    std::shared_lock<std::shared_mutex> lock)
      : cell_(std::move(cell)), lock_(std::move(lock)), counted_(true) {}
  std::shared_ptr<detail::RegistryCell> cell_;
  std::shared_lock<std::shared_mutex> lock_;
  bool counted_ = false;
};

// Write access; poisons the lock when it is released while an exception unwinds. A thread
// that reads a registry cannot write it (the write fails at once instead of waiting for
// itself), and one that writes it can take no second guard of it.
class RegistryWriteGuard {
 public:
  RegistryWriteGuard(RegistryWriteGuard&& other) noexcept;
  RegistryWriteGuard& operator=(RegistryWriteGuard&&) = delete;
  ~RegistryWriteGuard();

  Registry& operator*() const { return cell_->registry; }
  Registry* operator->() const { return &cell_->registry; }
  Registry& get() const { return cell_->registry; }

 private:
  friend class SharedRegistry;
  RegistryWriteGuard(std::shared_ptr<detail::RegistryCell> cell,
                     std::unique_lock<std::shared_mutex> lock);
  std::shared_ptr<detail::RegistryCell> cell_;
  std::unique_lock<std::shared_mutex> lock_;
  int uncaught_at_start_ = 0;
};

class SharedRegistry {
 public:
  // Wraps a registry: reference count 1, unlocked, not poisoned.
  explicit SharedRegistry(Registry registry);
  // An empty registry with the default capacities (256 nodes, 128 values, 32 types).
  SharedRegistry();

  // Both fail with "registry lock poisoned" once a writer has unwound; the flag stays.
  Result<RegistryReadGuard> read() const;
  Result<RegistryWriteGuard> write() const;

  bool is_poisoned() const { return cell_->poisoned.load(std::memory_order_acquire); }
  // Number of handles sharing the registry.
  long use_count() const { return cell_.use_count(); }
  bool same_registry(const SharedRegistry& other) const { return cell_ == other.cell_; }
  // How many write guards the registry has had: a user that built from the registry while
  // this stood still may take the same contents to be there.
  std::uint64_t write_count() const { return cell_->writes.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::RegistryCell> cell_;
};

// The steps that fill a default registry (built-in catalogue, geometry), in order. Each
// takes the write lock itself.
using CatalogueStep = std::function<Result<void>(const SharedRegistry&)>;
void add_default_catalogue_step(CatalogueStep step);
// A registry with the default capacities, filled by the default catalogue steps.
Result<SharedRegistry> create_default_shared_registry();

// Macro registration on the shared form: takes the write lock ("registry lock poisoned"),
// reads the macro document into a canonical graph and registers it.
using MacroDocumentReader = std::function<Result<MacroGraph>(const Json& document)>;
Result<void> register_macro_document(const SharedRegistry& registry, const Json& document,
                                     const MacroDocumentReader& reader);

// Connector categories.
void network_node_category(Registry& registry);
void ros2_node_category(Registry& registry);

}  // namespace exec_graph_runner
