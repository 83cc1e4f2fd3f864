// lorvek_desktop: the standard start of the process, then the application's whole life in run().
#include "app/run.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/gtk_host.hpp"

int main(int argc, char** argv) {
    lorvek::shell::GtkHost host(lorvek::shell::parse_shell_options(argc, argv));
    lorvek::app::run(host, lorvek::ipc::command_table());
}
