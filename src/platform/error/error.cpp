#include "platform/error/error.hpp"

#include <mutex>
#include <string>

#include "framework/log.hpp"
#include "platform/states/states.hpp"

namespace vastrel_sim::error {

namespace {

// The message as one log line: its line breaks become spaces, and the dialog's pointer to the
// log is left out of the log itself.
std::string log_line(std::string_view message) {
  constexpr std::string_view kSeeLogs = "see stdout logs for more details.";
  if (message.ends_with(kSeeLogs)) message.remove_suffix(kSeeLogs.size());
  std::string out;
  bool gap = false;
  for (const char c : message) {
    if (c == '\n' || c == '\r') {
      gap = true;
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ') out += ' ';
    gap = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void log_report(std::string_view title, std::string_view message) {
  framework::logger("vastrel_sim::error")->error("Error: {}: {}", title, log_line(message));
}

}  // namespace

void ErrorReporter::report(std::string_view title, std::string_view message) const {
  // Logged for every report, before the lock is taken.
  log_report(title, message);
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

void ErrorReporter::report_object(std::string_view title, std::string_view message) const {
  log_report(title, message);
  std::unique_lock lock(slot_->lock);
  auto& list = slot_->object_failures;
  if (list.size() >= kMaxObjectFailures) list.erase(list.begin());
  list.push_back(ReportedError{std::string(title), std::string(message)});
}

std::vector<ReportedError> ErrorReporter::object_failures() const {
  std::shared_lock lock(slot_->lock);
  return slot_->object_failures;
}

void ErrorReporter::clear_object_failures() const {
  std::unique_lock lock(slot_->lock);
  slot_->object_failures.clear();
}

void error_transition(framework::Sys& sys) {
  if (sys.resource<ErrorReporter>().get())
    sys.resource<framework::NextState<AppState>>().set(AppState::Error);
}

framework::Plugin error_reporter_plugin(bool exit_on_error) {
  return {"ErrorReporterPlugin", [exit_on_error](framework::App& app) {
            app.world().insert_resource(ErrorReporter{});
            app.add_systems(framework::kUpdate,
                            framework::system("error_transition", error_transition)
                                .run_if(!framework::in_state(AppState::Error)));
            // Leaving Error (a restart) forgets the error, or the next frame would go back.
            app.add_systems(framework::on_exit(AppState::Error),
                            framework::system("clear_error_report", [](framework::Sys& s) {
                              s.resource<ErrorReporter>().clear();
                            }));
            app.add_systems(framework::on_enter(AppState::Restart),
                            framework::system("clear_object_failures", [](framework::Sys& s) {
                              s.resource<ErrorReporter>().clear_object_failures();
                            }));
            if (exit_on_error) {
              app.add_systems(
                  framework::on_enter(AppState::Error),
                  framework::system("exit_on_world_error", [](framework::Sys& s) {
                    // The error itself was logged when it was reported.
                    framework::logger("vastrel_sim::error")
                        ->error("the world could not be loaded; exiting with status 1");
                    s.world().send_event(framework::AppExit{1});
                  }));
            }
          }};
}

}  // namespace vastrel_sim::error
