// Vehicle limits and the flight record: a crash or an overspeed removes the vehicle with its
// log line; the record has its rows, frames and number texts, and reports a failed write.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "engine/vastrel/agent/agent.hpp"
#include "log_capture.hpp"
#include "platform/physics/physics.hpp"
#include "test_quad.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/builder.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/events.hpp"
#include "vehicles/drone/export.hpp"
#include "vehicles/drone/number_text.hpp"
#include "vehicles/drone/vehicle.hpp"

namespace fs = std::filesystem;
using drone::crazyflie::ControllerMode;
using drone::crazyflie::CrazyflieController;
using framework::Entity;
using framework::Quat;
using framework::Transform;
using framework::Vec3;
using framework::World;

namespace {

constexpr double kDt = 1.0 / 64.0;

struct Limits {
  World w;
  Limits() {
    w.insert_resource(physics::PhysicsContext{});
    w.insert_resource(drone::VehicleBodies{});
    w.spawn_with(Transform::from_xyz(0, -1, 0), physics::Collider{physics::Cuboid{{100, 1, 100}}});
  }
  // A quadrotor built as the uav script builds it, with the given limits.
  Entity quad(Transform at, std::uint32_t id, drone::DroneProperties limits) {
    framework::Commands cmd(&w);
    auto ec = cmd.spawn();
    drone::spawn_crazyflie_drone(ec, id);
    ec.insert(at);
    w.apply(cmd);
    const Entity v = ec.id();
    vsr_test::build_test_quad(w, v);
    w.insert(v, drone::events::MaxForceReached{});
    w.insert(v, limits);
    return v;
  }
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      w.increment_change_tick();
      auto& ctx = w.resource<physics::PhysicsContext>();
      ctx.sync_world_to_physics(w);
      drone::sync_vehicle_bodies(w);
      ctx.step(static_cast<float>(kDt));
      drone::write_back_vehicle_bodies(w);
      drone::acceleration::update_accelerometer(w, static_cast<float>(kDt));
      drone::crazyflie::update_propellers(w, kDt);
      drone::crazyflie::update_controller(w, kDt);
      drone::events::handle_contact_events(
          w, w.resource<drone::VehicleBodies>().contact_forces(w, static_cast<float>(kDt)),
          static_cast<float>(kDt));
      drone::events::handle_overspeed_events(w);
      drone::events::disable_drone(w);
      w.resource<framework::Events<drone::events::FatalEvent>>().update();
    }
  }
};

std::vector<std::string> lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t a = 0;
  for (std::size_t b; (b = line.find(',', a)) != std::string::npos; a = b + 1)
    out.push_back(line.substr(a, b - a));
  out.push_back(line.substr(a));
  return out;
}

}  // namespace

TEST(VehicleLimits, NumberTextAndMessages) {
  EXPECT_EQ(drone::number_text(1.0f), "1");
  EXPECT_EQ(drone::number_text(0.1f), "0.1");
  EXPECT_EQ(drone::number_text(1.5e-7f), "0.00000015");
  EXPECT_EQ(drone::number_text(-0.0f), "-0");
  EXPECT_EQ(drone::number_text(std::nanf("")), "NaN");
  EXPECT_EQ(drone::number_text(-INFINITY), "-inf");
  EXPECT_EQ(drone::number_text(1.5707964f), "1.5707964");
  EXPECT_EQ(drone::number_text(0.5), "0.5");
  using K = drone::events::FatalEventKind;
  EXPECT_EQ(drone::events::fatal_message("7", K::Collision, 12.0f),
            "drone id=7 disabled, reason: crash, force=12");
  EXPECT_EQ(drone::events::fatal_message("unknown", K::OverspeedAng, 2.5f),
            "drone id=unknown disabled, reason: overspeed, angvel=2.5");
  // The notification a person reads: two decimals and the unit.
  EXPECT_EQ(drone::events::fatal_notice("7", K::Collision, 12.0f),
            "drone id=7 disabled, reason: crash, force=12.00 N");
  EXPECT_EQ(drone::events::fatal_notice("7", K::Collision, 3.14159f),
            "drone id=7 disabled, reason: crash, force=3.14 N");
  EXPECT_EQ(drone::events::fatal_notice("2", K::OverspeedLin, 20.456f),
            "drone id=2 disabled, reason: overspeed, linvel=20.46 m/s");
  EXPECT_EQ(drone::events::fatal_notice("unknown", K::OverspeedAng, 2.5f),
            "drone id=unknown disabled, reason: overspeed, angvel=2.50 rad/s");
  // A reported value with two decimals.
  EXPECT_EQ(vastrel::agent::format_event_value("force", 12.0), "force: 12.00");
  EXPECT_EQ(vastrel::agent::format_event_value("linvel", 2.345678), "linvel: 2.35");
}

TEST(VehicleLimits, CrashDisablesTheDrone) {
  test::LogCapture log("vastrel_sim::drone::events");
  Limits s;
  const Entity v = s.quad(Transform::from_xyz(0, 20, 0), 5, {2.0f, std::nullopt, std::nullopt});
  // An unlimited drone beside it only records its crash.
  const Entity free = s.quad(Transform::from_xyz(2, 20, 0), 6, {});
  const auto children = s.w.descendants(v);
  ASSERT_FALSE(children.empty());
  for (Entity e : {v, free}) s.w.get_mut<CrazyflieController>(e)->mode = ControllerMode::Disabled;
  for (int i = 0; i < 64 * 4 && s.w.alive(v); ++i) s.step();
  EXPECT_FALSE(s.w.alive(v));
  for (Entity c : children) EXPECT_FALSE(s.w.alive(c));
  EXPECT_EQ(
      log.count("error|vastrel_sim::drone::events|drone id=5 disabled, reason: crash, force="), 1)
      << log.out.str();
  s.step(8);
  EXPECT_TRUE(s.w.alive(free));
  EXPECT_GT(s.w.get<drone::events::MaxForceReached>(free)->value, 2.0f);
  EXPECT_EQ(log.count("drone id=6"), 0);
}

TEST(VehicleLimits, OverspeedDisablesTheDrone) {
  test::LogCapture log("vastrel_sim::drone::events");
  Limits s;
  const Entity v = s.quad(Transform::from_xyz(0, 20, 0), 8, {std::nullopt, 5.0f, std::nullopt});
  s.w.get_mut<CrazyflieController>(v)->mode = ControllerMode::Disabled;
  s.step(64);  // 1 s of free fall: about 10 m/s
  EXPECT_FALSE(s.w.alive(v));
  EXPECT_EQ(log.count("drone id=8 disabled, reason: overspeed, linvel=5."), 1) << log.out.str();
}

TEST(FlightRecord, RowsOfTwoDrones) {
  const fs::path path =
      fs::temp_directory_path() / ("flight_record_" + std::to_string(::getpid()) + ".csv");
  auto rec = drone::export_::create_data_export(path.string());
  ASSERT_TRUE(rec) << rec.error();
  Limits s;
  s.w.insert_resource(std::move(*rec));
  // Heading north: a quarter turn to the left about the up axis.
  const Entity a = s.quad(Transform::from_xyz(1, 2, 3), 7, {});
  const Entity b = s.quad(
      Transform{
          {0, 1, 0}, Quat::from_axis_angle({0, 1, 0}, std::numbers::pi_v<float> / 2), {1, 1, 1}},
      9, {});
  (void)a;
  (void)b;
  for (int tick = 1; tick <= 64; ++tick) {
    if (tick == 1) {
      // The first row is written before any step: positions as spawned.
      drone::export_::crazyflie_data_export(s.w, 0, 500'000'000);
      drone::export_::flush_data_export(s.w.resource<drone::export_::DataExport>());
      // Flushed at every tick: the file already holds the rows.
      const auto now = lines(path);
      ASSERT_EQ(now.size(), 3u);
      const auto r = fields(now[1]);
      ASSERT_EQ(r.size(), 21u);
      EXPECT_EQ(r[0], "0.5");
      const bool first_is_a = r[1] == "7";
      const auto& ra = first_is_a ? r : fields(now[2]);
      const auto& rb = first_is_a ? fields(now[2]) : r;
      EXPECT_EQ((std::vector<std::string>(ra.begin() + 2, ra.begin() + 5)),
                (std::vector<std::string>{"-3", "-1", "2"}));
      for (int k = 5; k < 11; ++k) EXPECT_EQ(ra[k], "0") << k;
      EXPECT_EQ(ra[13], "0");
      EXPECT_NEAR(std::stof(rb[13]), std::numbers::pi_v<float> / 2, 1e-6f);
      EXPECT_EQ(rb[11], "0");
      EXPECT_EQ(rb[12], "0");
      continue;
    }
    s.step();
    drone::export_::crazyflie_data_export(s.w, 0, static_cast<std::uint32_t>(tick * 15'625'000));
    drone::export_::flush_data_export(s.w.resource<drone::export_::DataExport>());
  }
  const auto all = lines(path);
  ASSERT_EQ(all.size(), 1u + 2 * 64);
  EXPECT_EQ(all[0], drone::export_::kHeader);
  const auto last = fields(all.back());
  EXPECT_EQ(last[0], "1");
  // Rotors spin by now: the four rotor columns are not zero.
  for (int k = 17; k < 21; ++k) EXPECT_NE(last[k], "0");
  EXPECT_TRUE(s.w.resource<drone::export_::DataExport>().first_error.empty());
  s.w.remove_resource<drone::export_::DataExport>();
  fs::remove(path);
}

TEST(FlightRecord, FirstWriteFailureIsReported) {
  EXPECT_FALSE(drone::export_::create_data_export("/nonexistent-folder/record.csv"));
  // A file that cannot grow past its header: every row fails as on a full disk.
  const fs::path path =
      fs::temp_directory_path() / ("flight_record_full_" + std::to_string(::getpid()) + ".csv");
  test::LogCapture log("vastrel_sim::drone::export");
  auto rec = drone::export_::create_data_export(path.string());
  ASSERT_TRUE(rec) << rec.error();
  drone::export_::flush_data_export(*rec);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = drone::export_::kHeader.size() + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 3; ++i) {
    drone::export_::write_vehicle_state_record(*rec, 0, 0, 1, {}, {}, {}, {}, {}, {});
    drone::export_::flush_data_export(*rec);
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_signal);
  EXPECT_FALSE(rec->first_error.empty());
  EXPECT_NE(rec->first_error.find(path.string()), std::string::npos) << rec->first_error;
  EXPECT_GE(rec->failed_writes, 3u);
  EXPECT_EQ(log.count("error|vastrel_sim::drone::export|"), 1) << log.out.str();
  fs::remove(path);
}

// Only a regular file is taken: a device, a folder or a named pipe is refused at once (a pipe
// with no reader would block the run), with an error that names it.
TEST(FlightRecord, OnlyARegularFileIsTaken) {
  const fs::path dir =
      fs::temp_directory_path() / ("flight_record_kinds_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
  for (const fs::path& path : {fs::path("/dev/null"), dir, dir / "pipe.csv"}) {
    auto rec = drone::export_::create_data_export(path.string());
    ASSERT_FALSE(rec) << path;
    EXPECT_NE(rec.error().find(path.string() + ": not a regular file"), std::string::npos)
        << rec.error();
  }
  EXPECT_EQ(fs::status(dir / "pipe.csv").type(), fs::file_type::fifo);
  fs::remove_all(dir);
}

// A run may start its record again over the same file (the Settings window's "start recording"
// twice): its own earlier record does not count as another run's, and the lock outlives it.
TEST(FlightRecord, ARunTakesItsOwnRecordFileAgain) {
  const fs::path path =
      fs::temp_directory_path() / ("flight_record_again_" + std::to_string(::getpid()) + ".csv");
  auto first = drone::export_::create_data_export(path.string());
  ASSERT_TRUE(first) << first.error();
  drone::export_::write_vehicle_state_record(*first, 1, 0, 1, {}, {}, {}, {}, {}, {});
  drone::export_::flush_data_export(*first);
  auto second = drone::export_::create_data_export(path.string());
  ASSERT_TRUE(second) << second.error();
  *first = std::move(*second);
  drone::export_::write_vehicle_state_record(*first, 2, 0, 2, {}, {}, {}, {}, {}, {});
  drone::export_::flush_data_export(*first);
  const auto rows = lines(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], drone::export_::kHeader);
  EXPECT_EQ(fields(rows[1])[1], "2");
  fs::remove(path);
}
