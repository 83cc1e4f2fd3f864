// The native window on GTK 3 + WebKitGTK 4.1: window "main", the schemes, the command bridge, the
// shell's own operations (window, dialogs, events, process restart), the event loop and its exit.
#pragma once

#include "app/shell_host.hpp"

#include <string>
#include <vector>

namespace lorvek::shell {

struct ShellOptions {
    bool automation = false;         // --automation: WebKitWebDriver may drive the window
    std::vector<std::string> argv;   // kept for a restart
};

ShellOptions parse_shell_options(int argc, char** argv);

class GtkHost final : public app::ShellHost {
public:
    explicit GtkHost(ShellOptions options);
    app::AssetTable embedded_assets() const override;
    [[noreturn]] void run(const app::AppContext& ctx, app::ShellCallbacks callbacks) override;
    void evaluate_script(const std::string& label, const std::string& script) override;
    void post_to_main(std::function<void()> fn) override;
    void watch_fd(int fd, std::function<void()> on_readable) override;
    void emit_to_all(const std::string& event, const std::string& payload_json) override;
    bool hide_window(const std::string& label) override;
    bool show_window(const std::string& label) override;
    bool focus_window(const std::string& label) override;
    std::string portal_handle(const std::string& label) override;

private:
    ShellOptions options_;
};

}  // namespace lorvek::shell
