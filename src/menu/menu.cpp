// The menu table and the handling of chosen items.
#include "menu/menu.h"

#include <cctype>

namespace qv::menu {

namespace {

// Builds the menu as a tree of Entry values and turns the id of a chosen item into an action.
// build() assembles the tree from the small helpers here, and on_event routes by id alone: help
// ids open a page, the others go to the callback. display_label and gtk_accelerator translate the
// notation used in the table's labels and accelerators. Nothing is kept between calls.
Entry item(std::string id, std::string label, std::string accelerator = "") {
  return Entry{.kind = Kind::Item, .id = std::move(id), .label = std::move(label),
               .accelerator = std::move(accelerator)};
}
Entry separator() { return Entry{.kind = Kind::Separator}; }
Entry predefined(Kind kind, std::string label = "") {
  return Entry{.kind = kind, .label = std::move(label)};
}
Entry submenu(std::string label, std::vector<Entry> children) {
  return Entry{.kind = Kind::Submenu, .label = std::move(label), .children = std::move(children)};
}

}  // namespace

// The ids are more than labels: on_event derives a help page's path from what follows "help-", so
// renaming such an id changes the page it opens. A literal ampersand in a label is written "&&".
Menu build() {
  Menu m;
  m.submenus = {
      submenu("Quillvault", {predefined(Kind::About, "About Quillvault"), separator(),
                             item("check-updates", "Check for Updates\u2026"), separator(),
                             submenu("Settings", {item("ai-settings", "AI Summary")}), separator(),
                             predefined(Kind::Quit, "Quit Quillvault")}),
      submenu("File", {item("backup", "Back Up && Archive", "CmdOrCtrl+B"),
                       item("refresh", "Refresh Devices", "CmdOrCtrl+R"), separator(),
                       item("show-welcome", "Show Welcome Screen")}),
      submenu("Edit", {predefined(Kind::Cut), predefined(Kind::Copy), predefined(Kind::Paste),
                       predefined(Kind::SelectAll), separator(),
                       item("find", "Find", "CmdOrCtrl+F")}),
      submenu("View", {predefined(Kind::FullScreen)}),
      submenu("Message", {item("export-pdf", "Export to PDF\u2026", "CmdOrCtrl+Alt+P"),
                          item("export-csv", "Export to CSV\u2026", "CmdOrCtrl+Alt+C"),
                          item("export-txt", "Export to Text\u2026", "CmdOrCtrl+Alt+T"),
                          separator(), item("print", "Print\u2026", "CmdOrCtrl+P")}),
      submenu("Help", {item("help", "Quillvault Help"), separator(),
                       item("help-getting-started", "Getting Started"),
                       item("help-encrypted-backups", "Encrypted Backups"),
                       item("help-device-not-detected", "Device Not Detected"),
                       item("help-ai-summary", "Using AI Summary"), separator(),
                       item("report-problem", "Report a Problem\u2026")}),
  };
  // The icon is the second entry of app_icons(), so that list needs at least two entries and its
  // order matters here.
  m.about = AboutInfo{.name = "Quillvault",
                      .version = QV_MENU_VERSION,
                      .icon = app_icons()[1],
                      .notice = "Made by the Quillvault developers",
                      .website = "https://quillvault.app",
                      .website_label = "quillvault.app"};
  return m;
}

std::string_view help_base_url() { return QV_HELP_BASE_URL; }

void on_event(std::string_view id, const std::function<void(const std::string&)>& open_url,
              const std::function<void(std::string_view)>& emit_menu) {
  constexpr std::string_view kHelpPrefix = "help-";
  // The size test leaves a bare "help-" to emit_menu, as there is no page name behind the prefix.
  if (id == "help") {
    open_url(std::string(help_base_url()));
  } else if (id.size() > kHelpPrefix.size() && id.starts_with(kHelpPrefix)) {
    // "help-ai-summary" opens the base URL followed by "/ai-summary/"; the slash is added here, so
    // the base should not end in one.
    open_url(std::string(help_base_url()) + "/" + std::string(id.substr(kHelpPrefix.size())) + "/");
  } else {
    // Ids are not checked against the table, so an unknown one is passed on too.
    emit_menu(id);
  }
}

std::string display_label(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    out += label[i];
    // Skips the second ampersand of a pair, so "Back Up && Archive" becomes "Back Up & Archive"; a
    // single one stays, and "&&&" gives "&&".
    if (label[i] == '&' && i + 1 < label.size() && label[i + 1] == '&') ++i;
  }
  return out;
}

// Takes one part per round up to the next plus: "CmdOrCtrl+Alt+P" becomes "<Control><Alt>p". Empty
// input gives an empty string.
std::string gtk_accelerator(std::string_view accelerator) {
  std::string out;
  while (!accelerator.empty()) {
    auto plus = accelerator.find('+');
    std::string_view part = accelerator.substr(0, plus);
    // After the last part no plus is found, and the empty remainder ends the loop.
    accelerator = plus == std::string_view::npos ? "" : accelerator.substr(plus + 1);
    // Modifier names match with exact case; any other part counts as the key and is lower-cased.
    if (part == "CmdOrCtrl" || part == "Ctrl")
      out += "<Control>";
    else if (part == "Alt")
      out += "<Alt>";
    else if (part == "Shift")
      out += "<Shift>";
    else
      for (char c : part) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace qv::menu
