#include "interface/ui/editor/header.hpp"

#include <imgui.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/log.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/common/keys.hpp"
#include "interface/ui/editor/editor_panels.hpp"
#include "interface/view/window_view.hpp"
#include "platform/render/assets.hpp"
#include "platform/render/renderer.hpp"

extern char** environ;

namespace vastrel_sim::ui::editor::header {

namespace {

constexpr const char* kSquareLogo = "vastrel-logo-square.png";
constexpr const char* kWordmark = "vastrel-logo.png";

struct Logo {
  std::optional<render::ImageAsset> asset;
  std::optional<render::TextureHandle> texture;
  bool failed = false;
};

// State kept between frames by the header system.
struct HeaderState {
  bool logos_loaded = false;
  std::shared_ptr<render::AssetServer> assets;
  Logo square, wordmark;
};

// The logo's texture once its image is loaded and a renderer exists; null until then.
ImTextureID logo_texture(framework::Sys& sys, HeaderState& state, Logo& logo) {
  auto* contexts = sys.get_resource<UiContexts>();
  render::Renderer* renderer =
      contexts && contexts->window ? contexts->window->renderer.get() : nullptr;
  if (!renderer) return ImTextureID{};
  if (!logo.texture && !logo.failed && logo.asset) {
    if (state.assets->state(*logo.asset) == render::LoadState::Failed) {
      logo.failed = true;
    } else if (const render::Image* image = state.assets->image(*logo.asset)) {
      auto texture = renderer->add_texture(*image);
      if (texture) {
        logo.texture = *texture;
      } else {
        logo.failed = true;
        framework::logger("vastrel_sim::ui::editor::header")
            ->warn("logo not shown: {}", texture.error());
      }
    }
  }
  return logo.texture ? render::UiContext::texture(*renderer, *logo.texture) : ImTextureID{};
}

void image_or_space(ImTextureID texture, ImVec2 size) {
  if (texture)
    ImGui::Image(texture, size);
  else
    ImGui::Dummy(size);
}

void open_link(framework::Sys& sys, const char* url) {
  auto& opener = sys.world().init_resource<LinkOpener>();
  opener.opened.emplace_back(url);
  if (!opener.enabled) return;
  // The address is one of ours and goes as one argument, never through a shell.
  const char* argv[] = {"xdg-open", url, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    framework::logger("vastrel_sim::ui::editor::header")->warn("cannot open `{}`", url);
    return;
  }
  // Reaped at once when it has finished; xdg-open returns quickly after handing over.
  int status = 0;
  waitpid(pid, &status, WNOHANG);
}

void link(framework::Sys& sys, const char* label, const char* url) {
  // Without an address (the file it names is not there) the label stays, as plain text.
  if (!*url) {
    ImGui::TextDisabled("%s", label);
    return;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.45f, 0.7f, 1.0f, 1.0f));
  ImGui::TextUnformatted(label);
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", url);
  }
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) open_link(sys, url);
}

// Texts and links wrapped word by word as one paragraph: every line, the first and the wrapped
// ones, starts at the left edge (a wrapped text after another item would indent its later lines
// under where it began). An empty address marks plain text.
void flowing_row(framework::Sys& sys,
                 std::initializer_list<std::pair<const char*, const char*>> pieces) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  const float right = ImGui::GetContentRegionMax().x;
  bool first = true;
  for (const auto& [text, url] : pieces) {
    const bool is_link = *url != '\0';
    std::string_view rest(text);
    while (!rest.empty()) {
      // One word with the spaces after it.
      // Links stay whole: a name is not split over two lines.
      const std::size_t space = is_link ? std::string_view::npos : rest.find(' ');
      std::size_t end = space == std::string_view::npos ? rest.size()
                                                        : rest.find_first_not_of(' ', space);
      if (end == std::string_view::npos) end = rest.size();
      const std::string word(rest.substr(0, end));
      rest.remove_prefix(end);
      if (!first) {
        ImGui::SameLine();
        const float trimmed = ImGui::CalcTextSize(word.c_str()).x -
                              (word.back() == ' ' ? ImGui::CalcTextSize(" ").x : 0.0f);
        if (ImGui::GetCursorPosX() + trimmed > right) ImGui::NewLine();
      }
      first = false;
      if (is_link)
        link(sys, word.c_str(), url);
      else
        ImGui::TextUnformatted(word.c_str());
    }
  }
  ImGui::PopStyleVar();
}

// The folder that holds the read-me: `start` or the nearest folder above it that does.
std::optional<std::filesystem::path> shipped_folder(const std::filesystem::path& start) {
  std::error_code ec;
  for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_regular_file(dir / "README.md", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::string file_address(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  const auto absolute = std::filesystem::absolute(path, ec);
  return "file://" + (ec ? path : absolute).generic_string() +
         (std::filesystem::is_directory(path, ec) ? "/" : "");
}

void about_window(framework::Sys& sys, ShowAbout& show) {
  const AboutText& t = about_text();
  const std::string title = std::string("About ") + t.maker;
  // Fits a 1280 x 720 window between the header bar and the time panel.
  ImGui::SetNextWindowSize(ImVec2(320, 420), ImGuiCond_FirstUseEver);
  ui::place_new_window(2);
  if (ImGui::Begin(title.c_str(), &show.value)) {
    ImGui::Separator();
    if (ImFont* f = font(sys, render::kFontSansBold, 22)) ImGui::PushFont(f);
    ImGui::TextWrapped("%s", t.product);
    if (font(sys, render::kFontSansBold, 22)) ImGui::PopFont();
    if (*t.website_url)
      ImGui::TextWrapped("%s More at %s", t.description, t.website_url);
    else
      ImGui::TextWrapped("%s", t.description);
    ImGui::TextWrapped("%s", t.goals);
    ImGui::Dummy(ImVec2(0, 12));
    if (ImFont* f = font(sys, render::kFontSansBold, 16)) ImGui::PushFont(f);
    ImGui::TextUnformatted("Immediate mode");
    if (font(sys, render::kFontSansBold, 16)) ImGui::PopFont();
    link(sys, "</> Source code", t.code_url);
    link(sys, "Website", t.website_url);
    link(sys, (std::string(t.maker) + " documentation").c_str(), t.docs_url);
    ImGui::Dummy(ImVec2(0, 12));
    const std::string blurb = std::string(", ") + t.maker_blurb;
    flowing_row(sys, {{"Developed by ", ""}, {t.maker, t.website_url}, {blurb.c_str(), ""}});
    ImGui::Dummy(ImVec2(0, 12));
  }
  ImGui::End();
}

}  // namespace

const AboutText& about_text() {
  // No web addresses are served for the product: the links open what ships with the program, the
  // sources, the read-me and the API reference, found from the working folder (the program runs
  // from its source folder) or from the program's own place in its build tree; a link whose file
  // is not there has no address.
  struct Addresses {
    std::string code, site, docs;
  };
  static const Addresses found = [] {
    std::error_code ec;
    auto root = shipped_folder(std::filesystem::current_path(ec));
    if (!root) root = shipped_folder(std::filesystem::read_symlink("/proc/self/exe", ec));
    if (!root) return Addresses{};
    return Addresses{file_address(*root), file_address(*root / "README.md"),
                     file_address(*root / "docs" / "api.md")};
  }();
  static const AboutText text{
      "Vastrel",
      "Vastrel Robot Simulator",
      "A 3-D simulator for robots and drones: load a map, place vehicles and objects, connect "
      "their control graphs and watch them act in a physics world.",
      "It aims to be fast, repeatable and easy to script, so that behaviours can be tried out "
      "before they run on real machines.",
      found.code.c_str(),
      found.site.c_str(),
      found.docs.c_str(),
      "the team that makes tools for building and testing robot behaviour."};
  return text;
}

void ui(framework::Sys& sys) {
  auto& state = sys.local<HeaderState>();
  if (!state.logos_loaded) {
    state.logos_loaded = true;
    state.assets = std::make_shared<render::AssetServer>();
    for (auto [logo, path] :
         {std::pair{&state.square, kSquareLogo}, {&state.wordmark, kWordmark}}) {
      auto asset = state.assets->load_image(path);
      if (asset)
        logo->asset = *asset;
      else
        framework::logger("vastrel_sim::ui::editor::header")
            ->warn("logo `{}` not loaded: {}", path, asset.error());
    }
  }
  if (state.assets) state.assets->update();
  if (!primary_context(sys)) return;

  PanelOptions options;
  options.default_size = 20.0f;
  options.min_size = 20.0f;
  options.fit_content = true;
  begin_panel("header_panel", PanelSide::Top, options);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  const ImTextureID square = logo_texture(sys, state, state.square);
  const ImTextureID wordmark = logo_texture(sys, state, state.wordmark);
  bool open_menu = false;
  if (square)
    open_menu = ImGui::ImageButton(square, ImVec2(42, 42));
  else
    open_menu = ImGui::Button("##logo", ImVec2(46, 42));
  if (open_menu) ImGui::OpenPopup("header_menu");
  ImGui::SameLine();
  const float row = ImGui::GetItemRectSize().y;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (row - 12.0f) * 0.5f);
  image_or_space(wordmark, ImVec2(100, 12));
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  if (ImGui::BeginPopup("header_menu")) {
    if (ImGui::MenuItem("Settings")) {
      auto& show = sys.resource<ShowSettings>();
      show.value = !show.value;
    }
    if (ImGui::MenuItem("Help")) {
      if (auto* keys = sys.get_resource<keys::UiKeys>()) keys->enabled = !keys->enabled;
    }
    if (ImGui::MenuItem("About")) sys.world().init_resource<ShowAbout>().value = true;
    ImGui::Separator();
    if (ImGui::MenuItem("Quit")) sys.send_event(framework::AppExit{0});
    // Any click on the menu closes it, not only one on an entry.
    if (ImGui::IsWindowHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Left))
      ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  end_panel();
  if (auto& about = sys.world().init_resource<ShowAbout>(); about.value) about_window(sys, about);
}

}  // namespace vastrel_sim::ui::editor::header
