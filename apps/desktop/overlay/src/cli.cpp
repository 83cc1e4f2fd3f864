/*
 * Folds the argument list into a RunArgs, returning early at a version flag or the first bad
 * argument.
 */
#include "cli.hpp"

namespace lorvek::overlay {

Args parse_args(const std::vector<std::string>& argv) {
    RunArgs run;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--version" || a == "-V") return VersionArgs{};
        if (a == "--probe") {
            run.probe = true;
        } else if (a == "--fonts") {
            if (i + 1 >= argv.size()) return ArgError{"--fonts needs a directory"};
            // Takes the next argument whatever it looks like, so `--fonts --probe` names a
            // directory `--probe`.
            run.fonts = argv[++i];
        } else if (a.starts_with("--fonts=") && a.size() > 8) {
            run.fonts = a.substr(8);
        } else {
            return ArgError{"unknown argument " + a};
        }
    }
    return run;
}

}  // namespace lorvek::overlay
