#include "app/cli.hpp"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>

namespace vastrel_sim::cli {

namespace {

constexpr std::string_view kUsage = "Usage: vastrel-sim [OPTIONS] [PATH]";
// The map centre without `--center`.
constexpr double kDefaultLat = 50.844968;
constexpr double kDefaultLon = 4.363814;

std::string trim(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A whole decimal number with nothing around it.
std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_ip_address(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string invalid_value(std::string_view value, std::string_view option, std::string_view why) {
  return fmt::format("invalid value '{}' for '{}': {}", value, option, why);
}

}  // namespace

Exit usage_error(std::string_view reason) {
  return Exit{
      2, "",
      fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", reason, kUsage)};
}

std::variant<Arguments, Exit> parse_arguments(const std::vector<std::string>& args) {
  Arguments a;
  std::string freq_text = "64", port_text = "9120", host_text = "127.0.0.1";
  std::string path, osm, map, script, center;

  CLI::App app{"", std::string(kCommand)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kCommand, kVersion), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  auto* o_path =
      app.add_option("PATH", path,
                     "Project to open: a hub project address, or a local project's main graph "
                     "file (<folder>/<graph>.json)")
          ->type_name("");
  auto* o_osm = app.add_option("--osm", osm, "Generate map from OSM data")->type_name("OSM");
  app.add_flag("--citygen", a.citygen, "Procedurally generate a city");
  app.add_flag("--headless", a.headless, "Run simulator in headless mode");
  app.add_option("-f,--freq", freq_text, "Simulator frequency (Hz)")
      ->type_name("FREQ")
      ->default_str("64");
  app.add_flag("--dump-meta", a.dump_meta)->group("");
  auto* o_map = app.add_option("--map", map, "Load map from glTF file")->type_name("MAP");
  auto* o_script =
      app.add_option("--script", script, "Run world creation script")->type_name("SCRIPT");
  auto* o_no_script =
      app.add_flag("--no-script", a.no_script, "Don't run default world script (empty world)");
  o_no_script->excludes(o_script);
  app.add_flag("--demo-track", a.demo_track)->group("");
  auto* o_center =
      app.add_option("--center", center, "Coordinates of the center of the map (lat,lon)")
          ->type_name("CENTER")
          ->default_str(fmt::format("{},{}", kDefaultLat, kDefaultLon));
  app.add_option("-l,--load", a.load, "load plugins from the given file/url")
      ->type_name("LOAD")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--stable-broadphase", a.stable_broadphase,
               "Use the physics engine's own broad phase instead of the custom one");
  app.add_option("--host", host_text, "start api on a specific host")
      ->type_name("HOST")
      ->default_str("127.0.0.1");
  app.add_option("--port", port_text, "start api on a specific port")
      ->type_name("PORT")
      ->default_str("9120");

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Exit{0, app.help(), ""};
  } catch (const CLI::CallForVersion&) {
    return Exit{0, fmt::format("{} {}\n", kCommand, kVersion), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  if (o_path->count()) a.path = path;
  if (o_osm->count()) a.osm = osm;
  if (o_map->count()) a.map = map;
  if (o_script->count()) a.script = script;
  if (o_center->count()) a.center = center;

  // The frequency must make a usable step length: finite, from 0.001 to 1,000,000 Hz.
  const auto freq = parse_double(freq_text);
  if (!freq) return usage_error(invalid_value(freq_text, "--freq <FREQ>", "not a number"));
  if (!std::isfinite(*freq) || *freq < 0.001 || *freq > 1'000'000.0)
    return usage_error(invalid_value(
        freq_text, "--freq <FREQ>", "the frequency must be a finite number from 0.001 to 1000000"));
  a.freq = *freq;
  if (!is_ip_address(host_text))
    return usage_error(invalid_value(host_text, "--host <HOST>", "invalid IP address syntax"));
  a.host = host_text;
  unsigned port = 0;
  const auto [ptr, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
      port > 65535)
    return usage_error(invalid_value(port_text, "--port <PORT>", "not a port number (0 to 65535)"));
  a.port = static_cast<std::uint16_t>(port);
  return a;
}

std::optional<std::pair<double, double>> parse_center(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(comma + 1);
  const auto lat = parse_double(trim(text.substr(0, comma)));
  const auto lon = parse_double(trim(rest.substr(0, rest.find(','))));
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  return std::pair{*lat, *lon};
}

std::variant<StartPlan, Exit> plan_start(const Arguments& a) {
  StartPlan plan;
  plan.source = SimulatorMode{};
  std::optional<std::string_view> chosen;
  struct Source {
    bool present;
    std::string_view option;
    SimulatorMode mode;
  };
  const Source sources[] = {
      {a.demo_track, "--demo-track", {SimulatorMode::Kind::DemoTrack, ""}},
      {a.map.has_value(), "--map", {SimulatorMode::Kind::Map, a.map.value_or("")}},
      {a.citygen, "--citygen", {SimulatorMode::Kind::CityGen, ""}},
      {a.osm.has_value(), "--osm", {SimulatorMode::Kind::Osm, a.osm.value_or("")}},
  };
  for (const auto& s : sources) {
    if (!s.present) continue;
    if (chosen) return usage_error(fmt::format("{} cannot be used with {}", s.option, *chosen));
    chosen = s.option;
    plan.source = s.mode;
  }
  plan.lat = kDefaultLat;
  plan.lon = kDefaultLon;
  if (a.center) {
    const auto c = parse_center(*a.center);
    if (!c) return usage_error("invalid center coordinates");
    // Beyond these the map's geodesy gives NaN positions to everything.
    if (std::abs(c->first) > 90) {
      return usage_error("invalid center coordinates: the latitude must be from -90 to 90");
    }
    if (std::abs(c->second) > 180) {
      return usage_error("invalid center coordinates: the longitude must be from -180 to 180");
    }
    plan.lat = c->first;
    plan.lon = c->second;
  }
  if (a.script) {
    plan.script = a.script;
  } else if (!a.no_script && !a.path) {
    plan.script = std::string(kDefaultScript);
  }
  return plan;
}

}  // namespace vastrel_sim::cli
