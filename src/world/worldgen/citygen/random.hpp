#pragma once
// The generator's random stream (wyrand) and its 2-D simplex noise.

#include <array>
#include <cstdint>

namespace worldgen::citygen {

struct Wyrand {
  std::uint64_t state = 0;
  std::uint64_t next();
  // Low 32 bits as a float times 2^-32; rounding can give exactly 1.0.
  float uniform();
  // The lowest byte of one output.
  std::uint8_t coin();
  // Lemire's unbiased index below n (n > 0).
  std::uint64_t index_below(std::uint64_t n);
};

// Simplex noise in 2-D over a permutation table shuffled from a seed; values about -1 to 1.
class SimplexNoise {
 public:
  explicit SimplexNoise(std::uint32_t seed);
  double at(double x, double y) const;

 private:
  std::array<std::uint8_t, 256> perm_{};
};

}  // namespace worldgen::citygen
