#pragma once
// The generated world script: the city of a generator as Lua `sim.map` calls, one per line,
// ending with a run or pause call, and its writing through a temporary file and a rename.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "world/worldgen/citygen/network.hpp"

namespace worldgen::citygen {

// The shortest decimal text that reads back to the same 32-bit float, without an exponent
// ("150", "-0", "0.0000001"); none for infinities and NaN.
std::optional<std::string> format_float(float v);

struct WorldScript {
  std::string text;
  // One line per skipped call (it held a non-finite number).
  std::vector<std::string> warnings;
};

WorldScript build_world_script(const NetworkGenerator& generator);

// Replaces the file at `path` with `text` as a whole: nothing is left half-written.
std::expected<void, std::string> write_text_file(const std::string& path, const std::string& text);

}  // namespace worldgen::citygen
