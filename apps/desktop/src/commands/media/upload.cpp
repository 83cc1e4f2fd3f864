/*
 * Sends a local file over HTTP, whole or as one byte range, and hands the service's reply back to
 * the page. The two coroutines register an id in the shared running set, then run the blocking
 * transfer as a page job. That transfer first checks the method, address, headers and file, then
 * lets libcurl pull the body and push progress and the reply through callbacks. Cancelling only
 * raises the flag stored under the id, which those callbacks poll. An id has to be entered before
 * its job starts and is given up when the coroutine ends.
 */
#include "commands/media/upload.hpp"

#include "core/errno_text.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/curl_easy.hpp"
#include "app/web_address.hpp"
#include "commands/recordings/file_access.hpp"
#include "commands/recordings/library.hpp"
#include "commands/recordings/streams.hpp"
#include "core/ascii.hpp"
#include "core/file_io.hpp"
#include "core/page_jobs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "ipc/events.hpp"

namespace lorvek::commands::media {

using core::json::Value;

void to_json(Value& j, const UploadReply& r) {
    j = Value::object();
    j["status"] = r.status;
    j["statusText"] = r.status_text;
    j["text"] = r.text;
}

// The shared fields go in first because the other overload replaces j with a fresh object; a
// "bytes" set before that call would be lost.
void to_json(Value& j, const StreamPartReply& r) {
    to_json(j, r.reply);
    j["bytes"] = r.bytes;
}

namespace {

// The count limits the whole set, the other two limit a single name or value in bytes. Together
// they cap header values at 64 × 8 KiB = 512 KiB per upload.
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxHeaderName = 256;
constexpr std::size_t kMaxHeaderValue = 8 * 1024;

// The URL read once by libcurl itself, so what is checked is what is sent. Plain http reaches only
// this computer, as the page's own content policy allows.
std::expected<app::WebAddress, std::string> parse_url(std::string_view url) {
    // The callback answers with an error text to refuse a scheme and with nullopt to accept it.
    // The loopback rule comes after it, since it needs the parsed host.
    auto address = app::WebAddress::parse(url, "The upload address", [](const std::string& scheme) -> std::optional<std::string> {
        if (scheme == "http" || scheme == "https") return std::nullopt;
        return fmt::format("Uploads go over http or https only, not {}", scheme);
    });
    if (!address) return address;
    if (address->scheme() == "http" && !address->loopback())
        return std::unexpected(fmt::format("Plain http goes to this computer only; {} takes https", address->host()));
    return address;
}

// The characters HTTP permits in a token such as a header name. Spaces, colons, quotes and bytes
// from 0x80 up are outside the set.
bool is_tchar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s, std::size_t limit) {
    return !s.empty() && s.size() <= limit && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

// Visible ASCII, spaces and tabs only: nothing that could end the header line or start another.
bool is_plain_value(std::string_view s, std::size_t limit) {
    // CR (0x0d) and LF (0x0a) fall below 0x20 and DEL is 0x7f, so all three are refused. An empty
    // value passes, and run_upload has a special form for sending it.
    return s.size() <= limit && std::all_of(s.begin(), s.end(), [](char ch) {
               const auto c = static_cast<unsigned char>(ch);
               return c == '\t' || (c >= 0x20 && c < 0x7f);
           });
}

// Headers that frame the transfer: libcurl writes them from the body it sends.
bool is_framing_header(const std::string& name, bool multipart) {
    // The list is in lower case and compared exactly, so the caller has to lower the name first,
    // as upload_headers does.
    static const std::vector<std::string> framing = {"content-length", "transfer-encoding", "host",    "connection",
                                                     "expect",         "te",                "upgrade", "keep-alive",
                                                     "trailer"};
    if (std::find(framing.begin(), framing.end(), name) != framing.end()) return true;
    if (name.rfind("proxy-", 0) == 0) return true;
    return multipart && name == "content-type";  // the boundary is libcurl's
}

// A media type: type/subtype with optional parameters, plain characters only.
bool is_media_type(std::string_view s) {
    const auto slash = s.find('/');
    if (slash == std::string_view::npos || !is_plain_value(s, 256)) return false;
    const auto semi = s.find(';');
    // In "text/plain; charset=utf-8" the slash is at 4 and the semicolon at 10, so the subtype is
    // the 5 characters "plain". Without a semicolon the subtype runs to the end. A semicolon
    // before the slash lands in the type half, where is_token refuses it.
    return is_token(s.substr(0, slash), 127) && is_token(s.substr(slash + 1, semi == std::string_view::npos ? semi : semi - slash - 1), 127);
}

// A name as the form sends it: any UTF-8 text without control characters, quotes or backslashes.
bool is_file_name(std::string_view s) {
    // The limit counts bytes, not characters, so a name in a multi-byte script reaches it sooner.
    if (s.empty() || s.size() > 1024 || !core::unicode::is_valid_utf8(s)) return false;
    return std::none_of(s.begin(), s.end(), [](char ch) {
        // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
        // there and be taken for control characters.
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || c == '"' || c == '\\';
    });
}

// The body's source: the file read at an offset from its own descriptor, never past the length it had
// when the upload began (that is what the service was told).
struct Source {
    // Borrowed from run_upload, whose owner must stay open until the transfer has ended.
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // within the body; the file is read from base + offset
    std::uint64_t base = 0;
    const std::atomic<bool>* cancelled = nullptr;
    // libcurl reports the same abort code whatever made read_source stop, so this and ended_early
    // keep the actual cause for run_upload's error text.
    int read_errno = 0;
    bool ended_early = false;
};

// libcurl's read callback for both body kinds. It fills at most one buffer per call and advances
// the offset by what was really read, so a short read simply leads to another call. Returning 0
// marks the end of the body.
std::size_t read_source(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto* s = static_cast<Source*>(arg);
    if (s->cancelled->load()) return CURL_READFUNC_ABORT;
    // The subtraction cannot wrap: reads stop at size and seek_source refuses anything beyond it.
    // With size 1000, offset 900 and a 512-byte buffer, 100 bytes are asked for.
    const std::uint64_t want = std::min<std::uint64_t>(size * count, s->size - s->offset);
    if (want == 0) return 0;
    const auto n = core::io::read_at(s->fd, {buffer, static_cast<std::size_t>(want)}, s->base + s->offset);
    if (!n) {
        s->read_errno = n.error();
        return CURL_READFUNC_ABORT;
    }
    // End of file while bytes are still owed means the file shrank after its size was taken.
    // Returning 0 here would look like a normal end of a body whose announced length was never
    // reached.
    if (*n == 0) {
        s->ended_early = true;
        return CURL_READFUNC_ABORT;
    }
    s->offset += *n;
    return *n;
}

// Lets libcurl rewind when it has to send the body again, for instance after a reused connection
// turned out to be dead. Offsets count within the body and base stays put, so a part goes back to
// its own first byte and not to the file's.
int seek_source(void* arg, curl_off_t offset, int origin) {
    auto* s = static_cast<Source*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > s->size) return CURL_SEEKFUNC_FAIL;
    s->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// State of one transfer's reports, touched by on_progress alone once the transfer runs. The report
// and the flag are borrowed from the caller of run_upload.
struct Progress {
    const UploadProgress* report = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    std::uint64_t total = 0;
    std::uint64_t last_sent = 0;
    bool any = false;
    std::chrono::steady_clock::time_point last{};
};

// libcurl calls this regularly, also while no bytes move, so a cancel is noticed even when
// read_source is not being asked for data. Any return other than 0 aborts the transfer.
int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* p = static_cast<Progress*>(arg);
    if (p->cancelled->load()) return 1;
    // The multipart head and tail count in libcurl's figure; the page is told of file bytes.
    const std::uint64_t sent = std::min<std::uint64_t>(ulnow < 0 ? 0 : static_cast<std::uint64_t>(ulnow), p->total);
    const auto now = std::chrono::steady_clock::now();
    // The last figure skips the interval so that the page sees the upload complete. For a
    // 1000-byte file, a libcurl count of 1180 is cut to 1000 and reported at once, and later calls
    // with the same figure stay silent.
    const bool finished = sent == p->total && (!p->any || p->last_sent != sent);
    // Requiring growth also keeps the figure from running backwards when libcurl rewinds and
    // resends. An empty body has sent equal to last_sent from the start and is never reported.
    if (sent > p->last_sent && (finished || now - p->last >= kUploadProgressEvery)) {
        p->any = true;
        p->last_sent = sent;
        p->last = now;
        if (*p->report) (*p->report)(sent, p->total);
    }
    return 0;
}

struct ReplySink {
    UploadReply reply;
};

// Keeps the reply's first kUploadReplyLimit bytes and drops the rest. It still returns the full
// count, because libcurl takes a smaller one as a write error and would fail an upload the service
// had answered.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
    auto* r = static_cast<ReplySink*>(arg);
    const std::size_t n = size * count;
    const std::size_t room = kUploadReplyLimit - std::min(kUploadReplyLimit, r->reply.text.size());
    r->reply.text.append(data, std::min(room, n));
    return n;
}

// The reason phrase of the last status line ("HTTP/1.1 404 Not Found"); HTTP/2 has none.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* arg) {
    auto* r = static_cast<ReplySink*>(arg);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // One transfer can bring several status lines, such as an interim 1xx before the final one.
    // Clearing at each leaves only the last phrase.
    if (line.starts_with("HTTP/")) {
        r->reply.status_text.clear();
        const auto a = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. With
        // no second space the text stays empty.
        const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        if (b != std::string_view::npos) {
            std::string_view reason = line.substr(b + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
            if (is_plain_value(reason, 256)) r->reply.status_text = std::string(reason);
        }
    }
    return n;
}

using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

// Applies the same address rules as run_upload without touching a file or the network, and drops
// the parsed address.
std::expected<void, std::string> check_upload_url(std::string_view url) {
    auto u = parse_url(url);
    if (!u) return std::unexpected(u.error());
    return {};
}

// Turns the page's header object into name and value pairs, stopping at the first bad entry.
// Absent or null headers give an empty list. Names differing only in case are separate entries and
// are both kept.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> upload_headers(
    const std::optional<Value>& headers, bool multipart) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!headers || headers->is_null()) return out;
    if (!headers->is_object()) return std::unexpected(std::string("The upload's headers must be an object of texts"));
    if (headers->size() > kMaxHeaders)
        return std::unexpected(fmt::format("An upload takes at most {} headers", kMaxHeaders));
    for (const auto& [name, value] : headers->items()) {
        // Checked before the name is used in any message, so the later errors can quote it; this
        // one cannot.
        if (!is_token(name, kMaxHeaderName)) return std::unexpected(std::string("An upload header's name is not a plain token"));
        if (!value.is_string())
            return std::unexpected(fmt::format("The upload header {} must be a text", name));
        const auto& v = value.get_ref<const std::string&>();
        if (!is_plain_value(v, kMaxHeaderValue))
            return std::unexpected(fmt::format("The upload header {} holds a line break or control character", name));
        if (is_framing_header(core::ascii::to_lower(name), multipart))
            return std::unexpected(fmt::format("The upload header {} is set by the transfer itself", name));
        out.emplace_back(name, v);
    }
    return out;
}

// Rebuilds the address from its parsed parts and leaves out the query, where signed upload
// addresses carry their credentials. The result also appears in the error text run_upload returns.
// An address parse_url refuses becomes a fixed text.
std::string loggable_url(std::string_view url) {
    auto u = parse_url(url);
    if (!u) return "(refused address)";
    const auto path = u->target().substr(0, u->target().find('?'));
    return fmt::format("{}://{}{}{}", u->scheme(), u->host(), u->port().empty() ? "" : ":" + u->port(), path);
}

// Blocks until the transfer ends, so it belongs on a job thread. The request is checked in full
// before the file is opened, and the file before a connection is made. An HTTP error status such
// as 404 is a successful result here; the error side means no usable reply came.
std::expected<UploadReply, std::string> run_upload(record::LiveRecording& state, const app::PathGrants& grants,
                                                   const UploadRequest& request, const UploadProgress& progress, const std::atomic<bool>& cancelled,
                                                   std::uint64_t* body_bytes) {
    using std::unexpected;
    if (request.method != "POST" && request.method != "PUT")
        return unexpected(fmt::format("Uploads are sent with POST or PUT, not {}", request.method));
    if (request.body != "multipart" && request.body != "raw")
        return unexpected(fmt::format("An upload's body is multipart or raw, not {}", request.body));
    const bool multipart = request.body == "multipart";
    auto url = parse_url(request.url);
    if (!url) return unexpected(url.error());
    auto headers = upload_headers(request.headers, multipart);
    if (!headers) return unexpected(headers.error());
    const std::string field = request.field_name.value_or("file");
    // The default passes through the same check, and raw bodies are checked too, although only a
    // form sends the field name.
    if (!is_token(field, 256)) return unexpected(std::string("The upload's field name is not a plain token"));
    if (request.content_type && !is_media_type(*request.content_type))
        return unexpected(std::string("The upload's content type is not a media type"));
    if (request.file_name && !is_file_name(*request.file_name))
        return unexpected(std::string("The upload's file name holds quotes or control characters"));

    // Two separate outcomes: an error is a refusal, while an empty value without an error means
    // there is no such file.
    auto access = record::check_path_access(state, grants, request.file_path, record::Access::reading);
    if (!access) return unexpected(access.error());
    if (!*access) return unexpected(fmt::format("File does not exist: {}", request.file_path));
    auto fd = record::open_for_reading((*access)->string());
    if (!fd) return unexpected(fmt::format("Failed to open {}: {}", request.file_path, fd.error()));
    // Asked of the open descriptor, not the path, so size and kind belong to the very file that
    // will be read even if the path is replaced meanwhile.
    const auto st = core::io::info(fd->get());
    if (!st) return unexpected(fmt::format("Failed to read {}: {}", request.file_path, core::errno_text(st.error())));
    if (st->kind != core::io::Kind::regular) return unexpected(std::string(record::kNotAFile));
    if (request.stream_video_id)
        if (auto ok = record::stream_check((*access)->string(), *request.stream_video_id); !ok)
            return unexpected(ok.error());

    // Taken once and used as the fixed length from here on. A recording that keeps growing does
    // not lengthen a body already announced.
    const std::uint64_t length = st->size;
    Source source{fd->get(), length, 0, 0, &cancelled};
    if (request.range_offset) {
        if (multipart) return unexpected(std::string("A part of a file is sent as a raw body"));
        if (request.range_len > kMaxStreamPart)
            return unexpected(fmt::format("A part is at most {} bytes", kMaxStreamPart));
        source.base = *request.range_offset;
        // A file of 3000 bytes with offset 1000 and length 4096 gives a body of 2000 bytes. The
        // comparison comes first because length - base would wrap around for an offset past the
        // end.
        source.size = source.base >= length ? 0 : std::min(request.range_len, length - source.base);
        // Nothing new at that offset yet: nothing to send, and the service is not asked.
        if (source.size == 0) return UploadReply{};
    }
    // Written before the transfer, so it holds the body's planned size whatever the outcome. The
    // empty range above returns without setting it, which is why the caller starts it at 0.
    if (body_bytes) *body_bytes = source.size;
    Progress prog{&progress, &cancelled, source.size};
    ReplySink sink;
    // Zeroed so that an empty text can be told from a real message afterwards. Like the source,
    // progress and sink, it is declared before the handle and so outlives it; libcurl holds plain
    // pointers to them all.
    char error_buffer[CURL_ERROR_SIZE] = {0};

    app::CurlHandle h = app::new_curl_handle();
    if (!h) return unexpected(std::string("Could not start a network transfer"));
    CURL* c = h.get();
    // libcurl uses this parsed handle without taking ownership, so url has to stay alive and
    // unchanged through the transfer.
    curl_easy_setopt(c, CURLOPT_CURLU, url->handle());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would carry the body and the page's headers to an address nobody checked.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which does not work in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SHARE, app::shared_transfer_cache());
    // No overall limit (a file of many gigabytes takes long); a stalled one ends after a minute.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    // The transfer fails once it averages under 1 byte per second for stall_seconds. The span
    // comes from the request, and stream parts set their own.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Lorvek");
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // Progress is off by default in libcurl. Without this, on_progress would never run and a
    // stalled upload could not be cancelled before its timeout.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &prog);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

    curl_slist* list = nullptr;
    Slist owned(nullptr, &curl_slist_free_all);
    const auto add = [&](const std::string& line) {
        list = curl_slist_append(list, line.c_str());
        // From the second line on, the append returns the head that is already owned. Letting go
        // before the reset keeps the reset from freeing the list it is about to hold.
        owned.release();
        owned.reset(list);
    };
    bool has_type = false;
    for (const auto& [name, value] : *headers) {
        if (core::ascii::iequals(name, "content-type")) has_type = true;
        // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    // The body goes at once, as a browser sends it: no pause for a 100 Continue.
    add("Expect:");

    Mime mime(nullptr, &curl_mime_free);
    if (multipart) {
        mime.reset(curl_mime_init(c));
        curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
        if (!part) return unexpected(std::string("Could not start a network transfer"));
        curl_mime_name(part, field.c_str());
        const std::string shown = request.file_name.value_or((*access)->filename().string());
        curl_mime_filename(part, shown.c_str());
        curl_mime_type(part, request.content_type.value_or("application/octet-stream").c_str());
        // Passing the size up front lets libcurl state a Content-Length for the whole form, its
        // boundaries included, instead of sending it in chunks.
        curl_mime_data_cb(part, static_cast<curl_off_t>(source.size), &read_source, &seek_source, nullptr, &source);
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
        // A form makes the request a POST. This swaps only the verb and leaves the body handling
        // as it is.
        if (request.method == "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_source);
        curl_easy_setopt(c, CURLOPT_READDATA, &source);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &seek_source);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &source);
        // CURLOPT_UPLOAD implies PUT, whereas a POST reads from the same callback when no fields
        // are set. Each has its own size option, and setting the other one would leave the length
        // unknown.
        if (request.method == "PUT") {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.size));
        } else {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.size));
        }
        // A Content-Type among the page's headers wins, so that two are never sent. A POST with
        // neither goes out with libcurl's default form type.
        if (!has_type && request.content_type) add("Content-Type: " + *request.content_type);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    auto log = core::log::target(kUploadTarget);
    const std::string where = loggable_url(request.url);
    if (request.range_offset)
        log->debug("Sending {} bytes of {} from {} to {}", source.size, request.file_path, source.base, where);
    else
        log->info("Uploading {} ({} bytes, {} {}) to {}", request.file_path, source.size, request.method, request.body, where);
    // The callbacks run inside this call on the same thread, so source, prog and sink need no
    // lock. Only the cancel flag is shared with other threads, and it is atomic.
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A 413 followed by a send error still counts as the answer, as does a finished reply when the
    // cancel came too late. A read failure ends with the abort code, so it is reported as such
    // even if a status had already arrived.
    if ((rc == CURLE_OK && status > 0) || (status >= 200 && !cancelled.load() && rc != CURLE_ABORTED_BY_CALLBACK)) {
        // A reply that came before every byte had gone (a refusal) still answers the upload.
        sink.reply.status = status;
        if (request.range_offset)
            log->debug("Part of {} to {} answered {}", request.file_path, where, status);
        else
            log->info("Upload of {} to {} answered {}", request.file_path, where, status);
        return std::move(sink.reply);
    }
    // Cancelling comes first because it also shows up as an abort. The file's own errors follow,
    // since they say more than libcurl's general text for a callback that stopped.
    if (cancelled.load()) {
        log->info("Upload of {} to {} cancelled at {} of {} bytes", request.file_path, where, source.offset, source.size);
        return unexpected(std::string(kUploadCancelled));
    }
    if (source.ended_early)
        return unexpected(fmt::format("The file {} ended early while it was sent", request.file_path));
    if (source.read_errno)
        return unexpected(fmt::format("Failed to read {}: {}", request.file_path, core::errno_text(source.read_errno)));
    const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    log->warn("Upload of {} to {} failed: {}", request.file_path, where, detail);
    return unexpected(fmt::format("Upload failed: no reply from {}: {}", where, detail));
}

namespace {

// Of the punctuation a token may hold, the excluded set leaves only '-' and '_'.
bool is_upload_id(std::string_view id) {
    return is_token(id, 64) && id.find_first_of("!#$%&'*+.^`|~") == std::string_view::npos;
}

// Takes a place in the running set (uploads and parts counted apart) until `release` goes.
std::expected<std::shared_ptr<std::atomic<bool>>, std::string> enter(RunningUploads& r, const std::string& id, bool part) {
    if (!is_upload_id(id)) return std::unexpected(std::string("An upload id is 1 to 64 letters, digits, '-' or '_'"));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(r.mutex);
    if (r.uploads.contains(id)) return std::unexpected(fmt::format("An upload with the id {} is already running", id));
    const std::size_t parts = r.parts;
    // The map holds both kinds, so with 5 entries of which 3 are parts, 2 uploads are running.
    const std::size_t uploads = r.uploads.size() - parts;
    if (part && parts >= kMaxStreamParts)
        return std::unexpected(fmt::format("At most {} stream parts are sent at once", kMaxStreamParts));
    if (!part && uploads >= kMaxUploads) return std::unexpected(fmt::format("At most {} uploads run at once", kMaxUploads));
    r.uploads.emplace(id, flag);
    if (part) ++r.parts;
    return flag;
}

// The App, and so its running set, outlives every upload it runs.
struct Release {
    RunningUploads& r;
    std::string id;
    bool part = false;
    ~Release() {
        std::lock_guard lock(r.mutex);
        // Mirrors enter: the part count drops only if an entry was really removed, which keeps it
        // from exceeding the map's size.
        if (r.uploads.erase(id) && part) --r.parts;
    }
};

// The App outlives every upload: the progress reaches the page through its events record.
UploadProgress progress_events(const ipc::App& app, const std::string& id) {
    // The id is copied because the function is called long after progress_events has returned,
    // from within the running transfer.
    return [&app, id](std::uint64_t sent, std::uint64_t total) {
        Value p = Value::object();
        p["uploadId"] = id;
        p["sent"] = sent;
        p["total"] = total;
        ipc::emit_event(app, kUploadProgressEvent, p);
    };
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Sends a whole file for the page. Bad input and failed transfers come back as the error text, and
// the id can be used again once the coroutine has ended.
core::runtime::Task<std::expected<UploadReply, std::string>> upload_file(
    ipc::App& app, std::string upload_id, std::string file_path, std::string url, std::string method,
    std::string body, std::optional<Value> headers, std::optional<std::string> field_name,
    std::optional<std::string> file_name, std::optional<std::string> content_type) {
    auto& running = app.state<RunningUploads>();
    auto flag = enter(running, upload_id, false);
    if (!flag) co_return std::unexpected(flag.error());
    // Built only after enter succeeded. Were it made earlier, a refused duplicate would remove the
    // entry of the upload already running under that id.
    Release release{running, upload_id, false};
    auto& state = app.state<record::LiveRecording>();
    const auto& grants = app.state<app::PathGrants>();
    UploadRequest request{upload_id, std::move(file_path), std::move(url), std::move(method), std::move(body),
                          std::move(headers), std::move(field_name), std::move(file_name), std::move(content_type)};
    UploadProgress report = progress_events(app, request.upload_id);
    // Refers to the flag held by the shared pointer in this frame, so it stays valid for the job
    // even apart from the map's entry.
    std::atomic<bool>& cancelled = **flag;
    // A named job capturing by reference (GCC 12 destroys by-value captures of a temporary lambda
    // inside co_await twice).
    auto job = [&] { return run_upload(state, grants, request, report, cancelled); };
    std::expected<UploadReply, std::string> result = co_await core::runtime::run_page_job(core::runtime::upload_jobs, job);
    co_return result;
}

// Sends one range of a file as a raw POST, counted against the limit for parts and not the one for
// uploads. An offset at or past the file's end is no error: it gives status 0 and 0 bytes.
core::runtime::Task<std::expected<StreamPartReply, std::string>> send_stream_part(
    ipc::App& app, std::string upload_id, std::string file_path, std::optional<std::string> video_id,
    std::uint64_t offset, std::uint32_t len, std::string url, std::optional<Value> headers) {
    auto& running = app.state<RunningUploads>();
    auto flag = enter(running, upload_id, true);
    if (!flag) co_return std::unexpected(flag.error());
    Release release{running, upload_id, true};
    auto& state = app.state<record::LiveRecording>();
    const auto& grants = app.state<app::PathGrants>();
    UploadRequest request{upload_id, std::move(file_path), std::move(url), "POST", "raw", std::move(headers),
                          std::nullopt, std::nullopt, std::string("application/octet-stream")};
    request.range_offset = offset;
    request.range_len = len;
    request.stream_video_id = std::move(video_id);
    request.stall_seconds = kStreamPartStallSeconds;
    std::uint64_t total = 0;
    UploadProgress report = progress_events(app, request.upload_id);
    std::atomic<bool>& cancelled = **flag;
    auto job = [&] { return run_upload(state, grants, request, report, cancelled, &total); };
    std::expected<UploadReply, std::string> result = co_await core::runtime::run_page_job(core::runtime::upload_jobs, job);
    if (!result) co_return std::unexpected(result.error());
    // A reply with status 0 is the empty range: nothing was sent.
    StreamPartReply out{std::move(*result), 0};
    // The figure is the size of the part, not what the service accepted, so the status has to be
    // read along with it.
    if (out.reply.status != 0) out.bytes = total;
    co_return out;
}
#pragma GCC diagnostic pop

// Raises the flag and returns without waiting; the transfer stops at its next callback. True means
// the id was registered, not that the upload ended as cancelled, since a reply may already be
// complete. Holding the lock keeps Release from erasing the entry between the lookup and the
// store.
bool cancel_upload(ipc::App& app, std::string upload_id) {
    auto& r = app.state<RunningUploads>();
    std::lock_guard lock(r.mutex);
    const auto it = r.uploads.find(upload_id);
    if (it == r.uploads.end()) return false;
    it->second->store(true);
    return true;
}

}  // namespace lorvek::commands::media
