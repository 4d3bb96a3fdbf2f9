#include "framework/core/app.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "framework/core/bridge_script.hpp"
#include "framework/core/invoke_key.hpp"
#include "framework/core/main_thread.hpp"
#include "framework/core/worker_pool.hpp"
#include "framework/plugins/fs_ops.hpp"

namespace framework {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kOwnOrigin = "app://localhost";
constexpr const char* kOwnPrefix = "app://localhost/";

// A view that has loaded nothing yet has a null URI and counts as not ours.
bool is_own_uri(const char* uri) { return uri && g_str_has_prefix(uri, kOwnPrefix); }

// Quotes and escapes a text as a JSON string. Invalid UTF-8 is replaced instead of making dump
// throw, since error texts may hold arbitrary bytes such as file names.
std::string json_text(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Splits the process's command line at its NUL bytes, so "app\0--x\0" gives "app" and "--x". An
// empty argument stays in the list as an empty string, which keeps the positions right. When the
// read reports an error the list is empty, and end() then falls back to exe_path for a restart.
std::vector<std::string> read_cmdline() {
  std::vector<std::string> out;
  std::string all;
  if (plugins::fsops::read_text_file("/proc/self/cmdline", all)) all.clear();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Served by on_app_scheme for every path as long as no page resolver is set.
const char* kPlaceholderPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Morvane</title>"
    "<style>html,body{margin:0;height:100%;font-family:sans-serif;background:#1e1f24;color:#ddd}"
    "main{display:flex;height:100%;align-items:center;justify-content:center;font-size:28px}</style>"
    "</head><body><main id=\"placeholder\">Morvane</main></body></html>";

}  // namespace

// ---------------------------------------------------------------------------------------------

struct WindowEntry {
  // Key for entry_by_label; commands also receive it as the window their call came from.
  std::string label;
  // GTK owns the window and, through it, the view. The "destroy" handler in create_window erases
  // this entry, so the pointers do not outlive the widgets.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Owned: the reference from its creation is dropped in the "destroy" handler.
  WebKitUserContentManager* ucm = nullptr;
  bool close_confirmed = false;  // the next delete event closes without asking the page
  guint close_wait = 0;          // a close request waits for the page's receipt (timer)
};

// How long a close request of the window manager waits for the page's receipt before the
// window closes all the same (a page that does not answer cannot keep it open).
constexpr guint kCloseReceiptMs = 5000;

// The state behind App. GTK and WebKit callbacks get a raw pointer to it as their user data, so it
// has to stay at one address and outlive the windows.
struct App::Impl {
  App* self = nullptr;
  std::string invoke_key;
  std::vector<PluginPtr> plugins;
  std::size_t set_up = 0;  // how many plug-ins ran their set-up
  CommandHandler handler;
  CommandGuard guard;
  PageResolver resolver;
  bool automation = false;

  std::string exe_path;
  std::vector<std::string> argv;

  WebKitWebContext* web_ctx = nullptr;
  std::vector<WindowEntry> windows;
  // Written into the bridge script when a window is created, as the init scripts are. Changes made
  // later reach only windows created after them.
  nlohmann::json bridge_props = nlohmann::json::object();
  std::vector<std::string> init_scripts;
  std::vector<std::function<void(const Drop&)>> drop_listeners;

  WorkerPool pool{64};

  // True while gtk_main runs. It decides whether end() quits the loop or ends the process on the
  // spot.
  bool loop_running = false;
  // Set once by end(). It keeps end() from running twice, lets windows close without asking their
  // page, and stops the last window's "destroy" handler from calling end() again.
  bool ending = false;
  int exit_code = 0;

  // Drag and drop of files.
  std::vector<std::string> drag_paths;
  // True from the first motion until the drag is left or dropped; it tells a drag-enter from a
  // drag-over.
  bool drag_inside = false;
  bool drop_pending = false;  // a drop arrived before its data
  // The last position seen, kept because the paths may arrive after the motion or the drop they
  // belong to.
  double drop_x = 0, drop_y = 0;
  // Source id of a leave that is not reported yet, 0 when there is none. A motion or a drop
  // cancels it.
  guint leave_timer = 0;

  // The three lookups return a pointer into `windows`, or null. It is good only until the vector
  // changes: creating a window may move the entries, and destroying one erases its entry. Keep the
  // label rather than the pointer across such calls.
  WindowEntry* entry_by_label(const std::string& label) {
    for (auto& w : windows)
      if (w.label == label) return &w;
    return nullptr;
  }
  WindowEntry* entry_by_ucm(WebKitUserContentManager* ucm) {
    for (auto& w : windows)
      if (w.ucm == ucm) return &w;
    return nullptr;
  }
  WindowEntry* entry_by_view(WebKitWebView* v) {
    for (auto& w : windows)
      if (w.view == v) return &w;
    return nullptr;
  }

  void create_web_context(const Context& ctx);
  void create_window(const WindowSettings& ws, const Context& ctx);
  void dispatch(const std::string& label, bool own_page, const std::string& cmd, nlohmann::json args, Reply reply);
  void end(int code, bool restart);
  void emit_to_pages(const std::string& event, const std::string& payload);
  void deliver_drop(double x, double y);
  bool ask_page_to_close(WindowEntry& w);
  void close_request_seen(const std::string& label, bool handled);
};

// --- replies ---------------------------------------------------------------------------------

namespace {

// One pending call of a page. The WebKit object is only touched on the main thread.
//
// An answer reaches the page as text, which the bridge script parses there as JSON (so
// that the keys of an object keep the order in which the command wrote them). It travels
// as the reply's message text, after a mark that WebKit's own rejection texts never carry,
// and no JavaScript value is made on this side for it: the context WebKit keeps here for
// the pages' messages is dropped after a while without use and made anew, and a value
// made in one of them and read in another breaks the engine's allocator.
struct Pending {
  // One reference, taken in on_invoke and dropped on the main thread by the destructor.
  WebKitScriptMessageReply* reply = nullptr;
  // Atomic because ok and fail may be called from different threads; the first one to set it gives
  // the answer.
  std::atomic<bool> answered{false};

  static void return_text(WebKitScriptMessageReply* r, const std::string& marked) {
    webkit_script_message_reply_return_error_message(r, marked.c_str());
  }

  // Runs when the last copy of the Reply is gone. If nobody answered by then, the page gets an
  // error here, since its call would otherwise wait for ever.
  ~Pending() {
    // May run on any thread: hand the WebKit object back to the main loop.
    WebKitScriptMessageReply* r = reply;
    // Both values are copied out first: the posted function runs after this object is gone and may
    // not use `this`.
    bool done = answered.load();
    post_to_main([r, done] {
      if (!done) return_text(r, marked_answer(R"({"ok":false,"error":"the command ended without an answer"})"));
      webkit_script_message_reply_unref(r);
    });
  }

  // `marked` is kAnswerMark followed by the answer's JSON text.
  static void answer(const std::shared_ptr<Pending>& p, std::string marked) {
    // The text must be JSON the page can parse (and hold no NUL, which would cut it short).
    const std::size_t mark = std::strlen(kAnswerMark);
    // The check starts behind the mark, which is not part of the JSON. A command that calls
    // ok("1,") produces {"ok":true,"value":1,} which does not parse, so the page gets the error
    // text instead of a broken answer.
    if (marked.find('\0', mark) != std::string::npos || !nlohmann::json::accept(marked.begin() + mark, marked.end()))
      marked = marked_answer(R"({"ok":false,"error":"the command answered invalid JSON"})");
    // Capturing p keeps the WebKit reply alive until the text is sent. The destructor can run only
    // after that, so its unref comes after the answer.
    post_to_main([p, marked = std::move(marked)] { return_text(p->reply, marked); });
  }
};

// kAnswerMark + `head` + `value` + `tail`, made with one allocation (answers may be texts of
// hundreds of megabytes).
std::string marked_text(std::string_view head, std::string_view value, std::string_view tail) {
  std::string out;
  out.reserve(std::strlen(kAnswerMark) + head.size() + value.size() + tail.size());
  out.append(kAnswerMark).append(head).append(value).append(tail);
  return out;
}

// ok and fail share one Pending, and so do all copies of the Reply. Whichever is called first
// answers; later calls do nothing. This lets dispatch report a failure without knowing whether the
// command has answered already.
Reply make_reply(std::shared_ptr<Pending> p) {
  Reply r;
  r.ok = [p](std::string json_value) {
    if (p->answered.exchange(true)) return;
    // A command with no result may pass an empty text: ok("") sends {"ok":true,"value":null}.
    if (json_value.empty()) json_value = "null";
    std::string marked = marked_text("{\"ok\":true,\"value\":", json_value, "}");
    json_value = std::string();  // the value's copy goes before the answer is checked
    Pending::answer(p, std::move(marked));
  };
  // Takes plain text and quotes it, unlike ok, which expects text that is JSON already.
  r.fail = [p](std::string error_text) {
    if (p->answered.exchange(true)) return;
    Pending::answer(p, marked_text("{\"ok\":false,\"error\":", json_text(error_text), "}"));
  };
  return r;
}

// Reads a property that must be a string. *ok tells a missing or non-string property apart from an
// empty string, as both return "". The property value and the C string are released here, so
// nothing of the message's context remains.
std::string js_string_property(JSCValue* obj, const char* name, bool* ok) {
  *ok = false;
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
    *ok = true;
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

// --- GTK / WebKit callbacks -------------------------------------------------------------------

namespace {

// Receives a page's call. Each path returns TRUE, which tells WebKit that the reply is taken care
// of, now or later, so each rejected call must be failed explicitly before the return.
gboolean on_invoke(WebKitUserContentManager* ucm, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // The message is read here and now; nothing of it (nor of its context) is kept.
  auto pending = std::make_shared<Pending>();
  // WebKit's own reference need not last beyond this callback, while a command may answer much
  // later.
  pending->reply = webkit_script_message_reply_ref(reply);
  Reply r = make_reply(pending);
  // From here on only r and its copies hold the call, so a command that drops its Reply unanswered
  // triggers the error in ~Pending.
  pending.reset();

  if (!jsc_value_is_object(msg)) {
    r.fail("invalid call");
    return TRUE;
  }
  bool ok = false;
  std::string key = js_string_property(msg, "key", &ok);
  // Checked before anything else of the message is used. The key is the one create_window wrote
  // into the bridge script.
  if (!ok || key != impl->invoke_key) {
    r.fail("invalid invoke key");
    return TRUE;
  }
  std::string cmd = js_string_property(msg, "cmd", &ok);
  if (!ok) {
    r.fail("invalid call: the command name is not a text");
    return TRUE;
  }
  nlohmann::json args = nlohmann::json::object();
  JSCValue* a = jsc_value_object_get_property(msg, "args");
  // Missing, undefined and null arguments all mean the empty object set above.
  if (a && !jsc_value_is_undefined(a) && !jsc_value_is_null(a)) {
    char* text = jsc_value_to_json(a, 0);
    // Parsing without exceptions gives a discarded value for bad text. That is not an object
    // either, so the check below rejects both bad text and values such as a list or a number.
    args = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  if (a) g_object_unref(a);
  if (!args.is_object()) {
    r.fail("invalid arguments of command " + cmd + ": expected an object");
    return TRUE;
  }

  WindowEntry* w = impl->entry_by_ucm(ucm);
  // Copied, because the command may close the window and so erase the entry w points to.
  std::string label = w ? w->label : "";
  // Judged by the view's address at the moment of the call, since a window may have navigated
  // since it was created.
  bool own = w && w->view && is_own_uri(webkit_web_view_get_uri(w->view));
  // Answered here and not dispatched, so neither the guard nor the command handler sees it.
  if (cmd == kCloseReceiptCommand) {
    // The bridge's receipt of a close request: whether the page takes the decision.
    if (!own) {
      r.fail("command " + cmd + " not allowed");
      return TRUE;
    }
    auto handled = args.find("handled");
    // Anything but a boolean true counts as not handled, and the window may then be destroyed
    // inside this call. r.ok still works afterwards, as Pending has its own reference to the
    // reply.
    impl->close_request_seen(label, handled != args.end() && handled->is_boolean() && handled->get<bool>());
    r.ok("null");
    return TRUE;
  }
  impl->dispatch(label, own, cmd, std::move(args), std::move(r));
  return TRUE;
}

// Answers a request for an app: address from the resolver or the placeholder page. Every path
// finishes the request exactly once, with an error or with a response; a request left unfinished
// would keep the page loading.
void on_app_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (!g_str_has_prefix(uri, kOwnOrigin) || (uri[std::strlen(kOwnOrigin)] != '/' && uri[std::strlen(kOwnOrigin)] != 0)) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host in %s", uri);
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  PageResponse page;
  // The resolver may throw, and an exception must not travel through WebKit's C code, so it
  // becomes a failed load.
  try {
    if (impl->resolver) {
      page = impl->resolver(path ? path : "/");
    } else {
      page.status = 200;
      page.content_type = "text/html";
      page.body = kPlaceholderPage;
      std::string csp = impl->self->context().csp_text();
      if (!csp.empty()) page.headers.emplace_back("Content-Security-Policy", csp);
    }
  } catch (const std::exception& e) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.what());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // A 404 becomes a failed load and its body is dropped. Other statuses go to the page together
  // with their body.
  if (page.status == 404) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "/");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The body moves to the heap and the GBytes points into it without a copy. WebKit may read the
  // stream after this function returns; the string is deleted when the last reference to the bytes
  // goes.
  auto* body = new std::string(std::move(page.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(page.status), nullptr);
  if (!page.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, page.content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appended, so a header name that occurs twice in the list is sent twice.
  for (const auto& [name, value] : page.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  // Replaces a Content-Type that the resolver may also have put in the headers, so that only one
  // is sent and it agrees with the one set on the response.
  if (!page.content_type.empty()) soup_message_headers_replace(h, "Content-Type", page.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Compares the scheme with its colon and without regard to case: "HTTPS:" passes, "file:" does
// not, and neither does a longer scheme such as "httpx:".
bool allowed_subresource_scheme(const char* uri) {
  static const char* kSchemes[] = {"app:", "http:", "https:", "about:", "data:", "blob:"};
  for (const char* s : kSchemes)
    if (g_ascii_strncasecmp(uri, s, std::strlen(s)) == 0) return true;
  return false;
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default handling. Navigation
// actions are filtered by scheme, because frames may show web content; the stricter rule for the
// main frame is applied to its response.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      // Frames of the pages may show web content; files (drops) and other schemes never load.
      if (!uri || !allowed_subresource_scheme(uri)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(d);  // the pages open links through the shell plug-in
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
      // A main frame on its way to an https: page passes the scheme check above and is stopped
      // here, while the same page in a frame goes on loading.
      if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
        if (!is_own_uri(uri)) {  // the window shows our own pages only
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Notes the press for App and returns FALSE, so the page still gets the event. GTK adds events of
// other types for double and triple clicks; these are skipped because each click already sends its
// own plain press.
gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* app = static_cast<App::Impl*>(data)->self;
  if (ev->type == GDK_BUTTON_PRESS) app->record_press(ev->button, static_cast<int>(ev->x_root),
                                                      static_cast<int>(ev->y_root), ev->time);
  return FALSE;
}

// The pages' alert() and confirm() get a native dialog of the application: its product
// name as title, "确定" (and "取消" for a confirmation), in place of WebKit's own box with
// the page address and English buttons. The page waits until the dialog is answered.
// Prompts and leave-page confirmations keep WebKit's own dialogs.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // Without an entry the dialog opens with no parent window.
  WindowEntry* w = impl->entry_by_view(view);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  const char* message = webkit_script_dialog_get_message(dialog);
  // The message is passed as an argument of "%s", so a percent sign in it is shown and not read as
  // a format.
  GtkWidget* box = gtk_message_dialog_new(w ? w->window : nullptr,
                                          static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                          message ? message : "");
  gtk_window_set_title(GTK_WINDOW(box), impl->self->context().product_name.c_str());
  gtk_widget_set_size_request(box, 360, -1);
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // Answered asynchronously: the page's call returns when the dialog goes away, however
  // it goes (a button, the window's close, the application's end).
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer sd) {
                     auto* script_dialog = static_cast<WebKitScriptDialog*>(sd);
                     // Closing the dialog by its window control gives a response other than OK, so
                     // a confirmation counts as refused.
                     if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
                     // Destroying the box runs the "destroy" handler below, which lets the page go
                     // on. The answer must therefore be set first.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  // The one place that closes the script dialog and drops the reference taken above. It also runs
  // when the box goes without a response, for instance together with its parent window.
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer sd) {
                     auto* script_dialog = static_cast<WebKitScriptDialog*>(sd);
                     webkit_script_dialog_close(script_dialog);
                     webkit_script_dialog_unref(script_dialog);
                   }),
                   dialog);
  gtk_widget_show(box);
  return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
  static_cast<App::Impl*>(data)->self->record_release(ev->button);
  return FALSE;
}

// Stores the dragged paths, which GTK delivers separately from motion and drop. If a drop came
// first it is delivered now, and if the drag was already inside the window the held-back
// drag-enter is sent.
void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* impl = static_cast<App::Impl*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    // Gives null for addresses that are not local files; these are left out of the list.
    gchar* p = g_filename_from_uri(*u, nullptr, nullptr);
    if (p) {
      paths.emplace_back(p);
      g_free(p);
    }
  }
  g_strfreev(uris);
  // Must be read before the new paths replace the old ones, as it tells whether a drag-enter is
  // still owed.
  bool first = impl->drag_paths.empty();
  impl->drag_paths = std::move(paths);
  if (impl->drop_pending) {
    impl->drop_pending = false;
    impl->deliver_drop(impl->drop_x, impl->drop_y);
  } else if (first && impl->drag_inside && !impl->drag_paths.empty()) {
    // on_drag_motion sent no drag-enter because it had no paths yet. This one carries the last
    // position it stored.
    nlohmann::json p = {{"paths", impl->drag_paths}, {"position", {{"x", impl->drop_x}, {"y", impl->drop_y}}}};
    impl->emit_to_pages("morvane://drag-enter", p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user) {
  auto* impl = static_cast<App::Impl*>(user);
  // A motion shows that the drag did not leave after all, so the waiting leave is dropped.
  if (impl->leave_timer) {
    g_source_remove(impl->leave_timer);
    impl->leave_timer = 0;
  }
  impl->drop_x = x;
  impl->drop_y = y;
  nlohmann::json pos = {{"x", x}, {"y", y}};
  if (!impl->drag_inside) {
    impl->drag_inside = true;
    // The first motion may come before the paths. The enter event then waits for
    // on_drag_data_received, while drag_inside is set already.
    if (!impl->drag_paths.empty()) {
      nlohmann::json p = {{"paths", impl->drag_paths}, {"position", pos}};
      impl->emit_to_pages("morvane://drag-enter", p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  } else {
    impl->emit_to_pages("morvane://drag-over", nlohmann::json{{"position", pos}}.dump());
  }
  return FALSE;  // WebKit goes on with its own handling (DOM events)
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
  auto* impl = static_cast<App::Impl*>(user);
  // GTK reports a leave right before a drop: report it only when no drop follows.
  if (impl->leave_timer) g_source_remove(impl->leave_timer);
  // Waits 150 ms for a drop to follow. At most one timer runs at a time, as an earlier one is
  // removed first.
  impl->leave_timer = g_timeout_add(
      150,
      [](gpointer u) -> gboolean {
        auto* im = static_cast<App::Impl*>(u);
        im->leave_timer = 0;
        // A delivered drop has cleared drag_inside, so no leave is reported after it. A drop still
        // waiting for its data keeps the drag state.
        if (im->drag_inside && !im->drop_pending) {
          im->drag_inside = false;
          im->drag_paths.clear();
          im->emit_to_pages("morvane://drag-leave", "null");
        }
        return G_SOURCE_REMOVE;
      },
      impl);
}

// Delivers the drop at once when the paths are known. Otherwise the position and drop_pending stay
// behind for on_drag_data_received to finish the work.
gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user) {
  auto* impl = static_cast<App::Impl*>(user);
  if (impl->leave_timer) {
    g_source_remove(impl->leave_timer);
    impl->leave_timer = 0;
  }
  impl->drop_x = x;
  impl->drop_y = y;
  if (impl->drag_paths.empty()) {
    impl->drop_pending = true;  // delivered when the data arrives
  } else {
    impl->deliver_drop(x, y);
  }
  return FALSE;  // let WebKit finish the drop; navigation to the file is refused
}

// An automation session drives the existing "main" window instead of getting a view of its own;
// without that window it gets null.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WindowEntry* w = impl->entry_by_label("main");
  return w ? w->view : nullptr;
}

// Tells the session the application's name and version, then connects the handler that supplies
// the view the session asks for.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const Context& ctx = impl->self->context();
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, ctx.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(ctx.version.major),
                                      static_cast<guint64>(ctx.version.minor),
                                      static_cast<guint64>(ctx.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

}  // namespace

// --- Impl ---------------------------------------------------------------------------------------

void App::Impl::deliver_drop(double x, double y) {
  // Taken as a copy before the drag state is cleared, so listeners already find the drag finished
  // and the event below still has the paths.
  Drop drop{drag_paths, x, y};
  drag_inside = false;
  drag_paths.clear();
  // Native listeners run before the pages hear of the drop. One that throws is logged and does not
  // stop the others.
  for (auto& fn : drop_listeners) {
    try {
      fn(drop);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "drop listener failed: %s\n", e.what());
    }
  }
  nlohmann::json p = {{"paths", drop.paths}, {"position", {{"x", x}, {"y", y}}}};
  emit_to_pages("morvane://drag-drop", p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Runs the event's script in each window that shows one of our pages. Main thread only, and
// `payload` must be JSON text already, which App::emit checks for its callers. No result is
// awaited.
void App::Impl::emit_to_pages(const std::string& event, const std::string& payload) {
  std::string script = emit_script(event, payload);
  for (auto& w : windows) {
    if (!w.view || !is_own_uri(webkit_web_view_get_uri(w.view))) continue;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// True when the page was asked (the window stays until it answers), false when the window
// closes now: a close the page's own control confirmed, a window without one of our pages
// in it, or the application ending.
bool App::Impl::ask_page_to_close(WindowEntry& w) {
  if (w.close_confirmed || ending) return false;
  if (!w.view || !is_own_uri(webkit_web_view_get_uri(w.view))) return false;
  if (w.close_wait) return true;  // asked already: the receipt or the time limit decides
  std::string script = close_request_script();
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  // The timer carries the label and not the entry, which may have moved or gone by the time it
  // fires. The last argument frees the pair in both cases, when the timer fires and when it is
  // removed earlier.
  w.close_wait = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCloseReceiptMs,
      [](gpointer data) -> gboolean {
        auto* pair = static_cast<std::pair<App::Impl*, std::string>*>(data);
        if (WindowEntry* e = pair->first->entry_by_label(pair->second)) {
          // Cleared before the window is destroyed; otherwise the "destroy" handler would remove
          // the timer that is running right now.
          e->close_wait = 0;
          std::fprintf(stderr, "window %s: the page did not answer the close request; closing\n", e->label.c_str());
          gtk_widget_destroy(GTK_WIDGET(e->window));
        }
        return G_SOURCE_REMOVE;
      },
      new std::pair<App::Impl*, std::string>(this, w.label),
      [](gpointer data) { delete static_cast<std::pair<App::Impl*, std::string>*>(data); });
  return true;
}

// Ends the wait begun by ask_page_to_close. With `handled` true the window stays open, and the
// page closes it later, if it wants to, through App::close_window.
void App::Impl::close_request_seen(const std::string& label, bool handled) {
  WindowEntry* w = entry_by_label(label);
  if (!w || !w->close_wait) return;  // nothing asked (or the time limit closed it)
  g_source_remove(w->close_wait);
  // Cleared before the destroy below, so that the "destroy" handler does not remove the same timer
  // again.
  w->close_wait = 0;
  // Without a listener the page has no say: the window closes as the request asked.
  if (!handled) gtk_widget_destroy(GTK_WIDGET(w->window));
}

// Builds the context that all windows share. It must exist before the first create_window, because
// a view takes its context at construction and loads its start page through the app: handler
// registered here.
void App::Impl::create_web_context(const Context& ctx) {
  stdfs::path data = stdfs::path(g_get_user_data_dir()) / ctx.identifier / "webview";
  stdfs::path cache = stdfs::path(g_get_user_cache_dir()) / ctx.identifier / "webview";
  std::error_code ec;
  stdfs::create_directories(data, ec);
  stdfs::create_directories(cache, ec);
  // Local storage and the other website data persist in the data folder; session
  // storage lives in memory only and ends with the process.
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_ctx = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_set_cache_model(web_ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(web_ctx, "app", on_app_scheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_ctx);
  // Pages under app: count as coming from a secure scheme, and the scheme may take part in CORS
  // requests.
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");

  if (automation) {
    webkit_web_context_set_automation_allowed(web_ctx, TRUE);
    g_signal_connect(web_ctx, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// Builds a window in a fixed order: message handler and scripts, view, GTK window, entry in
// `windows`, then the load. Every handler is connected before the page starts, so none of its
// first calls or events is missed.
void App::Impl::create_window(const WindowSettings& ws, const Context& ctx) {
  WindowEntry e;
  e.label = ws.label;
  e.ucm = webkit_user_content_manager_new();
  // The part after "::" must equal the name registered on the next line. Connecting first means no
  // message can arrive unheard.
  g_signal_connect(e.ucm, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(e.ucm, "invoke", nullptr);

  std::string script = bridge_script(invoke_key, bridge_props);
  // Each script gets a function of its own, so the early return skips only that script when the
  // window shows a foreign page. The leading semicolon ends whatever came before, and the line
  // break after the script keeps a closing // comment from swallowing the end of the wrapper.
  for (const auto& s : init_scripts) script += "\n;(function(){ if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;\n" + s + "\n})();";
  // Injected at document start, so the bridge is there before the page's own scripts run.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(e.ucm, us);
  webkit_user_script_unref(us);

  WebKitWebsitePolicies* pol = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // Context, content manager and policies can only be given at construction, hence g_object_new
  // instead of setters.
  e.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx, "user-content-manager", e.ucm,
                                        "website-policies", pol, "is-controlled-by-automation",
                                        automation ? TRUE : FALSE, nullptr));
  g_object_unref(pol);
  WebKitSettings* st = webkit_web_view_get_settings(e.view);
  webkit_settings_set_media_playback_requires_user_gesture(st, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(st, TRUE);
  webkit_settings_set_enable_developer_extras(st, automation ? TRUE : FALSE);
  const char* console = g_getenv("MORVANE_WEB_CONSOLE");
  // Only the first character of the variable counts: "1" turns the page's console output on, unset
  // or "0" leaves it off.
  webkit_settings_set_enable_write_console_messages_to_stdout(st, (console && *console == '1') ? TRUE : FALSE);

  g_signal_connect(e.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(e.view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(e.view, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(e.view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  if (!ws.drag_drop_enabled) {
    g_signal_connect(e.view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    g_signal_connect(e.view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(e.view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(e.view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  }
  // window.close() from a page, or the end of an automation session.
  g_signal_connect(e.view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer data) {
                     auto* impl = static_cast<App::Impl*>(data);
                     if (WindowEntry* w = impl->entry_by_view(v); w && w->window)
                       gtk_widget_destroy(GTK_WIDGET(w->window));
                   }),
                   this);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  e.window = GTK_WINDOW(win);
  gtk_window_set_title(e.window, ws.title.empty() ? ctx.identifier.c_str() : ws.title.c_str());
  gtk_window_set_default_size(e.window, ws.width, ws.height);
  gtk_window_set_decorated(e.window, ws.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(e.window, ws.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(e.window, ws.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(e.window, ws.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(e.window, ws.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(e.window, ws.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(e.window, ws.focusable ? TRUE : FALSE);
  if (ws.visible_on_all_workspaces) gtk_window_stick(e.window);
  GdkGeometry geo{};
  int hints = 0;
  // One positive value is enough; the other stays as given, and 0 means no minimum in that
  // direction.
  if (ws.min_width > 0 || ws.min_height > 0) {
    geo.min_width = ws.min_width;
    geo.min_height = ws.min_height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (ws.max_width > 0 || ws.max_height > 0) {
    // A maximum of 0 would leave no room at all, so an unset side gets the largest 16-bit value.
    // With max_width 800 and max_height 0 the limit is 800 by 32767.
    geo.max_width = ws.max_width > 0 ? ws.max_width : G_MAXINT16;
    geo.max_height = ws.max_height > 0 ? ws.max_height : G_MAXINT16;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(e.window, nullptr, &geo, static_cast<GdkWindowHints>(hints));
  if (ws.center) gtk_window_set_position(e.window, GTK_WIN_POS_CENTER);
  if (ws.maximized) gtk_window_maximize(e.window);
  if (ws.fullscreen) gtk_window_fullscreen(e.window);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(e.view));

  g_object_set_data_full(G_OBJECT(win), "morvane-label", g_strdup(ws.label.c_str()), g_free);
  // A close request of the window manager goes to the page first, which refuses it as it
  // refuses its own close control (while a batch runs) or closes the window.
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<App::Impl*>(data);
                     for (auto& e : impl->windows)
                       if (GTK_WIDGET(e.window) == w) return impl->ask_page_to_close(e) ? TRUE : FALSE;
                     return FALSE;
                   }),
                   this);
  // All ways of closing a window end here, so this is where its timer, content manager and entry
  // are released. The timer goes first, so that it cannot fire for a window that is gone.
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     auto* impl = static_cast<App::Impl*>(data);
                     for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
                       if (GTK_WIDGET(it->window) == w) {
                         if (it->close_wait) g_source_remove(it->close_wait);
                         if (it->ucm) g_object_unref(it->ucm);
                         impl->windows.erase(it);
                         break;
                       }
                     }
                     // Closing the last window ends the application with code 0. While end()
                     // itself is destroying the windows this is skipped.
                     if (impl->windows.empty() && !impl->ending) impl->end(0, false);
                   }),
                   this);

  std::string url = ws.url;
  // An address with a scheme is loaded as it is. Others are paths of our pages: "/index.html"
  // loses its slash, then becomes empty and loads the root, while "a/b.html" goes behind
  // kOwnPrefix.
  if (url.find("://") == std::string::npos) {
    while (!url.empty() && url.front() == '/') url.erase(url.begin());
    // The start page is the root of the pages ("index.html" answers "/"), so the pages'
    // router sees the path "/".
    if (url == "index.html") url.clear();
    url = std::string(kOwnPrefix) + url;
  }
  // Must come before the load, because on_invoke finds the calling window through this list.
  windows.push_back(e);
  if (ws.visible) {
    gtk_widget_show_all(win);
  } else {
    // The view is shown inside the hidden window, so showing the window later is enough to make
    // the page visible.
    gtk_widget_show(GTK_WIDGET(e.view));
  }
  webkit_web_view_load_uri(e.view, url.c_str());
}

// Routes a call by its name: "plugin:name|command" goes through the guard to a plug-in, any other
// name to the command handler. Both return false for a name they do not know. Exceptions become
// failed replies, so none reaches the WebKit callback.
void App::Impl::dispatch(const std::string& label, bool own_page, const std::string& cmd, nlohmann::json args,
                         Reply reply) {
  try {
    if (cmd.rfind("plugin:", 0) == 0) {
      // Without a guard every plug-in command is refused. With one, a returned text is the reason
      // for the refusal.
      if (guard) {
        if (auto refusal = guard(cmd, label, own_page)) {
          reply.fail(*refusal);
          return;
        }
      } else {
        reply.fail("Command " + cmd + " not allowed by ACL");
        return;
      }
      // 7 is the length of "plugin:". From "plugin:fs|read" the rest is "fs|read", the bar is at
      // 2, and the call goes to command "read" of plug-in "fs".
      std::string rest = cmd.substr(7);
      auto bar = rest.find('|');
      if (bar == std::string::npos) {
        reply.fail("command " + cmd + " not found");
        return;
      }
      std::string name = rest.substr(0, bar), command = rest.substr(bar + 1);
      Plugin* p = self->plugin(name);
      if (!p) {
        reply.fail("plugin " + name + " not found");
        return;
      }
      CallContext cc{label, own_page, self};
      if (!p->invoke(command, args, reply, cc)) reply.fail("command " + cmd + " not found");
      return;
    }
    if (!handler) {
      reply.fail("command " + cmd + " not found");
      return;
    }
    // The reply and the command name are copied into the call, because the failure paths below
    // still need them after the call has been moved away.
    Call call{cmd, std::move(args), label, reply, self};
    if (!handler(std::move(call))) reply.fail("command " + cmd + " not found");
  } catch (const std::exception& e) {
    // Has no effect if the command answered before it threw, as only the first answer counts.
    reply.fail(e.what());
  } catch (...) {
    reply.fail("command " + cmd + " failed");
  }
}

// Ends the application once: plug-ins shut down, windows close, then the process restarts, leaves
// the GTK loop or exits at once. Later calls return immediately, also those that come from a
// plug-in's shutdown.
void App::Impl::end(int code, bool restart) {
  if (ending) return;
  // Set before anything is shut down, as the steps below can lead back into this function.
  ending = true;
  exit_code = code;
  // Shuts down in reverse order of set-up, and only the plug-ins whose set-up succeeded. With
  // set_up at 3 the indexes are 2, 1, 0; with 0 the loop does not run.
  for (std::size_t i = set_up; i-- > 0;) {
    try {
      plugins[i]->shutdown(*self);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "plug-in %s shutdown failed: %s\n", plugins[i]->name().c_str(), e.what());
    } catch (...) {
    }
  }
  // Closing the views lets the web processes write what they keep (local storage).
  auto wins = windows;
  // Walks a copy, because each destroy erases its entry from `windows`.
  for (auto& w : wins)
    if (w.window) gtk_widget_destroy(GTK_WIDGET(w.window));
  if (restart) {
    // execv replaces the process without writing out buffered output.
    std::fflush(nullptr);
    std::vector<char*> av;
    // A copy that owns the characters `av` points to, so it must live until execv.
    std::vector<std::string> args = argv;
    if (args.empty()) args.push_back(exe_path);
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    // Only the standard streams go over to the new program: every other descriptor
    // (display connection, sockets to the web processes) closes on exec, so the old
    // helper processes see this one end.
    if (DIR* d = opendir("/proc/self/fd")) {
      int self_fd = dirfd(d);
      while (dirent* ent = readdir(d)) {
        int fd = std::atoi(ent->d_name);
        // Marking instead of closing keeps the descriptors usable if execv fails. The entries "."
        // and ".." read as 0 and are skipped with the standard streams; the folder's own
        // descriptor is closed by closedir.
        if (fd > 2 && fd != self_fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      closedir(d);
    }
    // Returns only on failure. The application then ends normally, with exit code 1.
    execv(exe_path.c_str(), av.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
    exit_code = 1;
  }
  if (loop_running) {
    gtk_main_quit();
  } else {
    // _exit neither flushes the streams nor runs exit handlers and static destructors, so the
    // output is written out first.
    std::fflush(nullptr);
    _exit(exit_code);
  }
}

// --- Builder -------------------------------------------------------------------------------------

Builder::Builder() : invoke_key_(draw_invoke_key()) {}

// Plug-ins are set up in the order they are added here and shut down in the opposite one. A null
// pointer is ignored.
Builder& Builder::plugin(PluginPtr p) {
  if (p) plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
  handler_ = std::move(h);
  return *this;
}
Builder& Builder::command_guard(CommandGuard g) {
  guard_ = std::move(g);
  return *this;
}
Builder& Builder::page_resolver(PageResolver r) {
  resolver_ = std::move(r);
  return *this;
}
Builder& Builder::automation(bool on) {
  automation_ = on;
  return *this;
}

// Moves the plug-ins and callbacks out of the builder, so one builder makes one App. Plug-ins are
// set up before any window exists, because bridge properties and init scripts they add are written
// into a window's script when it is created.
std::unique_ptr<App> Builder::build(Context ctx) {
  if (ctx.identifier.empty()) throw std::runtime_error("the context has no application identifier");
  std::unique_ptr<App> app(new App(std::move(ctx)));
  App::Impl& im = *app->impl_;
  im.invoke_key = invoke_key_;
  im.plugins = std::move(plugins_);
  im.handler = std::move(handler_);
  im.guard = std::move(guard_);
  im.resolver = std::move(resolver_);
  im.automation = automation_;

  im.create_web_context(app->context());
  for (auto& p : im.plugins) {
    try {
      p->setup(*app);
    } catch (const std::exception& e) {
      throw std::runtime_error("plug-in " + p->name() + " failed to set up: " + e.what());
    }
    // Counted only after success, so end() does not shut down a plug-in whose set-up threw.
    ++im.set_up;
  }
  // Windows not marked for creation are left out, and App::window returns null for their labels.
  for (const auto& ws : app->context().windows)
    if (ws.create) im.create_window(ws, app->context());
  return app;
}

// --- App -------------------------------------------------------------------------------------------

App::App(Context ctx) : ctx_(std::move(ctx)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  std::error_code ec;
  // Resolved at the start, since the link no longer gives a usable path once the program's file
  // has been replaced or deleted. On an error the path stays empty.
  impl_->exe_path = stdfs::read_symlink("/proc/self/exe", ec).string();
  impl_->argv = read_cmdline();
}

// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
App::~App() = default;

int App::run() {
  impl_->loop_running = true;
  // A termination request ends the application as an exit does: plug-ins shut down
  // (side programs end), the socket of the single instance goes away.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls the function from the main loop and not inside the signal handler, so end() may
    // shut down plug-ins and destroy windows as usual.
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<App::Impl*>(data)->end(0, false);
          return G_SOURCE_REMOVE;
        },
        impl_.get());
  }
  gtk_main();
  impl_->loop_running = false;
  // Give the web processes a moment to finish writing their data.
  gint64 until = g_get_monotonic_time() + 300 * 1000;
  while (g_get_monotonic_time() < until) {
    // Works through waiting events without blocking and sleeps 10 ms when there are none, for 300
    // ms in total.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
  }
  return impl_->exit_code;
}

// Closes a window without asking its page. close_confirmed is set first, because gtk_window_close
// goes through the delete event and ask_page_to_close looks at the flag there. An unknown label
// gives false.
bool App::close_window(const std::string& label) {
  WindowEntry* e = impl_->entry_by_label(label);
  if (!e || !e->window) return false;
  e->close_confirmed = true;
  gtk_window_close(e->window);
  return true;
}

GtkWindow* App::window(const std::string& label) const {
  auto* e = impl_->entry_by_label(label);
  return e ? e->window : nullptr;
}

WebKitWebView* App::web_view(const std::string& label) const {
  auto* e = impl_->entry_by_label(label);
  return e ? e->view : nullptr;
}

// Brings the main window to the front. True means only that the window exists: a hidden or
// minimised one is left as it is and still gives true.
bool App::focus_main() {
  GtkWindow* w = window("main");
  if (!w) return false;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gtk_widget_get_visible(GTK_WIDGET(w)) || !gw) return true;  // a hidden window stays hidden
  if (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) return true;  // and a minimised one minimised
  guint32 ts = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // Under X11 a window manager may refuse to raise a window without a real timestamp, so the
  // server is asked for its current time.
  if (GDK_IS_X11_WINDOW(gw)) ts = gdk_x11_get_server_time(gw);
#endif
  gtk_window_present_with_time(w, ts);
  return true;
}

void App::record_press(guint button, int x_root, int y_root, guint32 time) {
  last_press_ = PointerPress{true, button, x_root, y_root, time};
}

// Only the button that was pressed last ends the press: with button 1 held, releasing button 3
// leaves it valid.
void App::record_release(guint button) {
  if (last_press_.valid && last_press_.button == button) last_press_.valid = false;
}

void App::run_on_main(std::function<void()> fn) { post_to_main(std::move(fn)); }

// Runs fn on a worker thread, where GTK and WebKit objects must not be touched; it hands such work
// back through run_on_main.
void App::spawn(std::function<void()> fn) { impl_->pool.post(std::move(fn)); }

// May be called from any thread. The payload is checked on the caller's thread, and text that is
// not JSON still sends the event, with null in its place.
void App::emit(const std::string& event, const std::string& payload_json) {
  std::string payload = payload_json;
  if (!nlohmann::json::accept(payload)) {
    std::fprintf(stderr, "event %s: the payload is not JSON; sending null\n", event.c_str());
    payload = "null";
  }
  Impl* im = impl_.get();
  // Event and payload are captured by copy, as the caller's strings may be gone when the main
  // thread gets to them.
  post_to_main([im, event, payload] { im->emit_to_pages(event, payload); });
}

// While the loop runs, the end is only queued and the caller goes on. Before the loop this call
// does not return.
void App::exit(int code) {
  Impl* im = impl_.get();
  if (!im->loop_running) {
    im->end(code, false);  // before the loop: ends the process here
    return;
  }
  post_to_main([im, code] { im->end(code, false); });
}

void App::restart() {
  Impl* im = impl_.get();
  // Always queued, so a restart asked for before run() takes place once the loop has started.
  post_to_main([im] { im->end(0, true); });
}

// Leaves out the first entry, the program's name. The list is empty when the command line could
// not be read.
std::vector<std::string> App::launch_args() const {
  if (impl_->argv.size() <= 1) return {};
  return std::vector<std::string>(impl_->argv.begin() + 1, impl_->argv.end());
}

bool App::automation() const { return impl_->automation; }

stdfs::path App::exe_dir() const {
  stdfs::path p(impl_->exe_path);
  // Falls back to the working folder when the program's path is unknown.
  return p.has_parent_path() ? p.parent_path() : stdfs::current_path();
}

stdfs::path App::data_dir() const {
  stdfs::path p = stdfs::path(g_get_user_data_dir()) / ctx_.identifier;
  std::error_code ec;
  // Errors are ignored, so the returned folder may not exist and callers must handle a failing
  // write.
  stdfs::create_directories(p, ec);
  return p;
}

// Stores a value for the bridge script of windows created later; the same name again overwrites
// it. Text that is not JSON throws std::invalid_argument and leaves the properties unchanged.
void App::set_bridge_property(const std::string& name, const std::string& json_value) {
  auto v = nlohmann::json::parse(json_value, nullptr, false);
  if (v.is_discarded()) throw std::invalid_argument("bridge property " + name + ": not JSON");
  impl_->bridge_props[name] = std::move(v);
}

void App::add_init_script(const std::string& js) { impl_->init_scripts.push_back(js); }

void App::on_drop(std::function<void(const Drop&)> fn) { impl_->drop_listeners.push_back(std::move(fn)); }

// Returns the first plug-in with that name, or null. The App keeps ownership.
Plugin* App::plugin(const std::string& name) const {
  for (auto& p : impl_->plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

}  // namespace framework
