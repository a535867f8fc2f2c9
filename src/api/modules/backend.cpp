#include "api/modules/backend.hpp"

#include <fmt/format.h>

namespace api::modules {

std::string method_name(std::string_view ns, std::string_view name) {
  return fmt::format("{}.{}", ns, name);
}

std::string object_method_name(ObjectId object, std::string_view name) {
  return fmt::format("object_{}.{}", serialize_object_id(object), name);
}

}  // namespace api::modules
