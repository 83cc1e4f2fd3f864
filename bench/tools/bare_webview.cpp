// The start-up bench's reference window: GTK 3 and WebKitGTK alone, with nothing of the program in
// it. One window of the program's size holding one web view, which loads the built web interface
// (the folder given as the first argument that is not a flag) from disk at the program's own
// address: a custom scheme registered secure and CORS-enabled, answering every path with the file
// it names, or index.html for a path that names none, as the program's page routes itself by path.
// There is no bridge, no back end and no start-up work besides the web context, so the page's
// calls to the program are refused and it paints whatever it paints without them.
//
// Given --automation it lets WebKitWebDriver drive it, handing over its one view, so the bench
// times it exactly as it times the program. Web data lives under $XDG_DATA_HOME/bare-webview and
// $XDG_CACHE_HOME/bare-webview, so a fresh home gives a cold start.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string root;  // the built web interface
WebKitWebView* view = nullptr;

const char* mime_of(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},        {".webp", "image/webp"},
        {".ico", "image/x-icon"},      {".woff2", "font/woff2"},      {".woff", "font/woff"},
        {".ttf", "font/ttf"},          {".wasm", "application/wasm"}, {".txt", "text/plain"},
    };
    for (const auto& [ext, type] : kTypes)
        if (path.size() >= std::strlen(ext) && path.compare(path.size() - std::strlen(ext), std::string::npos, ext) == 0)
            return type;
    return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    const char* p = webkit_uri_scheme_request_get_path(request);
    std::string path = p && *p ? p : "/";
    if (path.find("..") != std::string::npos) path = "/";
    std::string file = root + path;
    if (path == "/" || !g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) file = root + "/index.html";
    gchar* data = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file.c_str(), &data, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(file));
    g_object_unref(stream);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "bare-webview");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) automation = true;
        else if (argv[i][0] != '-' && root.empty()) root = argv[i];
    }
    if (root.empty() || !g_file_test((root + "/index.html").c_str(), G_FILE_TEST_IS_REGULAR)) {
        std::fprintf(stderr, "usage: bare_webview [--automation] WEB_BUILD_FOLDER (holding index.html)\n");
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "bare_webview: no display\n");
        return 1;
    }
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), "bare-webview", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "bare-webview", nullptr);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, "lorvek", on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "lorvek");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lorvek");
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "lorvek://app/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
