#include "interface/ui/ui_plugin.hpp"

#include "interface/ui/cameras.hpp"
#include "interface/ui/common/keys.hpp"
#include "interface/ui/connect_error.hpp"
#include "interface/ui/editor/editor_panels.hpp"
#include "interface/ui/enter_token.hpp"
#include "interface/ui/error.hpp"

namespace vastrel_sim::ui {

framework::Plugin user_interface_plugin(std::shared_ptr<view::WindowSlot> slot) {
  return {"UserInterfacePlugin", [slot](framework::App& app) {
            if (!app.has_plugin("UiContextPlugin")) app.add_plugin(ui_context_plugin(slot));
            app.add_systems(framework::kStartup, framework::system("ui::load_fonts", load_fonts));
            app.add_plugin(connect_error::ui_connect_error_plugin());
            app.add_plugin(enter_token::ui_login_plugin());
            app.add_plugin(error::ui_error_plugin());
            app.add_plugin(keys::ui_keys_plugin());
            app.add_plugin(editor::ui_plugin());
            app.add_plugin(cameras::ui_cameras_plugin());
          }};
}

}  // namespace vastrel_sim::ui
