#pragma once

namespace camera {

// On the camera that the window shows the world through; picking looks through it too.
struct FollowCamera {};

}  // namespace camera
