#include "world/worldgen/citygen/script.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace worldgen::citygen {

std::optional<std::string> format_float(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  // fmt gives the shortest round-trip digits, sometimes with an exponent.
  const std::string s = fmt::format("{}", v);
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  const bool negative = s[0] == '-';
  std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  const int exponent = std::stoi(s.substr(e + 1));
  std::string digits;
  int point = 0;  // digits before the decimal point in `mantissa`
  const auto dot = mantissa.find('.');
  if (dot == std::string::npos) {
    digits = mantissa;
    point = static_cast<int>(mantissa.size());
  } else {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

namespace {

struct Lines {
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
  // Formats the numbers in order into `pattern`'s "{}" slots; skips the line when one is not
  // finite.
  void add(std::string_view what, std::initializer_list<float> numbers, auto&& make) {
    std::vector<std::string> texts;
    for (const float n : numbers) {
      auto t = format_float(n);
      if (!t) {
        warnings.push_back(fmt::format("skipped {}: a number is not finite", what));
        return;
      }
      texts.push_back(std::move(*t));
    }
    lines.push_back(make(texts));
  }
};

}  // namespace

WorldScript build_world_script(const NetworkGenerator& g) {
  Lines out;
  const auto& settings = g.settings();
  // Drones on a unit circle, turned in single precision.
  float x = settings.drones > 1 ? 1.0f : 0.0f, y = 0.0f;
  const float h = (6.2831855f / static_cast<float>(settings.drones)) * 0.5f;
  const float s = std::sin(h), c = std::cos(h), k = c * c - s * s;
  for (std::uint32_t i = 0; i < settings.drones; ++i) {
    out.add(fmt::format("drone {}", i), {x, y}, [&](const auto& t) {
      return fmt::format(
          "sim.map.spawn_uav {{ robot_id = {}, position = {{ x = {}, y = {} }}, rotation = {{ "
          "xy = 0 }} }}",
          i, t[0], t[1]);
    });
    const float nx = x * k + (-(s * y)) * (2 * c);
    const float ny = y * k + (s * x) * (2 * c);
    x = nx, y = ny;
  }
  for (std::size_t i = 0; i < g.segments().size(); ++i) {
    const RoadSegment& seg = g.segments()[i];
    const Vec2 a = g.nodes()[seg.source].position, b = g.nodes()[seg.target].position;
    out.add(fmt::format("road {}", i), {a.x, a.y, b.x, b.y}, [](const auto& t) {
      return fmt::format(
          "sim.map.spawn_road {{ src = {{ x = {}, y = {} }}, dst = {{ x = {}, y = {} }}, highway "
          "= false }}",
          t[0], t[1], t[2], t[3]);
    });
  }
  const auto object = [&](std::string_view what, std::size_t i, const std::string& mesh, Vec2 p,
                          float cos, float sin) {
    // The API's heading: `xy`, radians counter-clockwise from east.
    const float yaw = std::atan2(sin, cos);
    out.add(fmt::format("{} {}", what, i), {p.x, p.y, yaw}, [&](const auto& t) {
      return fmt::format(
          "sim.map.spawn {{ mesh = \"{}\", position = {{ x = {}, y = {} }}, rotation = {{ xy = "
          "{} }} }}",
          mesh, t[0], t[1], t[2]);
    });
  };
  for (std::size_t i = 0; i < g.buildings().size(); ++i) {
    const auto& b = g.buildings()[i];
    object("building", i, b.mesh, b.position, b.cos, b.sin);
  }
  for (std::size_t i = 0; i < g.trees().size(); ++i) {
    const auto& t = g.trees()[i];
    object("tree", i, t.mesh, t.position, t.cos, t.sin);
  }
  for (std::size_t i = 0; i < g.checkpoints().size(); ++i) {
    const Vec2 p = g.checkpoints()[i];
    out.add(fmt::format("goal {}", i), {p.x, p.y}, [](const auto& t) {
      return fmt::format("sim.map.spawn_goal {{ position = {{ x = {}, y = {} }}, active = true }}",
                         t[0], t[1]);
    });
  }
  out.lines.push_back(settings.start_paused ? "sim.session.pause()" : "sim.session.run()");
  WorldScript script;
  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    if (i) script.text += '\n';
    script.text += out.lines[i];
  }
  script.warnings = std::move(out.warnings);
  return script;
}

std::expected<void, std::string> write_text_file(const std::string& path, const std::string& text) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("cannot write \"{}\": {}", path, why));
  };
  const std::filesystem::path target(path);
  if (!target.has_filename()) return fail("not a file name");
  std::filesystem::path temp = target;
  temp.replace_filename(fmt::format(".{}.{}.tmp", target.filename().string(), ::getpid()));
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return fail(std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::remove(temp.c_str());
    return fail(std::strerror(write_errno ? write_errno : EIO));
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    std::remove(temp.c_str());
    return fail(std::strerror(e));
  }
  return {};
}

}  // namespace worldgen::citygen
