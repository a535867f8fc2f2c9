#include "exec_graph_connector/repeated_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace exec_graph_connector {

namespace {
// The note on a line written after copies of it were held back, at the end of its first line
// (an error's text goes on with its trace).
std::string with_held(std::string_view text, std::uint64_t held) {
  const std::size_t end = std::min(text.find('\n'), text.size());
  return fmt::format("{} ({} identical {} suppressed){}", text.substr(0, end), held,
                     held == 1 ? "line" : "lines", text.substr(end));
}
}  // namespace

std::optional<std::string> RepeatedLines::admit(std::int64_t source, std::string_view text,
                                                Clock::time_point now) {
  const std::uint64_t hash = std::hash<std::string_view>{}(text);
  std::lock_guard lock(mu_);
  std::vector<Kind>& kinds = sources_[source];
  auto found = std::find_if(kinds.begin(), kinds.end(),
                            [&](const Kind& k) { return k.hash == hash && k.text == text; });
  if (found == kinds.end()) {
    if (kinds.size() == kKinds) {
      // The kind written longest ago makes room; what it held back is lost with it.
      kinds.erase(std::min_element(kinds.begin(), kinds.end(), [](const Kind& a, const Kind& b) {
        return a.written < b.written;
      }));
    }
    kinds.push_back(Kind{hash, std::string(text), now, 0});
    return std::string(text);
  }
  if (now - found->written < interval_) {
    ++found->held;
    return std::nullopt;
  }
  found->written = now;
  const std::uint64_t held = std::exchange(found->held, 0);
  return held == 0 ? std::string(text) : with_held(text, held);
}

std::vector<std::string> RepeatedLines::forget(std::int64_t source) {
  std::vector<std::string> lines;
  std::lock_guard lock(mu_);
  auto found = sources_.find(source);
  if (found == sources_.end()) return lines;
  for (const Kind& kind : found->second) {
    if (kind.held != 0) lines.push_back(with_held(kind.text, kind.held));
  }
  sources_.erase(found);
  return lines;
}

RepeatedLines& RepeatedLines::agent_errors() {
  static RepeatedLines lines;
  return lines;
}

}  // namespace exec_graph_connector
