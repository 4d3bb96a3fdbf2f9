// Window operations of the pages' own title bar and window controls. Runs on the
// main thread (plug-in calls arrive there).
#include <gtk/gtk.h>

#include "framework/plugins/plugin_util.hpp"
#include "framework/plugins/plugins.hpp"

namespace framework::plugins {
namespace {

// A window that is not realized has no GdkWindow yet and counts as not having the state.
bool has_state(GtkWindow* w, GdkWindowState s) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw && (gdk_window_get_state(gw) & s);
}

// Whether the pointer's button is down right now, as the display server sees it.
bool button_held(GtkWindow* w, guint button) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  // GDK has mask bits for buttons 1 to 5 only; other numbers would shift to a bit with another
  // meaning.
  if (!gw || button < 1 || button > 5) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
  // The button masks are consecutive bits, so button 3 shifts GDK_BUTTON1_MASK by 2 and tests
  // GDK_BUTTON3_MASK.
  return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

// Keeps no state of its own: each call looks the window up again and works on what GTK reports at
// that moment.
class WindowPlugin : public Plugin {
 public:
  std::string name() const override { return "window"; }

  // True means that a reply was given, success or refusal; false leaves the command unhandled. The
  // label is checked before the command is looked at, so a bad label is refused even for an
  // unknown command.
  bool invoke(const std::string& command, const nlohmann::json& args, Reply reply, const CallContext& ctx) override {
    if (!ctx.app) return false;
    std::string err;
    auto label = opt_text(args, "label", ctx.window_label, &err);
    if (!label) return refuse(reply, err), true;
    // A page steers its own window only.
    if (*label != ctx.window_label) return refuse(reply, "window not found: " + *label), true;
    GtkWindow* w = ctx.app->window(*label);
    if (!w) return refuse(reply, "window not found: " + *label), true;

    // The page's own close, its checks made: the window closes without asking the page again.
    if (command == "close") return ctx.app->close_window(*label), answer(reply, nullptr), true;
    // This and the other state changes are requests to the window manager. The null answer says
    // the request was made, not that the window has already changed, so a query right after it may
    // still give the old state.
    if (command == "minimize") return gtk_window_iconify(w), answer(reply, nullptr), true;
    if (command == "maximize") return gtk_window_maximize(w), answer(reply, nullptr), true;
    if (command == "unmaximize") return gtk_window_unmaximize(w), answer(reply, nullptr), true;
    if (command == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      return answer(reply, nullptr), true;
    }
    if (command == "set_fullscreen") {
      // A missing or mistyped value is refused before the window is touched.
      auto v = bool_arg(args, "value", &err);
      if (!v) return refuse(reply, err), true;
      if (*v)
        gtk_window_fullscreen(w);
      else
        gtk_window_unfullscreen(w);
      return answer(reply, nullptr), true;
    }
    if (command == "start_dragging") {
      // The call carries no pointer event of its own, so the button, root coordinates and time GTK
      // needs for a drag come from the last press the application recorded.
      PointerPress p = ctx.app->last_press();
      if (!p.valid) return refuse(reply, "no pointer press to drag the window with"), true;
      // The call comes after the press: when the button has been let go meanwhile, a move
      // started now would follow the pointer until the next click. Nothing to drag then.
      if (!button_held(w, p.button)) return answer(reply, nullptr), true;
      gtk_window_begin_move_drag(w, static_cast<gint>(p.button), p.x_root, p.y_root, p.time);
      return answer(reply, nullptr), true;
    }
    if (command == "set_size") {
      auto v = args.find("value");
      // Accepts the size directly, as {"width": 800, "height": 600}, or the same object wrapped in
      // "data". Anything else leaves `size` null or without its numbers and is refused below.
      const nlohmann::json* size = v != args.end() && v->is_object() ? &*v : nullptr;
      if (size && size->contains("data") && (*size)["data"].is_object()) size = &(*size)["data"];
      // The null test must stay first, since the later terms dereference `size`.
      if (!size || !(*size).contains("width") || !(*size)["width"].is_number() || !(*size).contains("height") ||
          !(*size)["height"].is_number())
        return refuse(reply, "invalid args: `value` must hold a width and a height"), true;
      // Fractions are cut off, not rounded: 800.9 becomes 800.
      gtk_window_resize(w, static_cast<int>((*size)["width"].get<double>()),
                        static_cast<int>((*size)["height"].get<double>()));
      return answer(reply, nullptr), true;
    }
    // Queries.
    if (command == "is_maximized") return answer(reply, static_cast<bool>(gtk_window_is_maximized(w))), true;
    // GTK 3 has no getter for fullscreen or iconified on GtkWindow, so these two read the
    // GdkWindow's state bits.
    if (command == "is_fullscreen") return answer(reply, has_state(w, GDK_WINDOW_STATE_FULLSCREEN)), true;
    if (command == "is_minimized") return answer(reply, has_state(w, GDK_WINDOW_STATE_ICONIFIED)), true;
    if (command == "is_focused") return answer(reply, static_cast<bool>(gtk_window_is_active(w))), true;
    if (command == "is_visible") return answer(reply, static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))), true;
    if (command == "is_decorated") return answer(reply, static_cast<bool>(gtk_window_get_decorated(w))), true;
    if (command == "is_resizable") return answer(reply, static_cast<bool>(gtk_window_get_resizable(w))), true;
    // Fixed answers, not read from the window; the same holds for is_always_on_top.
    if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
        command == "is_enabled")
      return answer(reply, true), true;
    if (command == "is_always_on_top") return answer(reply, false), true;
    if (command == "title") {
      // GTK gives null for a window without a title; the page then gets an empty string, so the
      // answer is a string either way.
      const char* t = gtk_window_get_title(w);
      return answer(reply, t ? t : ""), true;
    }
    if (command == "scale_factor") return answer(reply, gtk_widget_get_scale_factor(GTK_WIDGET(w))), true;
    if (command == "inner_size" || command == "outer_size") {
      // GTK measures in application pixels and the page is given device pixels: 800 by 600 at
      // scale 2 is answered as 1600 by 1200. Both commands share this one figure.
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      return answer(reply, {{"width", width * scale}, {"height", height * scale}}), true;
    }
    if (command == "inner_position" || command == "outer_position") {
      // Scaled like the sizes, so x 100 at scale 2 is answered as 200.
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return answer(reply, {{"x", x * scale}, {"y", y * scale}}), true;
    }
    if (command == "theme") return answer(reply, nullptr), true;
    // Lists the calling window alone, in keeping with the rule above that a page cannot address
    // another one.
    if (command == "get_all_windows") return answer(reply, nlohmann::json::array({ctx.window_label})), true;
    // Known names are refused with a reason, where returning false would treat them as not
    // belonging to this plug-in.
    if (command == "available_monitors" || command == "current_monitor" || command == "primary_monitor" ||
        command == "monitor_from_point" || command == "cursor_position")
      return refuse(reply, "not supported: " + command), true;
    return false;
  }
};

}  // namespace

PluginPtr window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace framework::plugins
