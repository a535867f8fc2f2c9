#pragma once
// The first-error-wins record of errors the user must see. Every report is logged; the first is
// kept until the Error state is left, and while it is kept the application goes to Error.
// A failure that concerns one object or vehicle only (a missing mesh, a vehicle script) is
// reported apart: logged and listed, while the world keeps running without that object.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace vastrel_sim::error {

struct ReportedError {
  std::string title;
  std::string message;
  friend bool operator==(const ReportedError&, const ReportedError&) = default;
};

// A shared handle: copies share one slot, and any holder may report from any thread.
class ErrorReporter {
 public:
  ErrorReporter() : slot_(std::make_shared<Slot>()) {}
  void report(std::string_view title, std::string_view message) const;
  std::optional<ReportedError> get() const;
  void clear() const;
  // One object's failure: logged and kept (the latest kMaxObjectFailures) until the world
  // is loaded again; never a reason for the Error state.
  void report_object(std::string_view title, std::string_view message) const;
  std::vector<ReportedError> object_failures() const;
  void clear_object_failures() const;

  static constexpr std::size_t kMaxObjectFailures = 32;

 private:
  struct Slot {
    mutable std::shared_mutex lock;
    std::optional<ReportedError> error;
    std::vector<ReportedError> object_failures;
  };
  std::shared_ptr<Slot> slot_;
};

void error_transition(framework::Sys& sys);

// `exit_on_error`: a headless run, which has no window to show an error in, ends with status 1
// when its world cannot load.
framework::Plugin error_reporter_plugin(bool exit_on_error = false);

}  // namespace vastrel_sim::error
