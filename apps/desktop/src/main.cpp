// lorvek_desktop: the standard start of the process, then the application's whole life in run().
// With `--action NAME` it only hands that action to the running program and ends.
#include "startup/action_command.hpp"
#include "startup/run.hpp"
#include "startup/table.hpp"
#include "shell/gtk_host.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (auto outcome = lorvek::startup::run_action_command(args)) {
        if (!outcome->error.empty()) std::fprintf(stderr, "lorvek_desktop: %s\n", outcome->error.c_str());
        return outcome->status;
    }
    lorvek::shell::GtkHost host(lorvek::shell::parse_shell_options(argc, argv));
    lorvek::startup::run(host, lorvek::startup::command_table());
}
