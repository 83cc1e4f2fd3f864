// lorvek-overlay: draws the HUD that the desktop program feeds it, one JSON frame per input line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "src/cli.hpp"
#include "src/diag.hpp"
#include "src/frame.hpp"
#include "wayland/layer_overlay.hpp"
#include "x11/run.hpp"

using namespace lorvek::overlay;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(sanitize_utf8(argv[i]));
    Args parsed = parse_args(args);
    if (const auto* e = std::get_if<ArgError>(&parsed)) {
        std::string text = std::string(kDiagLead) + e->text + "\n" + kUsageLine + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 2;
    }
    if (std::holds_alternative<VersionArgs>(parsed)) {
        std::printf("%s\n", kVersionLine);
        return 0;
    }
    const RunArgs& run = std::get<RunArgs>(parsed);
    // On Wayland a layer surface where the compositor offers one; else the X11 window (under XWayland).
    std::optional<int> layered;
    if (const char* wl = std::getenv("WAYLAND_DISPLAY"); wl != nullptr && wl[0] != '\0')
        layered = run.probe ? run_layer_probe(run.fonts) : run_layer_overlay(run.fonts);
    int status = layered ? *layered : run.probe ? run_probe(run.fonts) : run_overlay(run.fonts);
    std::fflush(stdout);
    std::fflush(stderr);
    // The input reader is detached and may still be blocked on its read.
    std::_Exit(status);
}
