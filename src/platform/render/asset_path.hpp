#pragma once
// Paths that come from outside (scripts, API clients, scene files) name files below the asset
// folder only: they are resolved against it, canonicalised (symbolic links and ".." followed),
// and refused when the result is not inside it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace render {

std::expected<std::filesystem::path, std::string> resolve_asset_path(
    const std::filesystem::path& asset_root, std::string_view path);

}  // namespace render
