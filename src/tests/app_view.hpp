#pragma once
// A test's view of an application: entities by components or by name, and the reported error.

#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "platform/error/error.hpp"

namespace test {

struct AppView {
  framework::App app;

  template <class... C>
  std::vector<framework::Entity> with() {
    return framework::Query<const C...>(app.world(), 0, app.world().change_tick()).entities();
  }
  // The first entity of that display name; a placeholder when there is none.
  framework::Entity named(const std::string& n) {
    for (framework::Entity e : with<framework::Name>())
      if (app.world().get<framework::Name>(e)->value == n) return e;
    return {};
  }
  std::optional<vastrel_sim::error::ReportedError> error() {
    return app.world().resource<vastrel_sim::error::ErrorReporter>().get();
  }
};

}  // namespace test
