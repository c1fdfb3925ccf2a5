// The application menu: the whole menu bar as plain data that a shell backend draws, and what a
// chosen item leads to (help pages opened natively, every other id forwarded to the page).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::menu {

// Predefined entries carry no id of ours: the shell gives them their behaviour and, where the
// label is empty, their label and shortcut.
enum class Kind { Item, Separator, Submenu, About, Quit, Cut, Copy, Paste, SelectAll, FullScreen };

struct Entry {
  Kind kind = Kind::Item;
  std::string id{};
  // Menu text: "&&" stands for one ampersand.
  std::string label{};
  // "CmdOrCtrl+Alt+P" style; empty for none (or the system's, for predefined entries).
  std::string accelerator{};
  std::vector<Entry> children{};  // Submenu only
  bool enabled = true;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> rgba;  // 8 bits per channel, rows top to bottom
};

struct AboutInfo {
  std::string name;
  std::string version;
  Icon icon;  // 128 x 128
  std::string notice;
  std::string website;
  std::string website_label;
};

struct Menu {
  std::vector<Entry> submenus;  // left to right, each Kind::Submenu
  AboutInfo about;
};

// The menu bar, built once at start-up; it never changes afterwards.
Menu build();

// The address of the help site, without a trailing slash.
std::string_view help_base_url();

// The application icon at 32, 128 and 256 pixels, stored in the executable.
std::span<const Icon> app_icons();

// What choosing item `id` does: "help" opens the help base URL, "help-{topic}" opens
// "{base}/{topic}/", both through `open_url`; any other id goes to `emit_menu` (the page's
// "menu" event). Results of either are the caller's to drop. Main thread.
void on_event(std::string_view id, const std::function<void(const std::string& url)>& open_url,
              const std::function<void(std::string_view id)>& emit_menu);

// The label as shown: "&&" becomes "&".
std::string display_label(std::string_view label);

// "CmdOrCtrl+Alt+P" in GTK's accelerator syntax ("<Control><Alt>p"); "" for "".
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace qv::menu
