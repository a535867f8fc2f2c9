#pragma once
// Mesa's software renderer starts one rasteriser thread per core and glibc keeps up to eight
// allocator arenas per core: on a machine with many cores that reserves gigabytes of address
// space at idle. Called first thing in main, before any thread or renderer starts.

namespace render::backend {

// Eight rasteriser threads halve a camera frame's render against four at the same resident
// memory (each thread adds only its stack's address space).
inline constexpr int kDefaultRasterThreads = 8;
inline constexpr int kDefaultMallocArenas = 4;
// Allocations below this come from the heap, and up to twice as much free heap is kept.
inline constexpr int kMallocMapThreshold = 32 << 20;

// Sets LP_NUM_THREADS (at most kDefaultRasterThreads, fewer on smaller machines), the
// allocator's arena limit and its map and trim thresholds, each only where the user has not
// set LP_NUM_THREADS, MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_ or MALLOC_TRIM_THRESHOLD_ (or the
// glibc tunables) themselves.
void bound_software_renderer();

}  // namespace render::backend
