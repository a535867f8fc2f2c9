#pragma once
// The flight record: comma-separated rows of every vehicle's state per physics tick, behind a
// write buffer of 8192 bytes. Rows are flushed at the end of every tick, so a killed process
// keeps what was written; the first write failure is reported (later ones only counted).

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>

#include "framework/framework.hpp"

namespace drone::export_ {

inline constexpr std::string_view kHeader =
    "time,vehicle_id,pos_x,pos_y,pos_z,vel_x,vel_y,vel_z,acc_x,acc_y,acc_z,ori_yz,ori_zx,ori_xy,"
    "avel_yz,avel_zx,avel_xy,rotor1_vel,rotor2_vel,rotor3_vel,rotor4_vel";

struct DataExport {
  struct Closer {
    void operator()(std::FILE* f) const;
  };
  DataExport() = default;
  DataExport(DataExport&&) noexcept = default;
  // Closes the record it replaces before that record's buffer and lock go.
  DataExport& operator=(DataExport&& other) noexcept;
  ~DataExport() = default;
  // Declared in this order so that the file is closed (writing out its buffer) first, then
  // the buffer goes, and the lock last. The lock is this run's on the file, held while a
  // record of the run writes it.
  std::shared_ptr<void> hold;
  std::unique_ptr<char[]> buffer;
  std::unique_ptr<std::FILE, Closer> file;
  std::string path;
  std::string first_error;  // the first write failure, empty while none
  std::uint64_t failed_writes = 0;
  std::string line;  // reused for every row
};

// Creates (or truncates) the file and writes the header into the buffer. Only a regular file is
// taken (a pipe or device is refused without waiting on it), and never one that another live
// run writes: its rows would be lost.
std::expected<DataExport, std::string> create_data_export(const std::string& path);

using V3 = std::array<float, 3>;
void write_vehicle_state_record(DataExport& out, std::uint64_t secs, std::uint32_t nanos,
                                std::uint32_t vehicle_id, V3 pos, V3 vel, V3 acc, V3 ori, V3 avel,
                                std::array<float, 4> rotors);
// Writes the buffered rows out; called once per tick after the rows.
void flush_data_export(DataExport& out);

// The record's conversions of an engine-frame pose and vectors.
V3 enu(framework::Vec3 v);
V3 body_enu(framework::Quat rotation, framework::Vec3 world);
V3 orientation(framework::Quat rotation);

// Rows of every quadrotor and every ground vehicle for the tick at `secs` + `nanos`.
void crazyflie_data_export(framework::World& world, std::uint64_t secs, std::uint32_t nanos);
void spy_drone_data_export(framework::World& world, std::uint64_t secs, std::uint32_t nanos,
                           double dt);

// Adds the row writers and the per-tick flush to the physics schedule.
framework::Plugin data_export_plugin();

}  // namespace drone::export_
