// lorvek_command_table FILE: writes what the program's command table holds (ipc::describe_table) to
// FILE as JSON. The build runs it after every change to the table, so the page's test harness reads the
// table the program has instead of its source.
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "startup/table.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    auto text = lorvek::core::json::write_compact(lorvek::ipc::describe_table(lorvek::startup::command_table()));
    if (!text) {
        std::fprintf(stderr, "the command table cannot be written as JSON: %s\n", text.error().c_str());
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << *text << '\n';
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
