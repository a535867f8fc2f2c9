#include "framework/type_key.hpp"

namespace framework::detail {

TypeKey next_type_key() {
  static std::atomic<TypeKey> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace framework::detail
