#include "platform/utils/names.hpp"

#include <charconv>

#include "framework/log.hpp"

namespace utils {

namespace {

// One or more digits after an optional '+', at most 4294967295.
std::optional<std::uint32_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

NodeNameTags parse_node_name_tags(std::string_view name, std::string_view source) {
  if (const auto dot = name.rfind('.');
      dot != std::string_view::npos && parse_number(name.substr(dot + 1)))
    name = name.substr(0, dot);
  std::string_view plain = name;
  std::string_view tags;
  if (const auto dd = name.find("--"); dd != std::string_view::npos) {
    plain = name.substr(0, dd);
    tags = name.substr(dd + 2);
  } else if (const auto d = name.find('-'); d != std::string_view::npos) {
    plain = name.substr(0, d);
    tags = name.substr(d + 1);
  }
  NodeNameTags out;
  while (!tags.empty()) {
    const auto cut = tags.find('-');
    const std::string_view tag = tags.substr(0, cut);
    tags = cut == std::string_view::npos ? std::string_view{} : tags.substr(cut + 1);
    if (tag.empty()) continue;
    if (tag.starts_with("asset") && (tag.size() == 5 || parse_number(tag.substr(5)))) {
      out.asset = tag.size() == 5 ? 0u : *parse_number(tag.substr(5));
    } else if (tag.starts_with("lod") && parse_number(tag.substr(3))) {
      out.hidden = true;
    } else if (tag == "convcolonly") {
      out.collider = ColliderTag::Convex;
      out.hidden = true;
    } else if (tag == "convcol") {
      out.collider = ColliderTag::Convex;
    } else if (tag == "colonly") {
      out.collider = ColliderTag::Mesh;
      out.hidden = true;
    } else if (tag == "col") {
      out.collider = ColliderTag::Mesh;
    } else {
      framework::logger("vastrel_sim::utils")
          ->warn("unknown modifier: `{}` for mesh `{}` from `{}`", tag, plain, source);
    }
  }
  out.name = trim(plain);
  return out;
}

framework::EntityCommands& insert_name(framework::EntityCommands& entity, std::string_view name) {
  entity.insert(framework::Name{std::string(name)});
  return entity;
}

}  // namespace utils
