#pragma once
// Keyframe animation clips as plain data (read from glTF files) and their sampling. A channel
// names its target by the names of the nodes from the scene's root node down to it, so a clip
// drives any hierarchy whose nodes carry those names.

#include <array>
#include <string>
#include <vector>

namespace render {

enum class AnimationPath { Translation, Rotation, Scale };
enum class Interpolation { Step, Linear, CubicSpline };

struct AnimationChannel {
  std::vector<std::string> target;  // node names from the root node down to the target
  AnimationPath path = AnimationPath::Translation;
  Interpolation interpolation = Interpolation::Linear;
  std::vector<float> times;   // seconds, non-decreasing
  std::vector<float> values;  // 3 (translation, scale) or 4 (rotation x, y, z, w) per key;
                              // cubic splines hold in-tangent, value, out-tangent per key
};

struct AnimationClip {
  std::string name;
  std::vector<AnimationChannel> channels;
  float duration = 0;  // the last key time of any channel
};

// Components per key of a path: 3 or 4.
int components(AnimationPath path);

// The channel's value at `seconds` (held at the first and last keys). Rotations come out
// normalised; only the first three components matter for translation and scale.
std::array<float, 4> sample(const AnimationChannel& channel, float seconds);

}  // namespace render
