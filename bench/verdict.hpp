// The closing verdict of a bench: one line per goal, "bench: <goal>: figure …, baseline …, ratio …,
// goal …, met|missed", or "bench: <goal>: failed: <why>" when the run that would give the figure did
// not work (no figure is printed then). scripts/bench gathers these lines. The exit status is 0 when
// every goal was met, 1 when one was missed, 2 when a run failed.
// With LORVEK_BENCH_SHORT set (scripts/test runs every bench once so), a bench runs tiny sizes: its
// lines end in "short, not judged" instead of met or missed, and only a failed run fails it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lorvek::bench {

inline bool short_mode() {
    const char* v = std::getenv("LORVEK_BENCH_SHORT");
    return v && *v && std::string(v) != "0";
}

class Verdict {
public:
    // `figure` and `baseline` are in `unit`; the ratio is figure / baseline.
    void goal(const std::string& name, double figure, double baseline, const char* unit, const std::string& goal_text,
              bool met) {
        const double ratio = baseline != 0 ? figure / baseline : 0;
        const bool judged = !short_mode();
        std::printf("bench: %s: figure %.3f %s, baseline %.3f %s, ratio %.2f, goal %s, %s\n", name.c_str(), figure, unit,
                    baseline, unit, ratio, goal_text.c_str(), !judged ? "short, not judged" : met ? "met" : "missed");
        std::fflush(stdout);
        if (judged && !met && status_ < 1) status_ = 1;
    }
    void failed(const std::string& name, const std::string& why) {
        std::printf("bench: %s: failed: %s\n", name.c_str(), why.c_str());
        std::fflush(stdout);
        status_ = 2;
    }
    int exit_status() const { return status_; }

private:
    int status_ = 0;
};

}  // namespace lorvek::bench
