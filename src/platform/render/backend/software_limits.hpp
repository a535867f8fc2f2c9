#pragma once
// Mesa's software renderer starts one rasteriser thread per core and glibc keeps up to eight
// allocator arenas per core: on a machine with many cores that reserves gigabytes of address
// space at idle. Called first thing in main, before any thread or renderer starts.

namespace render::backend {

inline constexpr int kDefaultRasterThreads = 4;
inline constexpr int kDefaultMallocArenas = 4;

// Sets LP_NUM_THREADS (at most kDefaultRasterThreads, fewer on smaller machines) and the
// allocator's arena limit, each only where the user has not set LP_NUM_THREADS or
// MALLOC_ARENA_MAX (or the glibc tunable) themselves.
void bound_software_renderer();

}  // namespace render::backend
