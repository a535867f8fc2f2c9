#pragma once
// Run-time type descriptions for inspectors: type path, short name, field or variant names and
// documentation, registered once per type.

#include <map>
#include <string>
#include <vector>

namespace framework {

struct TypeInfo {
  enum class Kind { Struct, Enum };
  std::string type_path;  // "vastrel_sim::time::PhysicsTimeInner"
  std::string short_name;
  Kind kind = Kind::Struct;
  std::vector<std::string> names;  // fields of a struct, variants of an enum, in order
  std::string doc;
  bool resource = false;
};

class TypeRegistry {
 public:
  // Registering a type again keeps the first description.
  void add(TypeInfo info) { types_.try_emplace(info.type_path, std::move(info)); }
  const TypeInfo* get(const std::string& type_path) const {
    const auto it = types_.find(type_path);
    return it == types_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return types_.size(); }

 private:
  std::map<std::string, TypeInfo> types_;
};

}  // namespace framework
