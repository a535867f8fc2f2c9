#include "platform/render/animation.hpp"

#include <algorithm>
#include <cmath>

namespace render {

int components(AnimationPath path) { return path == AnimationPath::Rotation ? 4 : 3; }

namespace {

std::array<float, 4> normalised(std::array<float, 4> q) {
  const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(len > 0)) return {0, 0, 0, 1};
  for (auto& v : q) v /= len;
  return q;
}

std::array<float, 4> nlerp(std::array<float, 4> a, std::array<float, 4> b, float t) {
  // Along the shorter arc.
  const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  const float s = dot < 0 ? -1.0f : 1.0f;
  std::array<float, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = a[i] * (1 - t) + b[i] * s * t;
  return normalised(out);
}

}  // namespace

std::array<float, 4> sample(const AnimationChannel& c, float seconds) {
  const int n = components(c.path);
  const bool cubic = c.interpolation == Interpolation::CubicSpline;
  // Values per key: cubic splines store three vectors per key.
  const int stride = cubic ? 3 * n : n;
  const std::size_t keys = c.times.size();
  if (keys == 0 || c.values.size() < keys * std::size_t(stride)) return {0, 0, 0, 1};
  auto value = [&](std::size_t k, int which) {
    std::array<float, 4> out{0, 0, 0, 1};
    const std::size_t at = k * std::size_t(stride) + std::size_t(which * n);
    for (int i = 0; i < n; ++i) out[i] = c.values[at + i];
    return out;
  };
  const int mid = cubic ? 1 : 0;
  auto finish = [&](std::array<float, 4> v) {
    return c.path == AnimationPath::Rotation ? normalised(v) : v;
  };
  if (!(seconds > c.times.front())) return finish(value(0, mid));
  if (seconds >= c.times.back()) return finish(value(keys - 1, mid));
  const auto next =
      std::size_t(std::upper_bound(c.times.begin(), c.times.end(), seconds) - c.times.begin());
  const std::size_t prev = next - 1;
  const float span = c.times[next] - c.times[prev];
  const float t = span > 0 ? (seconds - c.times[prev]) / span : 0.0f;
  switch (c.interpolation) {
    case Interpolation::Step:
      return finish(value(prev, 0));
    case Interpolation::Linear: {
      const auto a = value(prev, 0), b = value(next, 0);
      if (c.path == AnimationPath::Rotation) return nlerp(a, b, t);
      std::array<float, 4> out{0, 0, 0, 1};
      for (int i = 0; i < n; ++i) out[i] = a[i] * (1 - t) + b[i] * t;
      return out;
    }
    case Interpolation::CubicSpline: {
      const auto p0 = value(prev, 1), m0 = value(prev, 2), p1 = value(next, 1), m1 = value(next, 0);
      const float t2 = t * t, t3 = t2 * t;
      std::array<float, 4> out{0, 0, 0, 1};
      for (int i = 0; i < n; ++i)
        out[i] = (2 * t3 - 3 * t2 + 1) * p0[i] + (t3 - 2 * t2 + t) * span * m0[i] +
                 (-2 * t3 + 3 * t2) * p1[i] + (t3 - t2) * span * m1[i];
      return finish(out);
    }
  }
  return finish(value(prev, mid));
}

}  // namespace render
