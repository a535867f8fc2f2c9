#include "vastrel_engine/engine/resources.hpp"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace vastrel_engine {

namespace detail {

namespace {
struct BoxTable {
  std::mutex mutex;
  std::unordered_map<void*, const void*> types;
};

BoxTable& box_table() {
  // Never destroyed: resource sets may release boxes during static destruction.
  static BoxTable* table = new BoxTable();
  return *table;
}
}  // namespace

void remember_box(void* box, const void* type) {
  BoxTable& table = box_table();
  std::lock_guard lock(table.mutex);
  table.types[box] = type;
}

void forget_box(void* box) {
  BoxTable& table = box_table();
  std::lock_guard lock(table.mutex);
  table.types.erase(box);
}

const void* box_type(void* box) {
  BoxTable& table = box_table();
  std::lock_guard lock(table.mutex);
  const auto found = table.types.find(box);
  return found == table.types.end() ? nullptr : found->second;
}

VSR_ResourceKey to_engine_key(const ResourceKey& key) {
  VSR_ResourceKey out{};
  std::memcpy(out.bytes, &key.high, 8);
  std::memcpy(out.bytes + 8, &key.low, 8);
  return out;
}

}  // namespace detail

ResourceSet ResourceSet::adopt(VSR_ResourceSet* handle) {
  if (handle == nullptr) fatal("resource set handle is null");
  return ResourceSet(handle);
}

}  // namespace vastrel_engine
