#include "exec_graph_runner/containers/element_traits.hpp"

#include <cstdint>
#include <string>

namespace exec_graph_runner::containers {

namespace {

struct IntegerForm {
  bool negative;
  std::uint64_t bits;
  bool operator==(const IntegerForm&) const = default;
};

// Non-negative integers compare equal whether held signed or unsigned.
IntegerForm integer_form(const Json& v) {
  if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
  const auto i = v.get<std::int64_t>();
  return {i < 0, static_cast<std::uint64_t>(i)};
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    return integer_form(a) == integer_form(b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    case Json::value_t::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) return false;
      }
      return true;
    default:
      return a == b;  // binary and discarded values, which readers never make
  }
}

}  // namespace exec_graph_runner::containers
