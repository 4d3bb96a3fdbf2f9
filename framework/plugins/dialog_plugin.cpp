// The open and save dialogs (GtkFileChooserNative: the desktop portal where there
// is one, GTK's own dialog otherwise). Runs on the main thread; the answer comes
// when the user closes the dialog. Picked paths are admitted to the scopes.
#include <gtk/gtk.h>

#include <cctype>
#include <cstdio>

#include "framework/acl/scope.hpp"
#include "framework/plugins/dialog_filters.hpp"
#include "framework/plugins/plugin_util.hpp"
#include "framework/plugins/plugins.hpp"

namespace framework::plugins {

// Builds a glob piece by piece: a letter becomes a two-character set, while digits and most
// punctuation stay as they are. ".tar.gz" loses its leading dot and gives
// "*.[tT][aA][rR].[gG][zZ]".
std::string case_insensitive_pattern(const std::string& extension) {
  std::string ext = extension;
  while (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty() || ext == "*") return "*";
  std::string out = "*.";
  // The unsigned type matters: isalpha, tolower and toupper are undefined for negative values,
  // which a plain char beyond ASCII may have.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A wildcard character inside an extension is put in a set of its own so that it stands for
      // itself: "a*" gives "*.[aA][*]".
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// What on_response needs once invoke has returned. It is allocated in invoke and travels through
// the signal as a raw pointer; on_response takes it over and deletes it.
struct Pending {
  Reply reply;
  std::shared_ptr<acl::Scopes> scopes;
  bool save = false;
  bool directory = false;
  bool multiple = false;
  bool recursive = false;
};

// Lenient on purpose of input shape: a value that is no list adds nothing, entries that are no
// objects and extensions that are no strings are skipped, and a missing name becomes empty.
void add_filters(GtkFileChooser* chooser, const nlohmann::json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
    gtk_file_filter_set_name(filter, name.c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, case_insensitive_pattern(e.get<std::string>()).c_str());
    // A new filter has a floating reference, which the chooser takes over here, so there is
    // nothing to unref.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owning the state from the first line frees it on every way out, including the early returns in
  // the try block.
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  std::vector<std::string> picked;
  // Any other response, such as cancel, leaves `picked` empty and is answered with null below.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    // GTK hands over both the list and the strings in it. The names are copied into `picked`, then
    // each string is freed, and last the list.
    for (GSList* n = names; n; n = n->next) {
      picked.emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  // Drops the reference invoke got when it created the dialog. `chooser` is the same object and
  // must not be used after this; the paths are already copied.
  g_object_unref(dialog);
  // Exceptions are turned into a refusal here, because they must not unwind through GTK's C code
  // that called this function.
  try {
    for (const auto& path : picked) {
      acl::Rejection r;
      // A save target is opened as a single file in the file-system scope only; the asset scope is
      // not touched.
      if (p->save)
        r = p->scopes->fs.runtime().allow_file(path);
      else if (p->directory && p->recursive) {
        r = p->scopes->asset.allow_directory(path, true);
        // The file-system scope is widened only if the asset scope took the folder, so a rejection
        // there is the one that gets reported.
        if (!r) r = p->scopes->fs.runtime().allow_directory(path, true);
      } else
        r = acl::admit_pick(*p->scopes, path, p->directory);
      if (r) std::fprintf(stderr, "pick not admitted: %s\n", r->c_str());
    }
    if (picked.empty()) return answer(p->reply, nullptr);
    // With `multiple` the answer is a list even for a single pick; otherwise it is a plain string.
    if (p->multiple) return answer(p->reply, picked);
    answer(p->reply, picked.front());
  } catch (const std::exception& e) {
    refuse(p->reply, e.what());
  }
}

class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }

  bool invoke(const std::string& command, const nlohmann::json& args, Reply reply, const CallContext& ctx) override {
    if (command == "ask" || command == "confirm" || command == "message")
      return refuse(reply, "not supported: " + command), true;
    if (command != "open" && command != "save") return false;
    if (!ctx.app) return refuse(reply, "no application"), true;
    // Missing options, or options that are no object, count as an empty object, so the defaults
    // below apply.
    nlohmann::json o = args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                : nlohmann::json::object();
    std::string err;
    auto directory = opt_bool(o, "directory", false, &err);
    auto multiple = opt_bool(o, "multiple", false, &err);
    auto recursive = opt_bool(o, "recursive", false, &err);
    auto title = opt_text(o, "title", "", &err);
    auto default_path = opt_text(o, "defaultPath", "", &err);
    // Checked before any GTK object exists, so a refusal has nothing to release.
    if (!directory || !multiple || !recursive || !title || !default_path) return refuse(reply, err), true;

    bool save = command == "save";
    // Save takes precedence: with `directory` also set, the save dialog is still the one shown.
    GtkFileChooserAction action = save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title->empty() ? nullptr : title->c_str(), ctx.app->window(ctx.window_label), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!save) gtk_file_chooser_set_select_multiple(chooser, *multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!*directory) add_filters(chooser, o.value("filters", nlohmann::json::array()));
    if (default_path->empty()) {
      // Start in the home folder rather than the "recent" list, where folders cannot be picked.
      gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    } else {
      if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, default_path->c_str());
      } else if (save) {
        // The file need not exist yet: for "/home/u/new.txt" the dialog opens in /home/u, if that
        // is a folder, with "new.txt" already typed in as the name.
        gchar* dir = g_path_get_dirname(default_path->c_str());
        gchar* base = g_path_get_basename(default_path->c_str());
        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_filename(chooser, default_path->c_str());
      }
    }
    // The reply moves into the pending state, so from here on only on_response can answer.
    // `multiple` is dropped for a save, which makes its answer a plain string.
    auto* p = new Pending{std::move(reply), ctx.app->shared<acl::Scopes>(), save, *directory, *multiple && !save,
                          *recursive};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), p);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    // Returns while the dialog is still open; true only says that the command was taken.
    return true;
  }
};

}  // namespace

PluginPtr dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace framework::plugins
