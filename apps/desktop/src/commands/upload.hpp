// Sending a file from disk to an http(s) address: a multipart/form-data POST (or PUT) with one file
// field, or the raw bytes as the body. The file is read as the bytes leave, so an upload of many
// gigabytes costs a few buffers of memory. Progress goes to the page as events; the page can cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "commands/record/state.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands {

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
};

struct UploadReply {
    long status = 0;
    std::string status_text;
    std::string text;
};
void to_json(core::json::Value& j, const UploadReply& r);

// The address when it is an absolute http(s) URL without credentials; else why not.
std::expected<void, std::string> check_upload_url(std::string_view url);
// The page's headers as "Name: value" pairs; refuses a name that is not a plain token, a value with
// a control character (CR, LF, NUL …) and the headers that frame the body, which libcurl sets.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> upload_headers(
    const std::optional<core::json::Value>& headers, bool multipart);
// The address as logged: scheme, host, port and path (a query may carry a signature).
std::string loggable_url(std::string_view url);

using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// The blocking work: checks everything, then sends. Resolves with the reply whenever one came
// (whatever its status); an error means no reply: refused arguments, an unreachable host, a TLS
// failure, a file that could not be read to its end, or a cancel.
std::expected<UploadReply, std::string> run_upload(record::RecorderState& state, const UploadRequest& request,
                                                   const UploadProgress& progress, const std::atomic<bool>& cancelled);

// The commands.
core::runtime::Task<std::expected<UploadReply, std::string>> upload_file(
    app::App& app, std::string upload_id, std::string file_path, std::string url, std::string method,
    std::string body, std::optional<core::json::Value> headers, std::optional<std::string> field_name,
    std::optional<std::string> file_name, std::optional<std::string> content_type);
// True when that upload was running (it then ends with kUploadCancelled).
bool cancel_upload(app::App& app, std::string upload_id);

}  // namespace lorvek::commands
