#include "interface/editor/crumbs.hpp"

#include <algorithm>
#include <cmath>

#include "platform/gizmos/gizmos.hpp"
#include "platform/time/time.hpp"

namespace editor::crumbs {

using framework::Entity;

namespace {

// Values typed by the user may be anything: a duration that is not a finite number would keep
// every sample for ever, so it falls back to the default; negatives count as 0.
CrumbSettings sanitized(CrumbSettings s) {
  const CrumbSettings defaults;
  if (!std::isfinite(s.duration)) s.duration = defaults.duration;
  if (std::isnan(s.sample_rate)) s.sample_rate = defaults.sample_rate;
  s.duration = std::max(s.duration, 0.0f);
  s.sample_rate = std::max(s.sample_rate, 0.0f);
  return s;
}

// `global` comes sanitized: it is the same for every agent without an override.
CrumbSettings chosen(const CrumbSettings& global, const CrumbSettingsOverride* own) {
  return own ? sanitized(CrumbSettings{own->duration, own->sample_rate, own->show_trail}) : global;
}

}  // namespace

void update_crumbs(framework::Sys& sys) {
  const auto* clock = sys.get_resource<vastrel_sim::time::PhysicsTime>();
  const auto* global = sys.get_resource<CrumbSettings>();
  if (!clock || !global) return;
  const float now = clock->elapsed_secs();
  const CrumbSettings shared = sanitized(*global);
  sys.query<const framework::Transform, Crumbs, framework::Opt<const CrumbSettingsOverride>>().each(
      [&](Entity, const framework::Transform& t, Crumbs& c, const CrumbSettingsOverride* own) {
        const auto s = chosen(shared, own);
        auto& q = c.samples;
        if (!q.empty() && now - q.front().time > s.duration) q.pop_front();
        if (q.size() >= 2 && q.back().time - q[q.size() - 2].time < 1.0f / s.sample_rate)
          q.back() = {t, now};
        else
          q.push_back({t, now});
      });
}

void draw_crumbs(framework::Sys& sys) {
  const auto* clock = sys.get_resource<vastrel_sim::time::PhysicsTime>();
  const auto* global = sys.get_resource<CrumbSettings>();
  auto* g = sys.get_resource<gizmos::Gizmos>();
  if (!clock || !global || !g || !g->enabled) return;
  const float now = clock->elapsed_secs();
  const CrumbSettings shared = sanitized(*global);
  sys.query<const AgentColor, const Crumbs, framework::Opt<const CrumbSettingsOverride>>().each(
      [&](Entity, const AgentColor& color, const Crumbs& c, const CrumbSettingsOverride* own) {
        const auto s = chosen(shared, own);
        if (!s.show_trail || c.samples.size() < 2) return;
        for (std::size_t i = 0; i + 1 < c.samples.size(); ++i) {
          const auto& a = c.samples[i];
          const auto& b = c.samples[i + 1];
          // Segments whose newer end expired this frame are fully transparent.
          const float alpha =
              std::clamp(color.a * (1.0f - (now - b.time) / s.duration), 0.0f, 1.0f);
          g->line(a.transform.translation, b.transform.translation,
                  render::Color::srgb(color.r, color.g, color.b, alpha));
        }
      });
}

framework::Plugin crumb_plugin() {
  return {"crumb_plugin", [](framework::App& app) {
            app.add_systems(framework::kPreUpdate,
                            framework::system("editor::crumbs::update_crumbs", update_crumbs));
            app.add_systems(framework::kUpdate,
                            framework::system("editor::crumbs::draw_crumbs", draw_crumbs));
          }};
}

}  // namespace editor::crumbs
