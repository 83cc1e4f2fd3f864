/*
 * Answers WebKit's requests for the two custom schemes. register_schemes ties each scheme to a
 * handler: one serves assets and pending command results from memory, the other streams media
 * files from disk. Replies with a status go through finish, which takes over the stream and
 * headers it is given; a failed asset lookup ends as a load error instead. File bodies use a small
 * GInputStream subclass that owns the descriptor and reads only its own byte range.
 */
#include "shell/schemes.hpp"

#include "serve/local_files.hpp"
#include "shell/asset_table.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_state.hpp"

#include "core/file_io.hpp"
#include "ipc/byte_replies.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// A GInputStream over one byte range of an open file. Reads go through read_at (pread), so WebKit's
// reads (which run on a GIO worker thread) never pull the whole file into memory.
struct LorvekRangeStream {
    GInputStream parent;
    // Owned by the stream; -1 before it is set and after it is closed.
    int fd;
    // Absolute position in the file of the next read, not relative to the start of the range.
    guint64 offset;
    // Bytes of the range still to deliver; reaching 0 ends the stream even if the file goes on.
    guint64 remaining;
};
struct LorvekRangeStreamClass {
    GInputStreamClass parent_class;
};
// Generates lorvek_range_stream_get_type and lorvek_range_stream_parent_class, and expects the
// _init and _class_init functions below under exactly these names.
G_DEFINE_TYPE(LorvekRangeStream, lorvek_range_stream, G_TYPE_INPUT_STREAM)

static gssize lorvek_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                                       GError** error) {
    auto* self = reinterpret_cast<LorvekRangeStream*>(stream);
    // For GIO a result of 0 means end of stream, not an error; a closed stream reports the same.
    if (self->remaining == 0 || self->fd < 0) return 0;
    // Keeps the read inside the range: with 10 bytes remaining and a 4096-byte buffer, only 10 are
    // asked for.
    if (count > self->remaining) count = static_cast<gsize>(self->remaining);
    const auto n = lorvek::core::io::read_at(self->fd, std::span(static_cast<char*>(buffer), count), self->offset);
    if (!n) {
        // GIO expects -1 together with a filled GError, so the errno value is translated into a
        // G_IO_ERROR code.
        const int e = n.error();
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "%s", g_strerror(e));
        return -1;
    }
    // Advances by what was really read, so a short read simply continues from there next time. If
    // the file has shrunk, the read gives 0 and the body ends early.
    self->offset += static_cast<guint64>(*n);
    self->remaining -= static_cast<guint64>(*n);
    return static_cast<gssize>(*n);
}

// Closes the stream's descriptor once (it is owned by the stream from the open on).
static void lorvek_range_stream_close_fd(LorvekRangeStream* self) {
    // The exchange leaves -1 behind, so the second of the two callers, close and finalize, finds
    // nothing left to close.
    lorvek::core::UniqueFd owned(std::exchange(self->fd, -1));
}

static gboolean lorvek_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
    lorvek_range_stream_close_fd(reinterpret_cast<LorvekRangeStream*>(stream));
    return TRUE;
}

static void lorvek_range_stream_finalize(GObject* object) {
    lorvek_range_stream_close_fd(reinterpret_cast<LorvekRangeStream*>(object));
    // Chaining up comes last: the parent's finalize releases the instance's remaining data, so
    // self must not be touched after it.
    G_OBJECT_CLASS(lorvek_range_stream_parent_class)->finalize(object);
}

static void lorvek_range_stream_class_init(LorvekRangeStreamClass* klass) {
    // finalize is a slot of GObjectClass, while read and close belong to GInputStreamClass, hence
    // the two casts. The asynchronous variants keep GIO's defaults, which call these functions
    // from a worker thread.
    G_OBJECT_CLASS(klass)->finalize = lorvek_range_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = lorvek_range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = lorvek_range_stream_close;
}

// GObject zero-fills new instances, and 0 is a valid descriptor; without this, a stream dropped
// before its file is set would close descriptor 0.
static void lorvek_range_stream_init(LorvekRangeStream* self) { self->fd = -1; }

namespace lorvek::shell {
namespace {

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 416: return "Range Not Satisfiable";
        default: return "Error";
    }
}

// Takes over the caller's reference to stream and the headers, so neither may be used after the
// call. length must be the exact number of bytes the stream will give. headers may be null, and
// then a fresh set is made.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status, const char* mime,
            SoupMessageHeaders* headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_phrase(status));
    webkit_uri_scheme_response_set_content_type(response, mime);
    // Headers given here replace the response's own, so the type goes in as well.
    if (!headers) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response holds its own reference to the stream and the request to the response, so
    // dropping ours here frees nothing still being read.
    g_object_unref(response);
    g_object_unref(stream);
}

SoupMessageHeaders* base_headers() {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    soup_message_headers_append(h, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    return h;
}

void finish_status(WebKitURISchemeRequest* request, int status, const char* text) {
    // The text is copied because WebKit reads the stream after this function has returned; g_free
    // releases the copy.
    GInputStream* s = g_memory_input_stream_new_from_data(g_strdup(text), static_cast<gssize>(strlen(text)), g_free);
    finish(request, s, static_cast<gint64>(strlen(text)), status, "text/plain", base_headers());
}

// lorvek://ipc/<key>: a bytes result of a command, fetched once by the bridge.
void serve_pending_bytes(WebKitURISchemeRequest* request, const char* path) {
    std::vector<std::uint8_t> bytes;
    // The path is "/<key>", so the key starts after the slash. A missing path, a path without the
    // slash and an unknown key all get the same 404.
    if (!path || path[0] != '/' || !take_pending_bytes(path + 1, bytes)) return finish_status(request, 404, "No such result");
    // The vector moves to the heap because the GBytes points into its buffer without copying; it
    // has to live until the last reference is dropped.
    auto* holder = new std::vector<std::uint8_t>(std::move(bytes));
    // Counted as waiting until WebKit has read them out and lets go.
    GBytes* b = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                           [](gpointer p) {
                                               auto* held = static_cast<std::vector<std::uint8_t>*>(p);
                                               // The size must be given back before the delete,
                                               // while the vector can still be asked for it.
                                               ipc::byte_replies::release(held->size());
                                               delete held;
                                           },
                                           holder);
    const gint64 size = static_cast<gint64>(g_bytes_get_size(b));
    GInputStream* s = g_memory_input_stream_new_from_bytes(b);
    // The memory stream holds its own reference, so the bytes live on until WebKit drops the
    // stream.
    g_bytes_unref(b);
    finish(request, s, size, 200, "application/octet-stream", base_headers());
}

void on_app_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* assets = static_cast<const app::AssetTable*>(user_data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // Command results share the scheme with the assets and differ only in the host part, so they
    // must be picked out before the path is looked up as an asset.
    if (uri.rfind("lorvek://ipc/", 0) == 0) return serve_pending_bytes(request, path);
    try {
        Asset a = serve_asset(*assets, path ? path : "/");
        const gsize n = a.bytes.size();
        // g_bytes_new copies the asset, since `a` is gone at the end of this block while WebKit
        // reads later.
        GBytes* bytes = g_bytes_new(a.bytes.data(), n);
        GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (a.mime == "text/html")
            soup_message_headers_append(h, "Content-Security-Policy",
                                        std::string(assets->content_security_policy).c_str());
        finish(request, s, static_cast<gint64>(n), 200, a.mime.c_str(), h);
    } catch (const std::exception& e) {
        // An exception must not escape into WebKit's C code, and the request still needs an
        // answer, so it is finished with the exception's text as a load error.
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
    }
}

void on_local_file_request(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A request without a method is treated as GET.
    if (method && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
        finish_status(request, 405, "Only GET is served");
        return;
    }
    // The path as requested, still percent-encoded: take it from the URI itself, since the scheme's
    // path accessor may already have decoded it.
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path;
    if (size_t host = uri.find("://"); host != std::string::npos) {
        size_t slash = uri.find('/', host + 3);
        if (slash != std::string::npos) path = uri.substr(slash);
    }
    if (size_t q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    serve::LocalFileTarget t = serve::resolve_local_file(path, shell_state().callbacks.may_serve);
    if (t.status == 403) return finish_status(request, 403, "Only media files are served");
    if (t.status == 404) return finish_status(request, 404, "No such file");

    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header = in ? soup_message_headers_get_one(in, "Range") : nullptr;
    serve::OpenedRange file = serve::open_for_range(t, range_header ? std::string_view(range_header) : std::string_view());
    // Only a file that does not exist gives 404; any other open failure, such as missing
    // permission, gives 403.
    if (!file.fd) return finish_status(request, file.error == ENOENT ? 404 : 403, "The file cannot be opened");
    const std::optional<serve::ByteRange>& range = file.range;
    SoupMessageHeaders* h = base_headers();
    soup_message_headers_append(h, "Accept-Ranges", "bytes");
    if (file.unsatisfiable) {
        soup_message_headers_append(h, "Content-Range", ("bytes */" + std::to_string(file.size)).c_str());
        GInputStream* s = g_memory_input_stream_new();
        return finish(request, s, 0, 416, t.mime.c_str(), h);
    }
    const bool partial = range.has_value();
    // Without a range the whole file is sent from offset 0 with status 200, not 206.
    const serve::ByteRange r = range.value_or(serve::ByteRange{0, file.size});
    auto* stream = static_cast<LorvekRangeStream*>(g_object_new(lorvek_range_stream_get_type(), nullptr));
    // From here the stream owns the descriptor and closes it. All three fields must be set before
    // finish, after which WebKit may start reading.
    stream->fd = file.fd.release();
    stream->offset = r.start;
    stream->remaining = r.length;
    // The last position is inclusive, hence the -1: start 100 and length 50 in a 1000-byte file
    // give "bytes 100-149/1000".
    if (partial)
        soup_message_headers_append(h, "Content-Range",
                                    ("bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                     "/" + std::to_string(file.size))
                                        .c_str());
    finish(request, G_INPUT_STREAM(stream), static_cast<gint64>(r.length), partial ? 206 : 200, t.mime.c_str(), h);
}

}  // namespace

void register_schemes(WebKitWebContext* context, const app::AssetTable* assets) {
    // The C functions need null-terminated names, which a string_view does not promise, so both
    // are copied into strings.
    const std::string app_scheme(kAppScheme), file_scheme(serve::kLocalFileScheme);
    // The table travels as the handler's user data with no destroy function, so WebKit never frees
    // it. The const dropped here is put back in on_app_request.
    webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_app_request,
                                           const_cast<app::AssetTable*>(assets), nullptr);
    webkit_web_context_register_uri_scheme(context, file_scheme.c_str(), on_local_file_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const std::string& s : {app_scheme, file_scheme}) {
        // Secure keeps the page's requests to these schemes from counting as mixed content;
        // CORS-enabled lets it fetch across origins, subject to the headers sent by base_headers.
        webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
}

}  // namespace lorvek::shell
