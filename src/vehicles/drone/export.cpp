#include "vehicles/drone/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "framework/log.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/number_text.hpp"
#include "vehicles/drone/spy_drone.hpp"
#include "vehicles/drone/vehicle_body.hpp"

namespace drone::export_ {

using framework::Entity;
using framework::Quat;
using framework::Transform;
using framework::Vec3;
using framework::World;

void DataExport::Closer::operator()(std::FILE* f) const {
  if (f) std::fclose(f);
}

DataExport& DataExport::operator=(DataExport&& other) noexcept {
  if (this == &other) return *this;
  file.reset();
  file = std::move(other.file);
  buffer = std::move(other.buffer);
  hold = std::move(other.hold);
  path = std::move(other.path);
  first_error = std::move(other.first_error);
  failed_writes = other.failed_writes;
  line = std::move(other.line);
  return *this;
}

namespace {

void note_failure(DataExport& out, int err) {
  ++out.failed_writes;
  if (!out.first_error.empty()) return;
  out.first_error = "flight record " + out.path + ": " + std::strerror(err);
  framework::logger("vastrel_sim::drone::export")
      ->error("writing the {}; later rows may be lost", out.first_error);
}

}  // namespace

namespace {

// This run's hold on a record file: a descriptor of its own on the locked open file, so the
// lock lasts while any record of the run writes the file and goes with the last of them.
struct HeldRecordFile {
  int fd = -1;
  ~HeldRecordFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the record file open on `fd` for this run. Another live run's lock refuses it; this
// run's own earlier record of the file (about to be replaced) shares its hold.
std::expected<std::shared_ptr<void>, std::string> hold_record_file(int fd, const struct stat& st,
                                                                   const std::string& path) {
  static std::mutex mu;
  static auto& held = *new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<HeldRecordFile>>();
  std::lock_guard lock(mu);
  std::erase_if(held, [](const auto& entry) { return entry.second.expired(); });
  const std::pair key{st.st_dev, st.st_ino};
  if (auto it = held.find(key); it != held.end())
    if (auto mine = it->second.lock()) return std::shared_ptr<void>(mine);
  // An open-file lock, not a process one: closing any other descriptor of the file does not
  // drop it.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    if (errno == EAGAIN || errno == EACCES)
      return std::unexpected(path +
                             ": another running simulator writes this flight record; give each "
                             "run a flight record file of its own");
    // A file system without locks still records; it only cannot tell two runs apart.
    framework::logger("vastrel_sim::drone::export")
        ->warn("flight record {}: cannot lock it ({}), so another run could write it too", path,
               std::strerror(errno));
  }
  auto hold = std::make_shared<HeldRecordFile>();
  hold->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (hold->fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  held[key] = hold;
  return std::shared_ptr<void>(hold);
}

}  // namespace

std::expected<DataExport, std::string> create_data_export(const std::string& path) {
  DataExport out;
  out.path = path;
  // Opened without truncating and without waiting (a named pipe would block until read): only
  // a regular file that no other run writes is emptied and taken.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A folder cannot be opened for writing at all (EISDIR), a pipe without a reader not at
    // once (ENXIO): neither is a file to record into.
    if (errno == ENXIO || errno == EISDIR) return std::unexpected(path + ": not a regular file");
    return std::unexpected(path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(path + ": " +
                           (S_ISREG(st.st_mode) ? std::strerror(err) : "not a regular file"));
  }
  auto hold = hold_record_file(fd, st, path);
  if (!hold) {
    ::close(fd);
    return std::unexpected(hold.error());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(path + ": " + std::strerror(err));
  }
  out.file.reset(::fdopen(fd, "w"));
  if (!out.file) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(path + ": " + std::strerror(err));
  }
  out.hold = std::move(*hold);
  out.buffer = std::make_unique<char[]>(8192);
  std::setvbuf(out.file.get(), out.buffer.get(), _IOFBF, 8192);
  out.line.reserve(512);
  std::string header(kHeader);
  header += '\n';
  if (std::fwrite(header.data(), 1, header.size(), out.file.get()) != header.size())
    return std::unexpected(path + ": " + std::strerror(errno));
  return out;
}

void write_vehicle_state_record(DataExport& out, std::uint64_t secs, std::uint32_t nanos,
                                std::uint32_t vehicle_id, V3 pos, V3 vel, V3 acc, V3 ori, V3 avel,
                                std::array<float, 4> rotors) {
  if (!out.file) return;
  std::string& l = out.line;
  l.clear();
  l += number_text(static_cast<double>(secs) + static_cast<double>(nanos) / 1e9);
  l += ',';
  l += std::to_string(vehicle_id);
  for (const V3& v : {pos, vel, acc, ori, avel})
    for (float x : v) {
      l += ',';
      l += number_text(x);
    }
  for (float x : rotors) {
    l += ',';
    l += number_text(x);
  }
  l += '\n';
  if (std::fwrite(l.data(), 1, l.size(), out.file.get()) != l.size()) note_failure(out, errno);
}

void flush_data_export(DataExport& out) {
  if (out.file && std::fflush(out.file.get()) != 0) {
    note_failure(out, errno);
    std::clearerr(out.file.get());
  }
}

// Subtracting from +0 keeps a zero component positive (a negated 0 would print as -0).
V3 enu(Vec3 v) { return {0.0f - v.z, 0.0f - v.x, v.y + 0.0f}; }

V3 body_enu(Quat q, Vec3 world) { return enu(Quat{-q.x, -q.y, -q.z, q.w}.rotate(world)); }

V3 orientation(Quat q) {
  const V3 v = enu({q.x, q.y, q.z});
  const double x = v[0], y = v[1], z = v[2], w = q.w;
  const double roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
  const double pitch = std::asin(std::clamp(2 * (w * y - z * x), -1.0, 1.0));
  const double yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
  return {static_cast<float>(roll), static_cast<float>(pitch), static_cast<float>(yaw)};
}

namespace {

void row(DataExport& out, std::uint64_t secs, std::uint32_t nanos, std::uint32_t id,
         const Transform& t, const drone::acceleration::Acceleration& a,
         std::array<float, 4> rotors) {
  const Vec3 zero{};
  write_vehicle_state_record(
      out, secs, nanos, id, enu(t.translation), enu(a.velocity.value_or(zero)),
      body_enu(t.rotation, a.acceleration.value_or(zero)), orientation(t.rotation),
      body_enu(t.rotation, a.angular_velocity.value_or(zero)), rotors);
}

}  // namespace

void crazyflie_data_export(World& world, std::uint64_t secs, std::uint32_t nanos) {
  auto* out = world.get_resource<DataExport>();
  if (!out) return;
  framework::Query<const camera::VehicleIndex, const crazyflie::CrazyflieController,
                   const Transform, const drone::acceleration::Acceleration>(world, 0,
                                                                             world.change_tick())
      .each([&](Entity, const camera::VehicleIndex& id, const crazyflie::CrazyflieController& c,
                const Transform& t, const drone::acceleration::Acceleration& a) {
        std::array<float, 4> rotors{};
        for (std::size_t k = 0; k < 4 && k < c.rotors.size(); ++k)
          if (const auto* d = world.get<crazyflie::RotorDynData>(c.rotors[k]))
            rotors[k] = static_cast<float>(d->current_velocity);
        row(*out, secs, nanos, id.value, t, a, rotors);
      });
}

void spy_drone_data_export(World& world, std::uint64_t secs, std::uint32_t nanos, double dt) {
  auto* out = world.get_resource<DataExport>();
  auto* bodies = world.get_resource<VehicleBodies>();
  if (!out || !bodies) return;
  framework::Query<const camera::VehicleIndex, const spy_drone::SpyDroneController, const Transform,
                   const drone::acceleration::Acceleration>(world, 0, world.change_tick())
      .each([&](Entity e, const camera::VehicleIndex& id, const spy_drone::SpyDroneController& c,
                const Transform& t, const drone::acceleration::Acceleration& a) {
        std::array<float, 4> rates{};
        std::array<float, 4> now{};
        const std::size_t wheels = bodies->wheel_rotations(e, now);
        for (std::size_t k = 0; k < wheels && k < c.wheel_rotations.size(); ++k)
          rates[k] = static_cast<float>((now[k] - c.wheel_rotations[k]) / dt);
        row(*out, secs, nanos, id.value, t, a, rates);
      });
}

framework::Plugin data_export_plugin() {
  return {
      "DataExportPlugin", [](framework::App& app) {
        const auto set = framework::set_label(vastrel_sim::SimulationSet::AfterPhysics);
        const auto clock = [](framework::Sys& s, std::uint64_t& secs, std::uint32_t& nanos) {
          const auto* t = s.world().get_resource<vastrel_sim::time::PhysicsTime>();
          if (!t || !s.world().contains_resource<DataExport>()) return false;
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->elapsed());
          secs = static_cast<std::uint64_t>(ns.count() / 1'000'000'000);
          nanos = static_cast<std::uint32_t>(ns.count() % 1'000'000'000);
          return true;
        };
        app.add_systems(vastrel_sim::time::kPhysicsSchedule,
                        framework::system("drone::crazyflie::data_export",
                                          [clock](framework::Sys& s) {
                                            std::uint64_t secs = 0;
                                            std::uint32_t nanos = 0;
                                            if (clock(s, secs, nanos))
                                              crazyflie_data_export(s.world(), secs, nanos);
                                          })
                            .in_set(set)
                            .after_label("drone::crazyflie::update_controller"));
        app.add_systems(vastrel_sim::time::kPhysicsSchedule,
                        framework::system(
                            "drone::spy_drone::data_export",
                            [clock](framework::Sys& s) {
                              std::uint64_t secs = 0;
                              std::uint32_t nanos = 0;
                              const auto* t =
                                  s.world().get_resource<vastrel_sim::time::PhysicsTime>();
                              if (clock(s, secs, nanos) && t->delta_secs_f64() > 0)
                                spy_drone_data_export(s.world(), secs, nanos, t->delta_secs_f64());
                            })
                            .in_set(set)
                            .after_label("drone::spy_drone::update_controller"));
        app.add_systems(vastrel_sim::time::kPhysicsSchedule,
                        framework::system("drone::export::flush",
                                          [](framework::Sys& s) {
                                            if (auto* out = s.world().get_resource<DataExport>())
                                              flush_data_export(*out);
                                          })
                            .in_set(set)
                            .after_label("drone::crazyflie::data_export")
                            .after_label("drone::spy_drone::data_export"));
      }};
}

}  // namespace drone::export_
