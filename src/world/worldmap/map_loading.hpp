#pragma once

namespace worldmap {

// Marks a map scene that is still loading.
struct MapLoading {};

}  // namespace worldmap
