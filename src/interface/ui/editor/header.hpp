#pragma once
// The header bar along the top edge: the logo is the main menu's button (Settings, Help, About,
// Quit), beside it the wordmark; and the About window.

#include <string>
#include <vector>

#include "framework/framework.hpp"

namespace vastrel_sim::ui::editor::header {

// Reflected; read by no system.
struct Settings {
  std::vector<bool> checked;
};

// Opens a web address in the desktop's browser (xdg-open, no shell). Tests switch it off.
struct LinkOpener {
  bool enabled = true;
  std::vector<std::string> opened;  // addresses asked for, also while switched off
};

// Whether the About window is open (the menu opens it, its close button shuts it).
struct ShowAbout {
  bool value = false;
};

// The About window's texts.
struct AboutText {
  const char* maker;
  const char* product;
  const char* description;
  const char* goals;
  const char* code_url;
  const char* website_url;
  const char* docs_url;
  const char* maker_blurb;
};
const AboutText& about_text();

void ui(framework::Sys& sys);

}  // namespace vastrel_sim::ui::editor::header
