#include "vehicles/drone/crumbs.hpp"

namespace editor::crumbs {

AgentColor agent_color(std::uint32_t vehicle_index) {
  static constexpr AgentColor kPalette[] = {{0.90f, 0.30f, 0.25f, 1}, {0.25f, 0.60f, 0.95f, 1},
                                            {0.35f, 0.80f, 0.35f, 1}, {0.95f, 0.75f, 0.20f, 1},
                                            {0.70f, 0.40f, 0.90f, 1}, {0.20f, 0.80f, 0.80f, 1},
                                            {0.95f, 0.50f, 0.75f, 1}, {0.95f, 0.95f, 0.95f, 1}};
  return kPalette[vehicle_index % (sizeof(kPalette) / sizeof(kPalette[0]))];
}

}  // namespace editor::crumbs
