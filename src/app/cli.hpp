#pragma once
// The command line of vastrel-sim: the options record, the parser (help, version and usage
// errors with their exit statuses) and the checks made before the simulator starts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/lib.hpp"

namespace vastrel_sim::cli {

inline constexpr std::string_view kCommand = "vastrel-sim";
inline constexpr std::string_view kVersion = "0.11.5";
inline constexpr std::string_view kDefaultScript = "assets/scripts/world.lua";

struct Arguments {
  std::optional<std::string> path;
  std::optional<std::string> osm;
  bool citygen = false;
  bool headless = false;
  double freq = 64.0;
  bool dump_meta = false;
  std::optional<std::string> map;
  std::optional<std::string> script;
  bool no_script = false;
  bool demo_track = false;
  std::optional<std::string> center;
  std::vector<std::string> load;
  bool stable_broadphase = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 9120;
};

// The process ends here: text for standard output and standard error, and the status.
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name.
std::variant<Arguments, Exit> parse_arguments(const std::vector<std::string>& args);

// What the world-source, centre and script checks decide.
struct StartPlan {
  SimulatorMode source;
  double lat = 0;
  double lon = 0;
  std::optional<std::string> script;
};
std::variant<StartPlan, Exit> plan_start(const Arguments& args);

// A usage error in the parser's form (status 2).
Exit usage_error(std::string_view reason);

// "lat,lon" with white space around each number; pieces after the second are ignored.
std::optional<std::pair<double, double>> parse_center(std::string_view text);

}  // namespace vastrel_sim::cli
