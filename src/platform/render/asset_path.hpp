#pragma once
// Paths that come from outside (scripts, API clients, scene files) name files below the asset
// folder only: they are resolved against it, canonicalised (symbolic links and ".." followed),
// and refused when the result is not inside it.
//
// Every input file is opened through read_input_file (or checked with check_input_file when a
// library opens it itself): only regular files, opened without blocking so that a named pipe or
// a device cannot stall the caller, and never larger than the caller's byte budget.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace render {

std::expected<std::filesystem::path, std::string> resolve_asset_path(
    const std::filesystem::path& asset_root, std::string_view path);

// Reads the whole file. `what` names the input in errors ("URDF", "mesh", "script"...).
// Errors: "<what> '<path>' is not a regular file", "<what> '<path>' is N bytes, above the budget
// of M bytes", or the system's reason when the file cannot be opened or read.
std::expected<std::string, std::string> read_input_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes,
                                                        std::string_view what);

// The same checks without reading, for libraries that open the file themselves.
std::expected<void, std::string> check_input_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes, std::string_view what);

}  // namespace render
