#include "platform/render/asset_path.hpp"

#include <fmt/format.h>

#include <system_error>

namespace render {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> resolve_asset_path(const fs::path& asset_root,
                                                        std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("empty asset path"));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("asset path contains a NUL character"));
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(asset_root, ec), ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot resolve the asset folder `{}`: {}", asset_root.string(), ec.message()));
  fs::path candidate = fs::weakly_canonical(root / fs::path(path), ec);
  if (ec)
    return std::unexpected(fmt::format("cannot resolve asset path `{}`: {}", path, ec.message()));
  // Inside means: the root's components are a prefix of the candidate's.
  auto r = root.begin(), c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (c == candidate.end() || *r != *c)
      return std::unexpected(
          fmt::format("asset path `{}` is outside the asset folder", path));
  }
  return candidate;
}

}  // namespace render
