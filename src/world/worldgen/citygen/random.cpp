#include "world/worldgen/citygen/random.hpp"

#include <cmath>
#include <numeric>

namespace worldgen::citygen {

std::uint64_t Wyrand::next() {
  state += 0xa0761d6478bd642fULL;
  const unsigned __int128 t =
      static_cast<unsigned __int128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
  return static_cast<std::uint64_t>(t) ^ static_cast<std::uint64_t>(t >> 64);
}

float Wyrand::uniform() {
  return static_cast<float>(static_cast<std::uint32_t>(next())) * 0x1p-32f;
}

std::uint8_t Wyrand::coin() { return static_cast<std::uint8_t>(next()); }

std::uint64_t Wyrand::index_below(std::uint64_t n) {
  unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
  if (static_cast<std::uint64_t>(m) < n) {
    const std::uint64_t t = (0 - n) % n;
    while (static_cast<std::uint64_t>(m) < t) m = static_cast<unsigned __int128>(next()) * n;
  }
  return static_cast<std::uint64_t>(m >> 64);
}

SimplexNoise::SimplexNoise(std::uint32_t seed) {
  std::iota(perm_.begin(), perm_.end(), 0);
  Wyrand rng{seed};
  for (std::size_t i = perm_.size() - 1; i > 0; --i)
    std::swap(perm_[i], perm_[rng.index_below(i + 1)]);
}

namespace {

// Twelve directions spread over the circle.
constexpr double kGrad[12][2] = {{1, 0},         {0.866, 0.5},  {0.5, 0.866},  {0, 1},
                                 {-0.5, 0.866},  {-0.866, 0.5}, {-1, 0},       {-0.866, -0.5},
                                 {-0.5, -0.866}, {0, -1},       {0.5, -0.866}, {0.866, -0.5}};

}  // namespace

double SimplexNoise::at(double x, double y) const {
  const double f2 = 0.5 * (std::sqrt(3.0) - 1.0), g2 = (3.0 - std::sqrt(3.0)) / 6.0;
  const double s = (x + y) * f2;
  const double i = std::floor(x + s), j = std::floor(y + s);
  const double t = (i + j) * g2;
  const double x0 = x - (i - t), y0 = y - (j - t);
  const int i1 = x0 > y0 ? 1 : 0, j1 = x0 > y0 ? 0 : 1;
  const double x1 = x0 - i1 + g2, y1 = y0 - j1 + g2;
  const double x2 = x0 - 1.0 + 2.0 * g2, y2 = y0 - 1.0 + 2.0 * g2;
  const auto ii = static_cast<unsigned>(static_cast<long long>(i) & 255);
  const auto jj = static_cast<unsigned>(static_cast<long long>(j) & 255);
  const auto hash = [&](unsigned a, unsigned b) { return perm_[(a + perm_[b & 255]) & 255] % 12; };
  const auto corner = [&](double cx, double cy, unsigned g) {
    const double k = 0.5 - cx * cx - cy * cy;
    if (k <= 0) return 0.0;
    return k * k * k * k * (kGrad[g][0] * cx + kGrad[g][1] * cy);
  };
  const double n = corner(x0, y0, hash(ii, jj)) + corner(x1, y1, hash(ii + i1, jj + j1)) +
                   corner(x2, y2, hash(ii + 1, jj + 1));
  return 70.0 * n;
}

}  // namespace worldgen::citygen
