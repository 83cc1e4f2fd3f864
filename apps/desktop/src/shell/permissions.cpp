/*
 * Decides which shell operations a page may call. The grants are one constant table, so the answer
 * depends only on the arguments and can be worked out on any thread. check_shell_operation looks
 * the name up first, then compares the window label, then asks is_own_origin about the page
 * address; the first test that fails supplies the refusal text.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace lorvek::shell {
namespace {

// Granted to window "main" alone. Setters of the window (size, position, title, frame, focus,
// visibility), separate maximize and unmaximize, message dialogs, process exit, link opening from
// the page, the page's log calls and global shortcuts are deliberately absent.
constexpr std::string_view kGranted[] = {
    // application information
    "app.name", "app.version", "app.identifier", "app.bundle_type", "app.shell_version",
    "app.supports_multiple_windows", "app.register_listener", "app.remove_listener",
    // events
    "event.listen", "event.unlisten", "event.emit", "event.emit_to",
    // paths
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    // images
    "image.from_bytes", "image.from_path", "image.new", "image.rgba", "image.size",
    // menus
    "menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at", "menu.items",
    "menu.get", "menu.popup", "menu.create_default", "menu.set_as_app_menu", "menu.set_as_window_menu",
    "menu.text", "menu.set_text", "menu.is_enabled", "menu.set_enabled", "menu.set_accelerator",
    "menu.is_checked", "menu.set_checked", "menu.set_icon", "menu.set_as_windows_menu", "menu.set_as_help_menu",
    // tray icon
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_menu", "tray.set_tooltip",
    "tray.set_title", "tray.set_visible", "tray.set_temp_dir_path", "tray.set_icon_as_template",
    "tray.set_show_menu_on_left_click", "tray.set_show_menu_on_right_click",
    // resources
    "resources.close",
    // webviews
    "webview.get_all_webviews", "webview.position", "webview.size", "webview.toggle_devtools",
    // window: reads
    "window.title", "window.theme", "window.scale_factor", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.current_monitor", "window.primary_monitor",
    "window.available_monitors", "window.monitor_from_point", "window.cursor_position", "window.activity_name",
    "window.scene_identifier", "window.is_always_on_top", "window.is_closable", "window.is_decorated",
    "window.is_enabled", "window.is_focused", "window.is_fullscreen", "window.is_maximizable",
    "window.is_maximized", "window.is_minimizable", "window.is_minimized", "window.is_resizable",
    "window.is_visible", "window.get_all_windows",
    // window: acts
    "window.minimize", "window.toggle_maximize", "window.internal_toggle_maximize", "window.start_dragging",
    "window.close", "window.destroy",
    // file dialogs
    "dialog.open", "dialog.save",
    // updater
    "updater.check", "updater.download", "updater.install", "updater.download_and_install",
    // process
    "process.restart",
};
// Ties the table to its expected length: adding or dropping an entry stops the build until this
// number is changed with it, so a grant cannot slip in or out unnoticed.
static_assert(std::size(kGranted) == 104);

}  // namespace

std::span<const std::string_view> granted_operations() { return kGranted; }

bool is_own_origin(std::string_view uri) {
    if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
    return uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/' || uri[kAppOrigin.size()] == '?' ||
           uri[kAppOrigin.size()] == '#';
}

// The three arguments must describe the same call: the window it came from, the address of its
// page and the full "facility.operation" name. Names are compared whole, so "window" or
// "window.min" matches nothing.
std::string check_shell_operation(std::string_view window_label, std::string_view page_uri,
                                  std::string_view operation) {
    const bool listed = std::find(std::begin(kGranted), std::end(kGranted), operation) != std::end(kGranted);
    if (!listed) return std::string(operation) + " not allowed: it is not granted to any window";
    if (window_label != kMainWindow)
        return std::string(operation) + " not allowed for window " + std::string(window_label);
    if (!is_own_origin(page_uri)) return std::string(operation) + " not allowed from " + std::string(page_uri);
    // The empty string means allowed, so callers test for emptiness and can pass any other result
    // on as the error.
    return {};
}

}  // namespace lorvek::shell
