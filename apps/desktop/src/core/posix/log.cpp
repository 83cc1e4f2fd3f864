#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/threads.hpp"
#include "core/time_text.hpp"

namespace lorvek::core::log {
namespace {

namespace fs = std::filesystem;

// Like spdlog's rotating sink, but a full file is renamed with a time stamp instead of being
// shifted along a fixed number of backups, so nothing is ever deleted.
class KeepAllFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    KeepAllFileSink(fs::path dir, std::size_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {
        file_.open(path().string(), false);
        size_ = file_.size();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
        file_.write(line);
        size_ += line.size();
    }
    void flush_() override { file_.flush(); }

private:
    fs::path path() const { return dir_ / std::string(kFileName); }

    void rotate() {
        file_.close();
        const auto stamp = time_text::local_strftime(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S");
        fs::path target;
        for (int n = 0;; ++n) {
            target = dir_ / (n == 0 ? fmt::format("lorvek_{}.log", stamp) : fmt::format("lorvek_{}_{}.log", stamp, n));
            std::error_code ec;
            if (!fs::exists(target, ec)) break;
        }
        std::error_code ec;
        fs::rename(path(), target, ec);
        // When the rename fails we keep appending to the old file rather than truncating it.
        file_.open(path().string(), false);
        size_ = file_.size();
        if (ec) size_ = 0;
    }

    fs::path dir_;
    std::size_t max_bytes_;
    // Close-on-exec from the moment it is opened: no child process inherits the log. Private to
    // the user, like the timeline log: it names recording paths, ffmpeg's arguments and feed ports
    // (an older file made readable to all is narrowed too).
    static spdlog::file_event_handlers cloexec_handlers() {
        spdlog::file_event_handlers h;
        h.after_open = [](const spdlog::filename_t&, std::FILE* f) {
            if (!f) return;
            ::fcntl(::fileno(f), F_SETFD, FD_CLOEXEC);
            ::fchmod(::fileno(f), 0600);
        };
        return h;
    }
    spdlog::details::file_helper file_{cloexec_handlers()};
    std::size_t size_ = 0;
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> file;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

    Registry() { outputs->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>()); }
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives static destructors that still log
    return *r;
}

}  // namespace

namespace {

// Lines below a warning are written out within a second, not only when a warning comes or the buffer
// fills: the log of a program that crashed or was killed then still tells what it did last.
void flush_every_second() {
    static std::once_flag started;
    std::call_once(started, [] {
        try {
            std::thread([] {
                core::name_this_thread("lorvek-logflush");
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    registry().outputs->flush();
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: lines are still written at every warning and when the buffer fills.
        }
    });
}

}  // namespace

bool init_file(const fs::path& dir, std::size_t max_file_bytes) {
    flush_every_second();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    try {
        fs::create_directories(dir);
        // The folder too, so no other account sees a file in the moment before it is narrowed.
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
        auto sink = std::make_shared<KeepAllFileSink>(dir, max_file_bytes);
        if (r.file) r.outputs->remove_sink(r.file);
        r.file = sink;
        r.outputs->add_sink(sink);
        return true;
    } catch (const std::exception& e) {
        fmt::print("The log file in {} cannot be opened: {}\n", dir.string(), e.what());
        return false;
    }
}

std::shared_ptr<spdlog::logger> target(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.loggers.try_emplace(std::string(name));
    if (inserted) {
        it->second = std::make_shared<spdlog::logger>(std::string(name), r.outputs);
        it->second->set_level(spdlog::level::info);
        it->second->flush_on(spdlog::level::warn);
    }
    return it->second;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().outputs->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().outputs->remove_sink(sink); }

void flush() { registry().outputs->flush(); }

}  // namespace lorvek::core::log
