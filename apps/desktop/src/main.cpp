// lorvek_desktop: the standard start of the process, then the application's whole life in run().
#include "startup/run.hpp"
#include "startup/table.hpp"
#include "shell/gtk_host.hpp"

int main(int argc, char** argv) {
    lorvek::shell::GtkHost host(lorvek::shell::parse_shell_options(argc, argv));
    lorvek::startup::run(host, lorvek::startup::command_table());
}
