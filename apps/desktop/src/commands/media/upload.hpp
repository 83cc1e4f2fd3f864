// Sending a file from disk to an http(s) address: a multipart/form-data POST (or PUT) with one file
// field, or the raw bytes as the body. The file is read as the bytes leave, so an upload of many
// gigabytes costs a few buffers of memory. Progress goes to the page as events; the page can cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/path_grants.hpp"
#include "ipc/app.hpp"
#include "commands/recordings/live_recording.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::media {

inline constexpr std::string_view kUploadTarget = "lorvek_lib::commands::upload";
// {uploadId, sent, total}: at most every kUploadProgressEvery, and once when every byte has gone.
inline constexpr std::string_view kUploadProgressEvent = "upload-progress";
inline constexpr std::chrono::milliseconds kUploadProgressEvery{100};
// The reply's body is kept up to this size; the rest is read and dropped.
inline constexpr std::size_t kUploadReplyLimit = 64 * 1024;
// Uploads at once: each holds a thread of the blocking pool for as long as it runs.
inline constexpr std::size_t kMaxUploads = 2;
inline constexpr std::string_view kUploadCancelled = "Upload cancelled";

struct UploadRequest {
    std::string upload_id;
    std::string file_path;
    std::string url;
    std::string method;  // "POST" or "PUT"
    std::string body;    // "multipart" or "raw"
    std::optional<core::json::Value> headers;  // {name: value}
    std::optional<std::string> field_name;     // multipart: the file field's name ("file")
    std::optional<std::string> file_name;      // multipart: the file name sent (the file's own)
    std::optional<std::string> content_type;   // the file's media type
    // A part of the file instead of all of it: `range_len` bytes from `range_offset`, cut at the
    // file's length when the transfer starts (a growing capture). Raw bodies only.
    std::optional<std::uint64_t> range_offset;
    std::uint64_t range_len = 0;
    // When set, the file's own folder must hold a sidecar naming this video as its stream.
    std::optional<std::string> stream_video_id;
    // No byte moving either way (the body, then the reply) for this long ends the transfer.
    long stall_seconds = 60;
};

struct UploadReply {
    long status = 0;
    std::string status_text;
    std::string text;
};
void to_json(core::json::Value& j, const UploadReply& r);

// One part of a live stream: the reply (status 0 and nothing sent when the file holds no byte at
// the offset) and how many file bytes the part carried.
struct StreamPartReply {
    UploadReply reply;
    std::uint64_t bytes = 0;
};
void to_json(core::json::Value& j, const StreamPartReply& r);
// Parts at once: a finishing stream, the new run's stream and a resumed one.
inline constexpr std::size_t kMaxStreamParts = 3;
// A part is at most this long (the page sends 2 to 8 MiB).
inline constexpr std::uint64_t kMaxStreamPart = 64ull * 1024 * 1024;
// A service that took a part but does not answer is given up on after this long, so the stream
// can try again (the service says how much it holds).
inline constexpr long kStreamPartStallSeconds = 30;

// The address when it is an absolute http(s) URL without credentials, written plainly, plain http
// only to this computer; else why not.
std::expected<void, std::string> check_upload_url(std::string_view url);
// The page's headers as "Name: value" pairs; refuses a name that is not a plain token, a value with
// a control character (CR, LF, NUL …) and the headers that frame the body, which libcurl sets.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> upload_headers(
    const std::optional<core::json::Value>& headers, bool multipart);
// The address as logged: scheme, host, port and path (a query may carry a signature).
std::string loggable_url(std::string_view url);

// The uploads and stream parts running in one App, by id, each with its cancel flag: the App's own
// record, so an id and the limits above belong to that App alone.
struct RunningUploads {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> uploads;
    std::size_t parts = 0;  // of those, live-stream parts
};

using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// The blocking work: checks everything, then sends. Resolves with the reply whenever one came
// (whatever its status); an error means no reply: refused arguments, an unreachable host, a TLS
// failure, a file that could not be read to its end, or a cancel.
std::expected<UploadReply, std::string> run_upload(record::LiveRecording& state, const app::PathGrants& grants,
                                                   const UploadRequest& request, const UploadProgress& progress, const std::atomic<bool>& cancelled,
                                                   std::uint64_t* body_bytes = nullptr);

// The commands.
core::runtime::Task<std::expected<UploadReply, std::string>> upload_file(
    ipc::App& app, std::string upload_id, std::string file_path, std::string url, std::string method,
    std::string body, std::optional<core::json::Value> headers, std::optional<std::string> field_name,
    std::optional<std::string> file_name, std::optional<std::string> content_type);
// Sends `len` bytes of the file from `offset` as the raw body of a POST to `url` (the capture as it
// is now: a range past its end sends nothing). With `videoId` the file must still be the recording
// streamed into that video, as for read_stream_range; without, the path rule of every file command.
// Progress goes out as upload-progress events under `uploadId`, which cancel_upload also takes.
core::runtime::Task<std::expected<StreamPartReply, std::string>> send_stream_part(
    ipc::App& app, std::string upload_id, std::string file_path, std::optional<std::string> video_id,
    std::uint64_t offset, std::uint32_t len, std::string url, std::optional<core::json::Value> headers);
// True when that upload was running (it then ends with kUploadCancelled).
bool cancel_upload(ipc::App& app, std::string upload_id);

}  // namespace lorvek::commands::media
