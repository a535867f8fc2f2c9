#include "framework/app.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "framework/diagnostics.hpp"
#include "framework/hierarchy.hpp"
#include "framework/log.hpp"
#include "framework/reflect.hpp"
#include "framework/tasks.hpp"

namespace framework {

namespace {

constexpr std::string_view kMainOrder[] = {kFirst,  kPreUpdate,  kStateTransition,
                                           kUpdate, kPostUpdate, kLast};

std::atomic<int> g_stop_signal{0};

// The runner stops at its next frame; a main thread held up longer (a long load) is ended after
// this grace, so a stop signal always ends the process.
constexpr unsigned kStopGraceSeconds = 5;

extern "C" void on_stop_signal(int sig) {
  g_stop_signal.store(sig);
  alarm(kStopGraceSeconds);
}

extern "C" void on_stop_grace_over(int) { _exit(128 + g_stop_signal.load()); }

// Installs SIGINT/SIGTERM handlers for the runner's lifetime and restores the old ones.
class StopSignals {
 public:
  StopSignals() {
    g_stop_signal.store(0);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    sa.sa_handler = on_stop_grace_over;
    sigaction(SIGALRM, &sa, &old_alarm_);
  }
  ~StopSignals() {
    alarm(0);
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGALRM, &old_alarm_, nullptr);
  }
  bool raised() const { return g_stop_signal.load() != 0; }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_alarm_ {};
};

}  // namespace

FrameWaker::FrameWaker() : signal_(std::make_shared<Signal>()) {}

void FrameWaker::wake() const {
  signal_->woken.store(true, std::memory_order_release);
  // Under the lock, so a waiter between its check and its sleep cannot miss the wake.
  std::lock_guard lock(signal_->mutex);
  signal_->cv.notify_one();
}

bool FrameWaker::wait_until(std::chrono::steady_clock::time_point deadline,
                            std::chrono::steady_clock::time_point spin_until) {
  // Polling only pays when the thread that wakes us can run beside us; on one CPU it would keep
  // that thread off the CPU, so there the loop sleeps at once. Others sharing the CPU go first.
  static const bool several_cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  spin_until = std::min(spin_until, deadline);
  while (several_cpus && std::chrono::steady_clock::now() < spin_until) {
    if (signal_->woken.exchange(false, std::memory_order_acquire)) return true;
    std::this_thread::yield();
  }
  std::unique_lock lock(signal_->mutex);
  if (!signal_->cv.wait_until(lock, deadline,
                              [&] { return signal_->woken.load(std::memory_order_acquire); }))
    return false;
  signal_->woken.store(false, std::memory_order_relaxed);
  return true;
}

App::App() {
  for (auto l : {kPreStartup, kStartup, kPostStartup}) world_.schedule(l);
  for (auto l : kMainOrder) world_.schedule(l);
  add_event<AppExit>();
}

App& App::add_plugin(const Plugin& plugin) {
  if (plugin.unique && has_plugin(plugin.name))
    fatal(fmt::format("plug-in added twice: {}", plugin.name));
  plugins_.push_back(plugin.name);
  if (plugin.build) plugin.build(*this);
  return *this;
}

bool App::has_plugin(std::string_view name) const {
  return std::find(plugins_.begin(), plugins_.end(), name) != plugins_.end();
}

App& App::init_schedule(std::string_view label) {
  world_.schedule(label);
  return *this;
}

App& App::add_systems(std::string_view schedule, SystemConfig config) {
  world_.schedule(schedule).add_system(std::move(config));
  return *this;
}

App& App::add_chain(std::string_view schedule, std::vector<SystemConfig> configs) {
  world_.schedule(schedule).add_chain(std::move(configs));
  return *this;
}

App& App::chain_sets(std::string_view schedule, const std::vector<std::string>& sets) {
  world_.schedule(schedule).chain_sets(sets);
  return *this;
}

void App::update() {
  if (!started_) {
    started_ = true;
    for (auto& enter : initial_enters_) enter(world_);
    for (auto l : {kPreStartup, kStartup, kPostStartup}) world_.run_schedule(l);
  }
  for (auto l : kMainOrder) world_.run_schedule(l);
  ++frames_;
}

std::optional<int> App::exit_requested() {
  std::optional<int> code;
  if (auto* events = world_.get_resource<Events<AppExit>>())
    events->read(exit_cursor_, [&](const AppExit& e) {
      if (!code) code = e.code;
    });
  return code;
}

int App::run() {
  if (runner_) return runner_(*this);
  update();
  return exit_requested().value_or(0);
}

Plugin default_plugins(const DefaultPluginsConfig& config) {
  return Plugin{
      "DefaultPlugins", [config](App& app) {
        World& w = app.world();
        w.init_resource<WallClock>();
        w.insert_resource(Time<Real>{});
        w.insert_resource(Time<Virtual>{});
        w.init_resource<Input>();
        w.init_resource<Diagnostics>();
        w.init_resource<TypeRegistry>();
        w.insert_resource(std::make_shared<TaskPool>(2));
        if (config.primary_window) w.insert_resource(*config.primary_window);
        app.add_systems(kFirst, system("time_system", [](Sys& s) {
                          World& world = s.world();
                          update_time(world.resource<Time<Real>>(), world.resource<Time<Virtual>>(),
                                      world.resource<WallClock>().now());
                        }));
        app.add_systems(kPostUpdate, system("propagate_transforms",
                                            [](Sys& s) { propagate_transforms(s.world()); }));
        app.add_systems(kPostUpdate, system("propagate_visibility",
                                            [](Sys& s) { propagate_visibility(s.world()); }));
      }};
}

Plugin frame_time_diagnostics_plugin() {
  return Plugin{"FrameTimeDiagnosticsPlugin", [](App& app) {
                  auto& d = app.world().init_resource<Diagnostics>();
                  d.add("fps");
                  d.add("frame_time");
                  app.add_systems(kUpdate, system("frame_time_diagnostics", [](Sys& s) {
                                    const auto* real = s.get_resource<Time<Real>>();
                                    if (!real) return;
                                    const double dt = real->delta_secs_f64();
                                    auto& diag = s.resource<Diagnostics>();
                                    diag.measure("frame_time", dt * 1000.0);
                                    if (dt > 0) diag.measure("fps", 1.0 / dt);
                                  }));
                }};
}

namespace {
// How long a headless loop polls for the next wake after a woken frame.
constexpr auto kWakeSpin = std::chrono::microseconds(500);
}  // namespace

int run_headless(App& app, Duration period) {
  StopSignals signals;
  // A client waiting on the world (a call, a lock-step commit) wakes the loop: its frame runs
  // at once instead of at the next period, so a round trip costs a frame, not a period.
  FrameWaker waker = app.world().init_resource<FrameWaker>();
  bool woken = false;
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    app.update();
    if (auto code = app.exit_requested()) return *code;
    if (signals.raised()) {
      logger("framework::app")->info("stopping on signal");
      return 0;
    }
    // Wait in short slices so a signal ends even a long period promptly. After a frame that a
    // wake started, the next wake is likely close (a lock-step client answering): poll for it
    // a little before sleeping.
    const auto until = start + period;
    auto spin_until = woken ? std::chrono::steady_clock::now() + kWakeSpin
                            : std::chrono::steady_clock::time_point{};
    woken = false;
    for (auto now = std::chrono::steady_clock::now(); now < until && !signals.raised();
         now = std::chrono::steady_clock::now()) {
      if (waker.wait_until(std::min<std::chrono::steady_clock::time_point>(
                               until, now + std::chrono::milliseconds(20)),
                           spin_until)) {
        woken = true;
        break;
      }
      spin_until = {};
    }
    if (signals.raised()) {
      logger("framework::app")->info("stopping on signal");
      return 0;
    }
  }
}

int run_windowed(App& app, const WindowFactory& factory, const WindowConfig& config) {
  auto window = factory ? factory(config) : std::unexpected(std::string("no window back end"));
  if (!window) {
    logger("framework::app")->error("cannot open a window: {}", window.error());
    return 1;
  }
  StopSignals signals;
  auto& host = **window;
  // The primary window's settings live in the world; a changed mode is passed to the window.
  app.world().insert_resource(config);
  WindowMode mode = config.mode;
  while (true) {
    Input& input = app.world().init_resource<Input>();
    input.begin_frame();
    if (!host.poll_events(input)) return 0;
    app.update();
    if (const auto* c = app.world().get_resource<WindowConfig>(); c && c->mode != mode) {
      mode = c->mode;
      host.set_mode(mode);
    }
    host.present();
    if (auto code = app.exit_requested()) return *code;
    if (signals.raised()) return 0;
  }
}

Plugin schedule_runner_plugin(Duration period) {
  return Plugin{"ScheduleRunnerPlugin", [period](App& app) {
                  app.set_runner([period](App& a) { return run_headless(a, period); });
                }};
}

Plugin window_plugin(WindowFactory factory, WindowConfig config) {
  return Plugin{
      "WindowPlugin", [factory = std::move(factory), config](App& app) {
        app.set_runner([factory, config](App& a) { return run_windowed(a, factory, config); });
      }};
}

}  // namespace framework
