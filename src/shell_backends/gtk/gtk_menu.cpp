// The menu bar on GTK: the menu model drawn as a GMenu whose items fire application actions,
// the predefined items mapped to GTK and WebKit equivalents, the About box and the window icon.
#include <fmt/format.h>

#include "shell_backends/gtk/gtk_shell.h"

namespace qv::shell::gtk {

namespace {

// Turns the program's menu model into GTK's: install_menu walks the submenus, menu_section builds
// each GMenu and registers its shortcuts, and add_predefined_actions gives the application the
// actions that the items name. The program's own items share one action, "app.menu", and are told
// apart by the string they pass, their id, which ends up in menu_handler. Predefined items have an
// action each. The icon pixbufs made here also serve the windows, so install_menu has to run
// before they are created.
GdkPixbuf* pixbuf_of(const menu::Icon& icon) {
  // The pixels live in the executable for the whole run: nothing to free.
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                  icon.height, icon.width * 4, nullptr, nullptr);
}

// A null accel means no shortcut; the underscore in a label marks the mnemonic letter. Each action
// here needs a match in add_predefined_actions, under the name without "app.", or GTK shows the
// item greyed out.
struct Predefined {
  menu::Kind kind;
  const char* action;
  const char* label;
  const char* accel;
};
// GTK has no stock menu items: these labels and shortcuts are the toolkit's usual ones.
constexpr Predefined kPredefined[] = {
    {menu::Kind::About, "app.about", "_About", nullptr},
    {menu::Kind::Quit, "app.quit", "_Quit", "<Control>q"},
    {menu::Kind::Cut, "app.cut", "Cu_t", "<Control>x"},
    {menu::Kind::Copy, "app.copy", "_Copy", "<Control>c"},
    {menu::Kind::Paste, "app.paste", "_Paste", "<Control>v"},
    {menu::Kind::SelectAll, "app.select-all", "Select _All", "<Control>a"},
    {menu::Kind::FullScreen, "app.fullscreen", "_Full Screen", "F11"},
};

// Null for a kind without a row in the table; menu_section then leaves the entry out.
const Predefined* predefined(menu::Kind kind) {
  for (const auto& p : kPredefined)
    if (p.kind == kind) return &p;
  return nullptr;
}

void set_accels(GtkApplication* application, const std::string& action, const std::string& accel) {
  const char* accels[] = {accel.c_str(), nullptr};
  gtk_application_set_accels_for_action(application, action.c_str(), accels);
}

}  // namespace

// Sections are how a GMenu draws separators: the entries A, B, Separator, C become the sections
// [A, B] and [C]. The result is a reference the caller must drop. Each append takes its own
// reference to the child, so the local ones are dropped right after.
GMenu* GtkShell::menu_section(const std::vector<menu::Entry>& entries) {
  GMenu* whole = g_menu_new();
  GMenu* section = g_menu_new();
  auto close_section = [&] {
    g_menu_append_section(whole, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& e : entries) {
    if (e.kind == menu::Kind::Separator) {
      close_section();
      continue;
    }
    if (e.kind == menu::Kind::Submenu) {
      GMenu* child = menu_section(e.children);
      g_menu_append_submenu(section, menu::display_label(e.label).c_str(), G_MENU_MODEL(child));
      g_object_unref(child);
      continue;
    }
    GMenuItem* item = nullptr;
    std::string accel;
    if (e.kind == menu::Kind::Item) {
      item = g_menu_item_new(menu::display_label(e.label).c_str(), nullptr);
      // One action serves all of these items: with the id "save", activating the item sends the
      // string "save" to "app.menu", and the shortcut below names the same pair as
      // "app.menu::save".
      g_menu_item_set_action_and_target_value(item, "app.menu", g_variant_new_string(e.id.c_str()));
      accel = menu::gtk_accelerator(e.accelerator);
      if (!accel.empty()) set_accels(application_, "app.menu::" + e.id, accel);
    } else if (const Predefined* p = predefined(e.kind)) {
      item = g_menu_item_new(e.label.empty() ? p->label : menu::display_label(e.label).c_str(),
                             p->action);
      if (p->accel) {
        accel = p->accel;
        set_accels(application_, p->action, accel);
      }
    }
    if (!item) continue;
    g_menu_append_item(section, item);
    g_object_unref(item);
  }
  // The entries since the last separator are still open; closing them starts one more empty
  // section, which is dropped unused.
  close_section();
  g_object_unref(section);
  return whole;
}

void GtkShell::run_editing_command(const char* command) {
  Window* main = find(kMainWindow);
  if (main && main->view) webkit_web_view_execute_editing_command(main->view, command);
}

// Needs a menu: the "about" action that leads here is added only when install_menu has found one.
void GtkShell::show_about() {
  const menu::AboutInfo& about = menu->about;
  Window* main = find(kMainWindow);
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* d = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(d, about.name.c_str());
  gtk_about_dialog_set_version(d, about.version.c_str());
  gtk_about_dialog_set_comments(d, about.notice.c_str());
  gtk_about_dialog_set_website(d, about.website.c_str());
  gtk_about_dialog_set_website_label(d, about.website_label.c_str());
  GObjectPtr<GdkPixbuf> logo(pixbuf_of(about.icon));
  gtk_about_dialog_set_logo(d, logo.get());
  if (main) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(main->window));
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void GtkShell::add_predefined_actions(GtkApplication* application) {
  using Handler = void (*)(GtkShell*, GVariant*);
  struct Action {
    const char* name;
    const GVariantType* parameter;
    Handler run;
  };
  // Static, because the handler below looks its action up in this table by name whenever one is
  // activated, long after this method has returned.
  static const Action actions[] = {
      {"menu", G_VARIANT_TYPE_STRING,
       [](GtkShell* s, GVariant* id) {
         if (s->menu_handler) s->menu_handler(g_variant_get_string(id, nullptr));
       }},
      {"about", nullptr, [](GtkShell* s, GVariant*) { s->show_about(); }},
      // Closing "main" saves the window state and quits.
      {"quit", nullptr,
       [](GtkShell* s, GVariant*) {
         if (Window* main = s->find(kMainWindow))
           gtk_window_close(GTK_WINDOW(main->window));
         else
           g_application_quit(G_APPLICATION(s->application_));
       }},
      {"cut", nullptr,
       [](GtkShell* s, GVariant*) { s->run_editing_command(WEBKIT_EDITING_COMMAND_CUT); }},
      {"copy", nullptr,
       [](GtkShell* s, GVariant*) { s->run_editing_command(WEBKIT_EDITING_COMMAND_COPY); }},
      {"paste", nullptr,
       [](GtkShell* s, GVariant*) { s->run_editing_command(WEBKIT_EDITING_COMMAND_PASTE); }},
      {"select-all", nullptr,
       [](GtkShell* s, GVariant*) { s->run_editing_command(WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
      {"fullscreen", nullptr,
       [](GtkShell* s, GVariant*) {
         Window* main = s->find(kMainWindow);
         if (!main) return;
         GdkWindow* gdk = gtk_widget_get_window(main->window);
         // The state is asked of the GDK window, so a change made through the window manager
         // counts too. A window not yet realised has none and counts as not full-screen.
         bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
         if (full)
           gtk_window_unfullscreen(GTK_WINDOW(main->window));
         else
           gtk_window_fullscreen(GTK_WINDOW(main->window));
       }},
  };
  for (const auto& a : actions) {
    GSimpleAction* action = g_simple_action_new(a.name, a.parameter);
    g_signal_connect(action, "activate",
                     G_CALLBACK(+[](GSimpleAction* act, GVariant* parameter, gpointer self) {
                       const char* name = g_action_get_name(G_ACTION(act));
                       for (const auto& known : actions)
                         if (std::string_view(known.name) == name)
                           known.run(static_cast<GtkShell*>(self), parameter);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
  }
}

void GtkShell::install_menu(GtkApplication* application) {
  // Done before the check for a menu, since create_window takes its icons from icons_ even in a
  // program without a menu bar.
  for (const auto& icon : menu::app_icons()) icons_.emplace_back(pixbuf_of(icon));
  if (!menu) return;
  add_predefined_actions(application);
  GMenu* bar = g_menu_new();
  for (const auto& sub : menu->submenus) {
    GMenu* child = menu_section(sub.children);
    g_menu_append_submenu(bar, menu::display_label(sub.label).c_str(), G_MENU_MODEL(child));
    g_object_unref(child);
  }
  gtk_application_set_menubar(application, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

}  // namespace qv::shell::gtk
