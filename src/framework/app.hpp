#pragma once
// The application: a world, its plug-ins, the main schedule order and a runner that drives
// frames (once, a headless loop at a fixed period, or a window's event loop).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/events.hpp"
#include "framework/schedule.hpp"
#include "framework/state.hpp"
#include "framework/time.hpp"
#include "framework/window_host.hpp"
#include "framework/world.hpp"

namespace framework {

// Sent to end the application; the runner returns `code` as the exit status.
struct AppExit {
  int code = 0;
};

class App;

// Cuts a headless loop's wait for its next frame short: work for the main thread has arrived
// (a client call, a lock-step commit). Copies share one signal; wake from any thread.
class FrameWaker {
 public:
  FrameWaker();
  void wake() const;
  // Waits until `deadline` or a wake, whichever is first; true (and the wake used up) on a wake.
  // Until `spin_until` it polls instead of sleeping: waking a sleeping thread costs tens of
  // microseconds, a lock-step round trip's budget.
  bool wait_until(std::chrono::steady_clock::time_point deadline,
                  std::chrono::steady_clock::time_point spin_until = {});

 private:
  struct Signal {
    std::atomic<bool> woken{false};
    std::mutex mutex;
    std::condition_variable cv;
  };
  std::shared_ptr<Signal> signal_;
};

// A plug-in is a named build step; unique plug-ins may be added once.
struct Plugin {
  std::string name;
  std::function<void(App&)> build;
  bool unique = true;
};

using Runner = std::function<int(App&)>;

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  World& world() { return world_; }

  // Builds the plug-in at once; a unique plug-in added twice stops the program.
  App& add_plugin(const Plugin& plugin);
  bool has_plugin(std::string_view name) const;

  App& init_schedule(std::string_view label);
  App& add_systems(std::string_view schedule, SystemConfig config);
  App& add_chain(std::string_view schedule, std::vector<SystemConfig> configs);
  App& chain_sets(std::string_view schedule, const std::vector<std::string>& sets);

  template <class E>
  App& add_event() {
    if (world_.contains_resource<Events<E>>()) return *this;
    world_.insert_resource(Events<E>{});
    add_systems(kFirst, system(std::string("event_update::") + std::string(type_name<E>()),
                               [](Sys& s) { s.resource<Events<E>>().update(); }));
    return *this;
  }
  template <class E, class F>
  App& add_observer(std::string name, F&& f) {
    world_.add_observer<E>(std::move(name), std::forward<F>(f));
    return *this;
  }
  // Registers a state with its initial value; its enter work for that value runs at start-up.
  template <class S>
  App& init_state(S initial) {
    if (world_.contains_resource<State<S>>()) return *this;
    world_.insert_resource(State<S>{initial});
    world_.insert_resource(NextState<S>{});
    add_event<StateTransitionEvent<S>>();
    add_systems(
        kStateTransition,
        system(std::string("apply_state_transition::") + std::string(type_name<S>()), [](Sys& s) {
          apply_state_transition<S>(s.world());
        }).as_exclusive());
    initial_enters_.push_back([](World& w) {
      const S v = w.resource<State<S>>().current;
      w.send_event(StateTransitionEvent<S>{std::nullopt, v});
      w.try_run_schedule(on_enter(v));
    });
    return *this;
  }

  void set_runner(Runner runner) { runner_ = std::move(runner); }
  // Runs the application with its runner and returns the exit status.
  int run();
  // One frame: start-up work on the first call, then First .. Last.
  void update();
  // The status of the first AppExit sent since the last check, if any.
  std::optional<int> exit_requested();
  std::uint64_t frame_count() const { return frames_; }

 private:
  World world_;
  std::vector<std::string> plugins_;
  std::vector<std::function<void(World&)>> initial_enters_;
  Runner runner_;
  bool started_ = false;
  std::uint64_t frames_ = 0;
  std::uint64_t exit_cursor_ = 0;
};

struct DefaultPluginsConfig {
  std::optional<WindowConfig> primary_window = WindowConfig{};
  // False for headless runs: closing windows never ends the application.
  bool exit_when_windows_closed = true;
};

// Time, input state, diagnostics, task pool, transform and visibility propagation.
Plugin default_plugins(const DefaultPluginsConfig& config = {});
// Runs every schedule in a loop, one pass every `period`, or sooner once the world's FrameWaker
// is woken; ends on AppExit or SIGINT/SIGTERM.
Plugin schedule_runner_plugin(Duration period);
// Opens the primary window through `factory` and runs until it closes or AppExit is sent.
Plugin window_plugin(WindowFactory factory, WindowConfig config);
// "fps" and "frame_time" diagnostics.
Plugin frame_time_diagnostics_plugin();

int run_headless(App& app, Duration period);
int run_windowed(App& app, const WindowFactory& factory, const WindowConfig& config);

}  // namespace framework
