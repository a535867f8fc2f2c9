#pragma once
// Numbers as the flight record and the vehicle messages write them: the shortest decimal that
// reads back to the same value, never with an exponent, whole values without a point, and
// "NaN", "inf", "-inf", "-0".

#include <string>

namespace drone {

std::string number_text(float v);
std::string number_text(double v);

}  // namespace drone
