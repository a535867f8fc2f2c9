#include "error/error.hpp"

#include <mutex>

#include "framework/log.hpp"
#include "states.hpp"

namespace vastrel_sim::error {

void ErrorReporter::report(std::string_view title, std::string_view message) const {
  // Logged for every report, before the lock is taken.
  framework::logger("vastrel_sim::error")->error("Error: {}: {}", title, message);
  std::unique_lock lock(slot_->lock);
  if (!slot_->error) slot_->error = ReportedError{std::string(title), std::string(message)};
}

std::optional<ReportedError> ErrorReporter::get() const {
  std::shared_lock lock(slot_->lock);
  return slot_->error;
}

void ErrorReporter::clear() const {
  std::unique_lock lock(slot_->lock);
  slot_->error.reset();
}

void error_transition(framework::Sys& sys) {
  if (sys.resource<ErrorReporter>().get())
    sys.resource<framework::NextState<AppState>>().set(AppState::Error);
}

framework::Plugin error_reporter_plugin() {
  return {"ErrorReporterPlugin", [](framework::App& app) {
            app.world().insert_resource(ErrorReporter{});
            app.add_systems(framework::kUpdate,
                            framework::system("error_transition", error_transition)
                                .run_if(!framework::in_state(AppState::Error)));
          }};
}

}  // namespace vastrel_sim::error
