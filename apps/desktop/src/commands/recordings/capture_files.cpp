#include "commands/recordings/capture_files.hpp"

#include <thread>

#include "core/log.hpp"
#include "commands/recordings/live_recording.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

namespace {

// Compared as canonical paths: a root named through a link is the same folder.
fs::path canonical_or_normal(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

}  // namespace

// A finish holds the folder only while it checks and renames one file: a start waits that long.
constexpr auto kClaimWait = std::chrono::seconds(5);
constexpr auto kClaimStep = std::chrono::milliseconds(10);

void CaptureFiles::set_recording_folder(std::optional<fs::path> folder) {
    folder_lock_.reset();
    if (folder) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(*folder, ec);
        folder = canonical_or_normal(ec ? *folder : absolute);
        if (auto opened = core::io::open(*folder, {.access = core::io::Access::directory})) {
            const auto until = std::chrono::steady_clock::now() + kClaimWait;
            for (;;) {
                auto locked = core::io::lock(opened->get(), core::io::Lock::exclusive, false);
                if (locked && *locked) {
                    folder_lock_ = std::move(*opened);
                    break;
                }
                if (!locked || std::chrono::steady_clock::now() >= until) {
                    // This App's own finishes still keep out of it by its name.
                    core::log::target(kRecordTarget)
                        ->warn("The recording folder {} is held by another recording; only this program keeps out of it",
                               folder->string());
                    break;
                }
                std::this_thread::sleep_for(kClaimStep);
            }
        }
    }
    recording_folder_ = std::move(folder);
}

bool CaptureFiles::recorded_into(const fs::path& folder, core::UniqueFd* held) const {
    const fs::path canonical = canonical_or_normal(folder);
    if (recording_folder_ && *recording_folder_ == canonical) return true;
    auto opened = core::io::open(canonical, {.access = core::io::Access::directory});
    if (!opened) return false;  // gone: nothing records into it
    // A recorder holds it exclusively; finishes share it.
    auto free = core::io::lock(opened->get(), core::io::Lock::shared, false);
    if (free && !*free) return true;
    if (held && free) *held = std::move(*opened);
    return false;
}

LiveRecording::LiveRecording() : files_(std::make_shared<CaptureFiles>()) {}

CaptureFiles::Token::Token(CaptureFiles& files) : files_(files) {
    std::lock_guard lock(files_.background_mutex_);
    ++files_.running_;
}

CaptureFiles::Token::~Token() {
    {
        std::lock_guard lock(files_.background_mutex_);
        --files_.running_;
    }
    files_.idle_.notify_all();
}

bool CaptureFiles::wait_for_background(std::chrono::milliseconds limit) {
    std::unique_lock lock(background_mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace lorvek::commands::record
