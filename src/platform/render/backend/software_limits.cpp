#include "platform/render/backend/software_limits.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace render::backend {

void bound_software_renderer() {
  if (std::getenv("LP_NUM_THREADS") == nullptr) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::string threads = std::to_string(std::min(cores, kDefaultRasterThreads));
    setenv("LP_NUM_THREADS", threads.c_str(), 0);
  }
  // glibc reads MALLOC_ARENA_MAX (and its tunable) itself when it starts; otherwise the limit
  // is set here, before threads that would make arenas of their own exist.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool tuned = tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr;
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr && !tuned) {
    mallopt(M_ARENA_MAX, kDefaultMallocArenas);
  }
  // A camera frame passes through buffers of megabytes (pixels, encoded file, data URL, reply):
  // with glibc's defaults each is mapped and unmapped, or trimmed off the heap, per frame, and
  // touching the fresh pages costs more than the copies themselves. Kept below these sizes, the
  // heap reuses them.
  const bool tuned_maps = tunables != nullptr && (std::strstr(tunables, "mmap_threshold") ||
                                                  std::strstr(tunables, "trim_threshold"));
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr &&
      std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr && !tuned_maps) {
    mallopt(M_MMAP_THRESHOLD, kMallocMapThreshold);
    mallopt(M_TRIM_THRESHOLD, 2 * kMallocMapThreshold);
  }
}

}  // namespace render::backend
