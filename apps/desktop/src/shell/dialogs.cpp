// File open and save dialogs for the page. Every path the user picks is handed to the grant callback
// before the page gets it, so the file commands accept exactly what the user chose.
#include "shell/shell_state.hpp"

#include <filesystem>

namespace lorvek::shell {
namespace {

using Reply = std::shared_ptr<PageReply>;
using json = core::json::Value;

// Carries one call from handle_dialog_operation to on_response, which deletes it. Holding the
// reply here keeps it alive while the dialog is open.
struct PendingDialog {
    Reply reply;
    bool multiple = false;
    bool save = false;
};

// Turns each object in the "filters" array into one GTK filter; a missing or non-array value adds
// none, and entries of the wrong type are skipped.
void add_filters(GtkFileChooser* chooser, const json& args) {
    if (!args.contains("filters") || !args["filters"].is_array()) return;
    for (const auto& f : args["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
                if (e.is_string()) {
                    // Case-insensitive: "*.[mM][pP]4".
                    std::string ci = "*.";
                    for (char c : e.get<std::string>()) {
                        if (g_ascii_isalpha(c)) {
                            ci += '[';
                            ci += g_ascii_tolower(c);
                            ci += g_ascii_toupper(c);
                            ci += ']';
                        } else ci += c;
                    }
                    // A lone "*" is passed as it is: the built pattern would be "*.*", which
                    // misses names without a dot.
                    gtk_file_filter_add_pattern(filter, e.get<std::string>() == "*" ? "*" : ci.c_str());
                }
        // The chooser takes over the new filter's floating reference, so nothing is unreferenced
        // here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// A save goes to grant_save and never falls back to grant; an unset callback is skipped.
void grant(const std::string& path, bool save) {
    const auto& callbacks = shell_state().callbacks;
    if (save) {
        if (callbacks.grant_save) callbacks.grant_save(path);
    } else if (callbacks.grant) {
        callbacks.grant(path);
    }
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    // Stays null unless the user accepts, so a cancelled dialog resolves with null rather than
    // rejecting.
    json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        json list = json::array();
        for (GSList* it = files; it; it = it->next) {
            std::string path = static_cast<char*>(it->data);
            grant(path, pending->save);
            list.push_back(path);
        }
        g_slist_free_full(files, g_free);
        // With multiple set, the page gets an array even for a single pick; otherwise it gets a
        // bare path string.
        if (pending->multiple) result = list;
        else if (!list.empty()) result = list.front();
    }
    pending->reply->resolve_json(result.dump());
    delete pending;
    // Drops the reference handle_dialog_operation got on creating the dialog; no parent or
    // container owns a native dialog.
    g_object_unref(dialog);
}

}  // namespace

// Builds and shows the dialog, then returns without waiting; on_response settles the reply later
// from the main loop.
void handle_dialog_operation(ShellWindow& caller, const std::string& name, const json& args, const Reply& r) {
    if (name != "open" && name != "save") return r->reject("dialog." + name + " is not available in this shell");
    const bool save = name == "save";
    const bool directory = !save && args.value("directory", false);
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = args.value("title", std::string(save ? "Save" : "Open"));
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), caller.window, action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // A save always names one file, so "multiple" is ignored for it.
    auto* pending = new PendingDialog{r, !save && args.value("multiple", false), save};
    gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (args.contains("defaultPath") && args["defaultPath"].is_string()) {
        const std::filesystem::path p = args["defaultPath"].get<std::string>();
        std::error_code ec;
        // With the error code, a path that is missing or unreadable counts as not a directory
        // instead of throwing.
        if (std::filesystem::is_directory(p, ec)) gtk_file_chooser_set_current_folder(chooser, p.c_str());
        else {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            // A save name need not exist yet: "/home/u/clip.mp4" opens /home/u with "clip.mp4"
            // typed in, while a bare "clip.mp4" sets only the name.
            if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            else gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    add_filters(chooser, args);
    // From here on_response owns pending.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace lorvek::shell
