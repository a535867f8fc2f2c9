#pragma once

namespace drone {

// Mark vehicles whose model is still loading.
namespace crazyflie {
struct CrazyflieDroneLoading {};
}  // namespace crazyflie
namespace spy_drone {
struct SpyDroneLoading {};
}  // namespace spy_drone

}  // namespace drone
