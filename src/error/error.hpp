#pragma once
// The first-error-wins record of errors the user must see. Every report is logged; the first is
// kept until the Error state is left, and while it is kept the application goes to Error.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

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

 private:
  struct Slot {
    mutable std::shared_mutex lock;
    std::optional<ReportedError> error;
  };
  std::shared_ptr<Slot> slot_;
};

void error_transition(framework::Sys& sys);

framework::Plugin error_reporter_plugin();

}  // namespace vastrel_sim::error
