#include "vehicles/drone/number_text.hpp"

#include <charconv>
#include <cmath>

namespace drone {

namespace {

template <class T>
std::string text(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation without a precision is the shortest text that reads back.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string number_text(float v) { return text(v); }
std::string number_text(double v) { return text(v); }

}  // namespace drone
