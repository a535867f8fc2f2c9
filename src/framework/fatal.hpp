#pragma once
// Broken invariants and programming faults stop the process with a message.

#include <string_view>

namespace framework {

[[noreturn]] void fatal(std::string_view message);

}  // namespace framework
