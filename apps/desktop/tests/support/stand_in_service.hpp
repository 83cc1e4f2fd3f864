// A loopback stand-in for the service (a script of tests/e2e/support run by node) on a fixed port,
// keeping its files in a folder of the test's, for as long as this lives. Such a script writes `ready`
// in its folder once it listens, or `failed` with the reason once it gives up: another run's stand-in
// can hold the port for minutes, and the script keeps trying meanwhile.
#pragma once

#include "support/sessions.hpp"
#include "support/waits.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace lorvek::testing {

class StandInService {
public:
    StandInService(const std::string& script, int port, const std::filesystem::path& dir)
        : port_(port), dir_(made(dir)), process_({"node", script, std::to_string(port), dir.string()}) {}

    // Waits until the stand-in listens or gives up, past the longest a script keeps trying. Empty once
    // it listens, else what went wrong.
    std::string wait_listening() const {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        if (!wait_for([&] { return fs::exists(dir_ / "ready") || fs::exists(dir_ / "failed"); }, 330s))
            return "the stand-in service neither listened nor gave up on port " + std::to_string(port_);
        if (fs::exists(dir_ / "ready")) return "";
        return "the stand-in service could not listen: " + read_file_or_empty((dir_ / "failed").string());
    }

    void stop() { process_.stop(); }

private:
    // A word left by an earlier start in the same folder would be taken for this one's.
    static std::filesystem::path made(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        std::filesystem::remove(dir / "ready");
        std::filesystem::remove(dir / "failed");
        return dir;
    }
    int port_;
    std::filesystem::path dir_;
    BackgroundProcess process_;
};

}  // namespace lorvek::testing
