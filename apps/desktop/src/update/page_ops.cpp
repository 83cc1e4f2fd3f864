// The page's updater facility: check, download (with progress events) and install.
#include "update/page_ops.hpp"

#include "core/log.hpp"
#include "update/trust.hpp"
#include "update/updater.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace lorvek::update {
namespace {

using json = core::json::Value;
namespace fs = std::filesystem;

// An offer that check has made, kept under its handle. Download fills `staged` and install empties
// it again, so one finished download serves one install.
struct Pending {
    Release release;
    std::optional<fs::path> staged;  // verified download, waiting for install
};

// Shared by the calling thread and the workers: `pending`, `next_rid` and `busy` are read and
// written with `mutex` held. Entries are not erased, so a later check adds a handle and older ones
// keep working.
struct UpdaterState {
    std::mutex mutex;
    std::map<std::int64_t, Pending> pending;
    std::int64_t next_rid = 1;
    bool busy = false;  // one download or install at a time
};

// A function-local static, so a worker's reference to it does not dangle when the call that
// started the worker returns.
UpdaterState& updater_state() {
    static UpdaterState s;
    return s;
}

FetchOptions fetch_options() {
    FetchOptions o;
    o.extra_ca_file = updater_test_feed().ca_file;
    return o;
}

// A test feed's address wins when it is not empty. With both empty the result is empty, which
// check refuses before it starts a worker.
std::string endpoint(const app::UpdaterSettings& settings) {
    std::string e = updater_test_feed().endpoint;
    return e.empty() ? settings.endpoint : e;
}

std::string pubkey(const app::UpdaterSettings& settings) {
    std::string k = updater_test_feed().pubkey;
    return k.empty() ? settings.pubkey : k;
}

// A missing or non-integer "rid", such as the text "3", gives -1. Handles count up from 1, so -1
// matches no entry and the caller's ordinary lookup refuses it.
std::int64_t rid_arg(const json& args) {
    const auto it = args.find("rid");
    if (it == args.end() || !it->is_number_integer()) return -1;
    return it->get<std::int64_t>();
}

// What `work` returns becomes the answer, and a std::exception it throws becomes the rejection
// text. The thread is detached and can outlive the call, so `work` must own what it uses; the
// shared updater state is the exception.
void run_async(const PageReply& reply, std::function<json()> work) {
    std::thread([reply, work = std::move(work)] {
        try {
            reply.resolve_json(work().dump());
        } catch (const std::exception& e) {
            reply.reject(e.what());
        }
    }).detach();
}

// `seq` counts from 0 through one download's Started, Progress and Finished events, so their order
// can be told from the payload alone.
void emit_progress(const PageCall& call, const std::string& channel, std::uint64_t seq, json payload) {
    payload["seq"] = seq;
    call.send_event(channel, payload.dump());
}

// The staging file: beside the target so the final rename stays in one file system.
fs::path staging_path(const PageCall& call, const fs::path& target) {
    // Six random bytes make twelve hex digits: "/opt/A.AppImage" gives "/opt/.A.AppImage.update-"
    // and those digits. A repeated download thus gets its own name and does not write over the
    // file staged earlier.
    return target.parent_path() / ("." + target.filename().string() + ".update-" + call.random_hex(6));
}

}  // namespace

// Arguments and state are checked on the calling thread, where a refusal is answered at once;
// fetching and replacing go to run_async. The handle ties the steps together: check stores a
// release, download stages its file, install takes that file.
void handle_page_operation(const std::string& name, const json& args, const PageCall& call) {
    UpdaterState& st = updater_state();
    const PageReply& reply = call.reply;
    const std::string version = call.version;
    if (name == "check") {
        const std::string url = endpoint(call.settings);
        const std::string kind(app::install_kind_text(app::current_install_kind()));
        if (url.empty()) return reply.reject("This build has no update address");
        const std::string key = pubkey(call.settings);
        return run_async(reply, [&st, url, kind, version, key]() -> json {
            auto release = parse_manifest(fetch_text(url, fetch_options()), version, kind);
            // Nothing newer is a normal answer, null, and uses up no handle.
            if (!release) return nullptr;
            // A release is offered only as the version its signature names (checked again before download).
            if (!key.empty()) verify_release_binding(*release, key);
            // Locked after the fetch and the signature check, so a slow server does not hold up
            // other calls.
            std::lock_guard lock(st.mutex);
            const std::int64_t rid = st.next_rid++;
            json out = {{"rid", rid}, {"currentVersion", version}, {"version", release->version},
                        {"date", release->date ? json(*release->date) : json(nullptr)},
                        {"body", release->notes ? json(*release->notes) : json(nullptr)},
                        {"rawJson", release->raw_manifest}};
            // Moved last, because `out` above still copies the release's fields.
            st.pending[rid] = {std::move(*release), std::nullopt};
            return out;
        });
    }
    if (name == "download") {
        const std::int64_t rid = rid_arg(args);
        const auto ch = args.find("channel");
        // The page names its own event; keep it to a plain name so it cannot reach another listener.
        std::string channel = ch != args.end() && ch->is_string() ? ch->get<std::string>() : "";
        if (channel.rfind("updater://progress/", 0) != 0 || channel.size() > 64 ||
            channel.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789:/-", 0) != std::string::npos)
            return reply.reject("The download needs a progress channel updater://progress/<id>");
        Release release;
        const app::InstallKind kind = app::current_install_kind();
        const auto target = app::appimage_file();
        {
            std::lock_guard lock(st.mutex);
            const auto it = st.pending.find(rid);
            if (it == st.pending.end()) return reply.reject("There is no update with that handle");
            // Only an AppImage replaces itself: the others say how they are updated, and nothing is fetched.
            if (kind != app::InstallKind::appimage || !target)
                return reply.resolve_json(json({{"installed", false}, {"message", manual_update_text(kind)}}).dump());
            if (st.busy) return reply.reject("An update is already being downloaded");
            // Set under the same lock as the test above, so two calls cannot both find it false.
            st.busy = true;
            release = it->second.release;
        }
        const std::string key = pubkey(call.settings);
        return run_async(reply, [&st, call, rid, channel, release, target, key]() -> json {
            // Clears `busy` on success and on an exception alike, before run_async answers, so the
            // page can start another download as soon as it has the reply. It must stay declared
            // before the `lock` further down: that one is then released first, and this destructor
            // can take the same mutex.
            struct Done {
                UpdaterState& st;
                ~Done() {
                    std::lock_guard lock(st.mutex);
                    st.busy = false;
                }
            } done{st};
            const fs::path staged = staging_path(call, *target);
            auto seq = std::make_shared<std::atomic<std::uint64_t>>(0);
            download_verified(
                release, staged, fetch_options(), key,
                [&](std::int64_t len) {
                    emit_progress(call, channel, (*seq)++,
                                  {{"event", "Started"},
                                   {"data", {{"contentLength", len > 0 ? json(len) : json(nullptr)}}}});
                },
                [&](std::size_t n) {
                    emit_progress(call, channel, (*seq)++, {{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
                });
            emit_progress(call, channel, (*seq)++, {{"event", "Finished"}, {"data", nullptr}});
            // Reached after a verified download; a failed one has thrown by now and leaves an
            // earlier staged file in place.
            std::lock_guard lock(st.mutex);
            auto& p = st.pending[rid];
            // The same handle was downloaded before: its old file goes, and a failure to remove it
            // does not fail the new download.
            if (p.staged) {
                std::error_code ec;
                fs::remove(*p.staged, ec);
            }
            p.staged = staged;
            return nullptr;
        });
    }
    if (name == "install") {
        const std::int64_t rid = rid_arg(args);
        const app::InstallKind kind = app::current_install_kind();
        std::optional<fs::path> staged;
        {
            std::lock_guard lock(st.mutex);
            const auto it = st.pending.find(rid);
            if (it == st.pending.end() || !it->second.staged)
                return reply.reject("The update has not been downloaded yet");
            staged = it->second.staged;
            // Taken out under the lock, so a second install of this handle finds nothing staged.
            // After a failed install the page has to download again.
            it->second.staged.reset();
        }
        const auto target = app::appimage_file();
        if (kind != app::InstallKind::appimage || !target) {
            std::error_code ec;
            // The entry no longer names this file, so it is deleted here or it would stay behind.
            fs::remove(*staged, ec);
            return reply.resolve_json(json({{"installed", false}, {"message", manual_update_text(kind)}}).dump());
        }
        return run_async(reply, [staged, target]() -> json {
            replace_file(*staged, *target);
            core::log::target("lorvek_lib::updater")->info("Installed the update over {}", target->string());
            return {{"installed", true}, {"message", nullptr}};
        });
    }
    reply.reject("updater." + name + " is not available in this shell");
}

}  // namespace lorvek::update
