#include "exec_graph_runner/registry/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_toolbox/identifiers.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

// ---- pin data types ----

namespace {
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}
}  // namespace

std::size_t PinDataTypeHash::operator()(const PinDataType& type) const noexcept {
  std::size_t seed = type.index();
  if (const auto* w = std::get_if<tb::PinWildcard>(&type)) {
    seed = mix(seed, w->idx);
    seed = mix(seed, static_cast<std::size_t>(w->container));
  } else if (const auto* c = std::get_if<tb::PinConcrete>(&type)) {
    seed = mix(seed, c->scalar);
    seed = mix(seed, static_cast<std::size_t>(c->container));
  }
  return seed;
}

std::size_t PinDataTypePairHash::operator()(
    const std::pair<PinDataType, PinDataType>& pair) const noexcept {
  PinDataTypeHash hash;
  return mix(hash(pair.first), hash(pair.second));
}

std::string debug_scalar_id(ScalarDataTypeId id) { return fmt::format("ScalarDataTypeId({})", id); }

std::string_view debug_container(PinContainer container) {
  switch (container) {
    case PinContainer::Single:
      return "Single";
    case PinContainer::Option:
      return "Option";
    case PinContainer::Array:
      return "Array";
    case PinContainer::Any:
      return "Any";
  }
  return "Single";
}

std::string debug_pin_data_type(const PinDataType& type) {
  if (const auto* w = std::get_if<tb::PinWildcard>(&type)) {
    return fmt::format("Wildcard {{ idx: {}, container: {} }}", w->idx,
                       debug_container(w->container));
  }
  if (const auto* c = std::get_if<tb::PinConcrete>(&type)) {
    return fmt::format("Concrete {{ scalar: {}, container: {} }}", debug_scalar_id(c->scalar),
                       debug_container(c->container));
  }
  return "Flow";
}

// ---- user type support defaults ----

namespace {
UserTypeSupport& default_support_slot() {
  static UserTypeSupport support;
  return support;
}
std::vector<CatalogueStep>& catalogue_steps() {
  static std::vector<CatalogueStep> steps;
  return steps;
}
}  // namespace

void set_default_user_type_support(UserTypeSupport support) {
  default_support_slot() = std::move(support);
}
const UserTypeSupport& default_user_type_support() { return default_support_slot(); }

// ---- registry ----

Registry::Registry(std::size_t node_capacity, std::size_t value_capacity, std::size_t type_capacity)
    : types_(ToolboxRegistry::with_capacity(type_capacity)),
      user_type_support_(default_user_type_support()) {
  nodes_.reserve(node_capacity);
  value_to_data_.reserve(value_capacity);
  data_to_value_.reserve(value_capacity);
  impls_.reserve(value_capacity);
  conversions_.reserve(value_capacity);
  data_type_docs_.reserve(type_capacity);
}

Registry::~Registry() = default;
Registry::Registry(Registry&&) noexcept = default;
Registry& Registry::operator=(Registry&&) noexcept = default;

void Registry::retain(std::shared_ptr<const void> object) {
  retained_.push_back(std::move(object));
}

// ---- node types ----

const NodeDef* Registry::get_node_type(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.definition.get();
}

const NodeType* Registry::get_node_docs(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second.docs;
}

NodeType* Registry::get_node_docs_mut(std::string_view id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second.docs;
}

bool Registry::has_node_type(std::string_view id) const { return nodes_.contains(id); }

std::vector<std::string_view> Registry::node_type_ids() const {
  std::vector<std::string_view> ids;
  ids.reserve(nodes_.size());
  for (const auto& [id, entry] : nodes_) ids.push_back(id);
  return ids;
}

namespace {
std::string node_taken_message(std::string_view id) {
  return fmt::format("node with name `{}` already registered", id);
}
}  // namespace

NodeType& Registry::register_node(std::string_view id, std::unique_ptr<NodeDef> definition) {
  auto registered = try_register_node(id, std::move(definition));
  if (!registered) tb::invariant_failed(registered.error().message);
  return **registered;
}

Result<NodeType*> Registry::try_register_node(std::string_view id,
                                              std::unique_ptr<NodeDef>&& definition) {
  if (nodes_.contains(id)) return tb::fail(node_taken_message(id));
  NodeType docs;
  docs.label = default_node_label(id);
  auto [it, inserted] =
      nodes_.emplace(std::string(id), NodeEntry{std::move(definition), std::move(docs)});
  return &it->second.docs;
}

std::unique_ptr<NodeDef> Registry::take_node_type(std::string_view id) {
  auto found = nodes_.find(id);
  if (found == nodes_.end()) return nullptr;
  std::unique_ptr<NodeDef> definition = std::move(found->second.definition);
  nodes_.erase(found);
  return definition;
}

// ---- conversions ----

std::shared_ptr<const Converter> Registry::get_conversion(const PinDataType& from,
                                                          const PinDataType& to) const {
  auto it = conversions_.find({from, to});
  return it == conversions_.end() ? nullptr : it->second;
}

void Registry::insert_conversion(const PinDataType& from, const PinDataType& to,
                                 std::shared_ptr<const Converter> converter) {
  conversions_[{from, to}] = std::move(converter);
}

std::vector<PinDataType> Registry::conversion_targets(const PinDataType& from) const {
  std::vector<PinDataType> targets;
  for (const auto& [pair, converter] : conversions_) {
    if (pair.first == from) targets.push_back(pair.second);
  }
  return targets;
}

// ---- data type identifiers ----

std::optional<PinDataType> Registry::get_type_id(std::string_view name) const {
  auto parsed = tb::parse_data_type(name);
  if (!parsed) return std::nullopt;
  // The grammar reads "f64<x" as "f64"; a registry lookup takes such a text whole, and a
  // name never holds "<".
  if (!name.ends_with('>') && name.find('<') != std::string_view::npos) return std::nullopt;
  return tb::resolve_type_name(types_, *parsed);
}

std::string Registry::format_type_name(const PinDataType& type) const {
  auto ref = tb::type_name_of(types_, type);
  if (!ref) return "<unknown>";
  return tb::data_type_name(*ref);
}

std::optional<PinDataType> Registry::data_type_of(const TypeId& value_type) const {
  auto it = value_to_data_.find(value_type);
  if (it == value_to_data_.end()) return std::nullopt;
  return it->second;
}

std::optional<TypeId> Registry::type_id_of_data_type(const PinDataType& type) const {
  auto it = data_to_value_.find(type);
  if (it == data_to_value_.end()) return std::nullopt;
  return it->second;
}

void Registry::insert_value_type(const TypeId& value_type, const PinDataType& data_type) {
  if (auto old = value_to_data_.find(value_type); old != value_to_data_.end()) {
    data_to_value_.erase(old->second);
    value_to_data_.erase(old);
  }
  if (auto old = data_to_value_.find(data_type); old != data_to_value_.end()) {
    value_to_data_.erase(old->second);
    data_to_value_.erase(old);
  }
  value_to_data_.emplace(value_type, data_type);
  data_to_value_.emplace(data_type, value_type);
}

const TypeRegistration* Registry::reflection_registration(const TypeId& value_type) const {
  auto it = reflection_.find(value_type);
  return it == reflection_.end() ? nullptr : &it->second;
}

TypeRegistration& Registry::reflection_registration_mut(const TypeId& value_type) {
  auto [it, inserted] = reflection_.try_emplace(value_type);
  if (inserted) it->second.type = value_type;
  return it->second;
}

// ---- traits ----

void Registry::register_trait_name(const GraphTraitId& trait, std::string_view name) {
  if (auto old = trait_names_.find(trait); old != trait_names_.end()) {
    trait_ids_.erase(old->second);
    trait_names_.erase(old);
  }
  if (auto old = trait_ids_.find(name); old != trait_ids_.end()) {
    trait_names_.erase(old->second);
    trait_ids_.erase(old);
  }
  trait_names_.emplace(trait, std::string(name));
  trait_ids_.emplace(std::string(name), trait);
}

std::optional<std::string_view> Registry::get_trait_name(const GraphTraitId& trait) const {
  auto it = trait_names_.find(trait);
  if (it == trait_names_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<GraphTraitId> Registry::get_trait_by_name(std::string_view name) const {
  auto it = trait_ids_.find(name);
  if (it == trait_ids_.end()) return std::nullopt;
  return it->second;
}

void Registry::add_trait_name_to_row(const PinDataType& type, const GraphTraitId& trait) {
  const auto* concrete_type = std::get_if<tb::PinConcrete>(&type);
  if (concrete_type == nullptr || concrete_type->container != PinContainer::Single) return;
  auto name = get_trait_name(trait);
  if (!name) return;
  // Rows that were never declared (a host-chosen id) have no trait set to fill.
  if (concrete_type->scalar == 0 || concrete_type->scalar > types_.types.size()) return;
  tb::registry_add_type_trait(types_, concrete_type->scalar, *name);
}

void Registry::insert_impl_record(const PinDataType& type, const GraphTraitId& trait,
                                  ImplRecord record) {
  impls_[type][trait] = std::move(record);
  add_trait_name_to_row(type, trait);
}

const ImplRecord* Registry::get_impl_record(const PinDataType& type,
                                            const GraphTraitId& trait) const {
  auto it = impls_.find(type);
  if (it == impls_.end()) return nullptr;
  auto record = it->second.find(trait);
  return record == it->second.end() ? nullptr : &record->second;
}

Result<Json> Registry::serialize_value(const PinDataType& type, DataRef value) const {
  auto impl = require_serialize(get_impl<SerializeImpl>(type), *this, type);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return (*impl)->serialize(value, *this);
}

Result<Data> Registry::deserialize_value(const PinDataType& type, Json value) const {
  auto impl = require_deserialize(get_impl<DeserializeImpl>(type), *this, type);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return (*impl)->deserialize(std::move(value), *this);
}

Result<Data> Registry::default_value(const PinDataType& type) const {
  auto impl = require_default(get_impl<DefaultImpl>(type), *this, type);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return (*impl)->make_default(*this);
}

// ---- data type documentation ----

const DataTypeDocs* Registry::data_type_docs_of(ScalarDataTypeId id) const {
  auto it = data_type_docs_.find(id);
  return it == data_type_docs_.end() ? nullptr : &it->second;
}

DataTypeDocs* Registry::data_type_docs_of_mut(ScalarDataTypeId id) {
  auto it = data_type_docs_.find(id);
  return it == data_type_docs_.end() ? nullptr : &it->second;
}

void Registry::set_data_type_docs(ScalarDataTypeId id, DataTypeDocs docs) {
  data_type_docs_.insert_or_assign(id, std::move(docs));
}

// ---- categories ----

void Registry::register_node_category(CategoryConstructor constructor) {
  std::string key = constructor().text();
  categories_.insert_or_assign(std::move(key), std::move(constructor));
}

void Registry::register_core_categories() {
  for (std::uint8_t code = 0; code < kCoreCategoryCount; ++code) {
    auto value = static_cast<CoreCategory>(code);
    register_node_category([value] { return NodeCategory(value); });
  }
}

void Registry::register_unsorted_category() { register_node_category(unsorted_category); }

void Registry::register_geometry_categories() {
  for (std::uint8_t code = 0; code < kGeomCategoryCount; ++code) {
    auto value = static_cast<GeomCategory>(code);
    register_node_category([value] { return NodeCategory(value); });
  }
}

std::optional<NodeCategory> Registry::make_category(std::string_view text) const {
  auto it = categories_.find(text);
  if (it == categories_.end()) return std::nullopt;
  return it->second();
}

std::vector<std::string_view> Registry::category_texts() const {
  std::vector<std::string_view> texts;
  texts.reserve(categories_.size());
  for (const auto& [text, constructor] : categories_) texts.push_back(text);
  return texts;
}

void network_node_category(Registry& registry) {
  registry.register_node_category(network_category_constructor);
}

void ros2_node_category(Registry& registry) {
  registry.register_node_category(ros2_category_constructor);
}

const MacroGraph* Registry::get_macro(std::string_view name) const {
  auto it = macros_.find(name);
  return it == macros_.end() ? nullptr : it->second.get();
}

// ---- signature check ----

Result<void> Registry::check_node_signature(const Signature& signature,
                                            std::span<const ActualPin> inputs,
                                            std::span<const ActualPin> outputs) const {
  auto checked = tb::check_signature(types_, signature, inputs, outputs);
  if (!checked) return tb::fail(checked.error().text());
  return {};
}

// ---- missing implementations ----

Result<const SerializeImpl*> require_serialize(const SerializeImpl* impl, const Registry& registry,
                                               const PinDataType& type) {
  if (impl != nullptr) return impl;
  return tb::fail(fmt::format("type {} is not serializable", registry.format_type_name(type)));
}

Result<const DeserializeImpl*> require_deserialize(const DeserializeImpl* impl,
                                                   const Registry& registry,
                                                   const PinDataType& type) {
  if (impl != nullptr) return impl;
  return tb::fail(fmt::format("type {} is not deserializable", registry.format_type_name(type)));
}

Result<const DefaultImpl*> require_default(const DefaultImpl* impl, const Registry& registry,
                                           const PinDataType& type) {
  if (impl != nullptr) return impl;
  return tb::fail(
      fmt::format("type {} does not have a default value", registry.format_type_name(type)));
}

Result<const Json*> require_struct_field(const Json* member, const StructField& field) {
  if (member != nullptr) return member;
  return tb::fail(fmt::format("field `{}` not found", field.name));
}

// ---- shared form ----

namespace {
// The registries this thread holds read locks on, with the number of live guards of each.
struct HeldRead {
  const detail::RegistryCell* cell;
  unsigned guards;
};
thread_local std::vector<HeldRead> held_reads;
// The registries this thread holds the write lock of.
thread_local std::vector<const detail::RegistryCell*> held_writes;

HeldRead* find_held_read(const detail::RegistryCell* cell) {
  for (HeldRead& held : held_reads) {
    if (held.cell == cell) return &held;
  }
  return nullptr;
}
bool holds_write(const detail::RegistryCell* cell) {
  return std::find(held_writes.begin(), held_writes.end(), cell) != held_writes.end();
}
}  // namespace

RegistryWriteGuard::RegistryWriteGuard(std::shared_ptr<detail::RegistryCell> cell,
                                       std::unique_lock<std::shared_mutex> lock)
    : cell_(std::move(cell)),
      lock_(std::move(lock)),
      uncaught_at_start_(std::uncaught_exceptions()) {
  cell_->writes.fetch_add(1, std::memory_order_acq_rel);
  held_writes.push_back(cell_.get());
}

RegistryWriteGuard::RegistryWriteGuard(RegistryWriteGuard&& other) noexcept
    : cell_(std::move(other.cell_)),
      lock_(std::move(other.lock_)),
      uncaught_at_start_(other.uncaught_at_start_) {}

RegistryWriteGuard::~RegistryWriteGuard() {
  if (!cell_ || !lock_.owns_lock()) return;
  // A writer that unwinds may have left the registry half-changed.
  if (std::uncaught_exceptions() > uncaught_at_start_) {
    cell_->poisoned.store(true, std::memory_order_release);
  }
  auto it = std::find(held_writes.begin(), held_writes.end(), cell_.get());
  if (it != held_writes.end()) held_writes.erase(it);
}

SharedRegistry::SharedRegistry(Registry registry)
    : cell_(std::make_shared<detail::RegistryCell>(std::move(registry))) {}

SharedRegistry::SharedRegistry() : SharedRegistry(Registry()) {}

RegistryReadGuard::~RegistryReadGuard() {
  if (!counted_) return;
  HeldRead* held = find_held_read(cell_.get());
  if (held == nullptr) return;
  if (--held->guards == 0) {
    *held = held_reads.back();
    held_reads.pop_back();
  }
}

Result<RegistryReadGuard> SharedRegistry::read() const {
  // Locking again would deadlock (or stop the process): refuse at once instead.
  if (holds_write(cell_.get())) return tb::fail(kRegistryWriteInProgress);
  if (HeldRead* held = find_held_read(cell_.get())) {
    if (is_poisoned()) return tb::fail(kRegistryLockPoisoned);
    ++held->guards;
    return RegistryReadGuard(cell_, std::shared_lock<std::shared_mutex>());
  }
  std::shared_lock lock(cell_->lock);
  if (is_poisoned()) return tb::fail(kRegistryLockPoisoned);
  held_reads.push_back(HeldRead{cell_.get(), 1});
  return RegistryReadGuard(cell_, std::move(lock));
}

Result<RegistryWriteGuard> SharedRegistry::write() const {
  // A writer would wait for this thread's own read (or write) lock forever: callbacks
  // called during a graph build cannot change the registry the build reads.
  if (find_held_read(cell_.get()) != nullptr) return tb::fail(kRegistryReadInProgress);
  if (holds_write(cell_.get())) return tb::fail(kRegistryWriteInProgress);
  std::unique_lock lock(cell_->lock);
  if (is_poisoned()) return tb::fail(kRegistryLockPoisoned);
  return RegistryWriteGuard(cell_, std::move(lock));
}

void add_default_catalogue_step(CatalogueStep step) {
  catalogue_steps().push_back(std::move(step));
}

Result<SharedRegistry> create_default_shared_registry() {
  SharedRegistry shared(Registry(Registry::kDefaultNodeCapacity, Registry::kDefaultValueCapacity,
                                 Registry::kDefaultTypeCapacity));
  for (const auto& step : catalogue_steps()) {
    if (auto done = step(shared); !done) return std::unexpected(std::move(done.error()));
  }
  return shared;
}

}  // namespace exec_graph_runner
