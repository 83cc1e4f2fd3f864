/*
 * Copies ffmpeg's fragmented MP4 output from a pipe into the capture file box by box, and reads
 * lengths and box types back from MP4 files. In the copy, bytes read from the pipe enter
 * Mp4BoxFilter, which holds an unfinished box in pending_ and hands only whole, admitted boxes to
 * a sink that writes them. Once the filter stops it passes nothing more, but the pipe is still
 * read to its end. The file readers walk box headers by offset and load only the movie and
 * fragment headers, so long media data costs no memory.
 */
#include "commands/capture/mp4_stream.hpp"

#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <string_view>

namespace lorvek::commands::capture {
namespace {

constexpr std::size_t kReadBlock = 262144;  // 256 KiB

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

bool type_char_ok(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
}

bool type_ok(const std::uint8_t* p) {
    return type_char_ok(p[4]) && type_char_ok(p[5]) && type_char_ok(p[6]) && type_char_ok(p[7]);
}

bool type_is(const std::uint8_t* p, const char* four) { return std::memcmp(p + 4, four, 4) == 0; }

// The status decides which other fields count. The wanted size is the whole header's, not the
// bytes still missing: with 8 bytes of a wide header at hand it is 16.
struct Header {
    enum Status { need_more, bad, ok } status;
    std::size_t want = 0;          // need_more: header bytes needed in all
    std::uint64_t box_len = 0;     // ok
    std::string reason;            // bad
};

// A size field of 1 means that the real length follows as 64 bits, making the header 16 bytes.
// Size 0, a box that runs to the end of the file, is refused because its end cannot be known in a
// stream.
Header parse_header(const std::uint8_t* p, std::size_t avail) {
    if (avail < 8) return {Header::need_more, 8};
    if (!type_ok(p)) return {Header::bad, 0, 0, "a box type that is not four letters, digits or blanks"};
    std::uint32_t size = be32(p);
    std::uint64_t len = size;
    std::uint64_t header_len = 8;
    if (size == 1) {
        if (avail < 16) return {Header::need_more, 16};
        len = be64(p + 8);
        header_len = 16;
    } else if (size == 0) {
        return {Header::bad, 0, 0, "a box of size 0"};
    }
    // The upper bound limits how much the filter may have to hold for one box, and the lower one
    // keeps every accepted box moving the position forward. A wide box that claims 12 bytes fails,
    // as its header alone takes 16.
    if (len > kMaxMp4BoxBytes) return {Header::bad, 0, 0, fmt::format("a box of {} bytes (above 1 GiB)", len)};
    if (len < header_len) return {Header::bad, 0, 0, fmt::format("a box of {} bytes (below its header)", len)};
    return {Header::ok, 0, len, {}};
}


}  // namespace

void Mp4BoxFilter::Buffer::reserve(std::size_t n) {
    if (n <= cap_) return;
    // At least doubling keeps repeated appends cheap: from 100 bytes, a need of 120 gives 200 and
    // a need of 300 gives 300. Growth moves the data, so earlier pointers into the buffer no
    // longer hold.
    std::size_t cap = std::max(n, cap_ * 2);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
}

// The source must not lie inside this same buffer, because reserve may free the old block before
// the bytes are copied.
void Mp4BoxFilter::Buffer::append(const std::uint8_t* p, std::size_t n) {
    reserve(size_ + n);
    if (n) std::memcpy(data_.get() + size_, p, n);
    size_ += n;
}

void Mp4BoxFilter::stop(std::string reason) {
    stopped_ = true;
    stop_reason_ = std::move(reason);
    pending_.release();
}

// Gives a length only once the pending header is complete and valid, so 8 bytes of a 16-byte
// header still give nothing.
std::optional<std::uint64_t> Mp4BoxFilter::pending_box_length() const {
    if (stopped_ || pending_.empty()) return std::nullopt;
    Header h = parse_header(pending_.data(), pending_.size());
    if (h.status != Header::ok) return std::nullopt;
    return h.box_len;
}

// The moov/mfra rule is judged on a whole box; returns false when the box stops the stream.
static bool admit_box(const std::uint8_t* box, bool& seen_moof, std::string& reason, bool& at_index) {
    // A moov is fine before the first moof and refused after it. For mfra, the index that closes a
    // fragmented file, at_index is set so that the caller can tell this ordinary ending from a
    // real problem.
    if (seen_moof && (type_is(box, "moov") || type_is(box, "mfra"))) {
        reason = fmt::format("a {} box after a movie fragment", std::string(reinterpret_cast<const char*>(box + 4), 4));
        at_index = type_is(box, "mfra");
        return false;
    }
    if (type_is(box, "moof")) seen_moof = true;
    return true;
}

// Takes input cut at any point: first the box left over from earlier calls is completed, then
// whole boxes pass on uncopied, then the tail is kept. The sink's pointers are good only during
// its call, and one feed may call it twice.
void Mp4BoxFilter::feed(std::span<const std::uint8_t> bytes, const Sink& sink) {
    if (stopped_) return;
    const std::uint8_t* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t off = 0;
    if (!pending_.empty()) {
        // Finish the box that began in an earlier call, copying only the bytes it still lacks.
        for (;;) {
            Header h = parse_header(pending_.data(), pending_.size());
            if (h.status == Header::bad) return stop(std::move(h.reason));
            // The target grows as more becomes known. With 5 bytes held it is 8, so 3 are taken;
            // the header may then say 100, and the next round takes up to 92. An 8-byte box is
            // complete by then and takes 0.
            std::size_t target = h.status == Header::need_more ? h.want : static_cast<std::size_t>(h.box_len);
            std::size_t take = std::min(target - pending_.size(), n - off);
            pending_.append(data + off, take);
            off += take;
            if (pending_.size() < target) return;  // wait for more
            if (h.status == Header::need_more) continue;
            finish_pending(sink);
            if (stopped_) return;
            break;
        }
    }
    // Whole boxes inside this block pass straight from the caller's buffer.
    std::size_t start = off;
    // The bytes from start to off are a run of admitted boxes not yet passed on, so many small
    // boxes reach the sink as one view. Fewer than 8 bytes cannot be judged and wait in pending_.
    while (n - off >= 8) {
        Header h = parse_header(data + off, n - off);
        std::string reason;
        if (h.status == Header::bad) reason = std::move(h.reason);
        else if (h.status == Header::need_more || h.box_len > n - off) break;
        else if (admit_box(data + off, seen_moof_, reason, stopped_at_index_)) {
            off += static_cast<std::size_t>(h.box_len);
            continue;
        }
        // Boxes already complete in this call still pass.
        if (off > start) sink(data + start, off - start);
        return stop(std::move(reason));
    }
    if (off > start) sink(data + start, off - start);
    // What is left is always less than one whole box. The next call depends on that, since it
    // subtracts the pending size from the box's length without a check.
    pending_.append(data + off, n - off);
}

// Expects exactly one whole box in pending_. A refused box never reaches the sink, and stop drops
// its bytes.
void Mp4BoxFilter::finish_pending(const Sink& sink) {
    std::string reason;
    if (!admit_box(pending_.data(), seen_moof_, reason, stopped_at_index_)) return stop(std::move(reason));
    sink(pending_.data(), pending_.size());
    pending_.clear();
}

// Lends the caller room to read the rest of a begun box in place, never past its end. With 800,000
// bytes missing and a max of 262,144, three full reads are followed by one of 13,568. An empty
// span means that the caller must go through feed instead.
std::span<std::uint8_t> Mp4BoxFilter::reserve_pending(std::size_t max) {
    auto len = pending_box_length();
    if (!len || *len <= pending_.size()) return {};
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(*len - pending_.size(), max));
    pending_.reserve(pending_.size() + room);
    return {pending_.data() + pending_.size(), room};
}

// Pairs with reserve_pending: filled must not exceed the span it gave, and nothing may touch the
// filter in between. The equality test suffices because that span ends at the box's end at the
// latest.
void Mp4BoxFilter::commit_pending(std::size_t filled, const Sink& sink) {
    auto len = pending_box_length();
    if (!len) return;
    pending_.grow_by(filled);
    if (pending_.size() == *len) finish_pending(sink);
}

std::vector<std::uint8_t> Mp4BoxFilter::push(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    feed(bytes, [&](const std::uint8_t* p, std::size_t len) { out.insert(out.end(), p, p + len); });
    return out;
}

namespace {

// Exactly `len` bytes from `offset`; an end of file before them is EIO.
core::io::Result<void> read_exact_at(int fd, std::uint8_t* p, std::size_t len, std::uint64_t offset) {
    // A read may return fewer bytes than asked for, so pointer, length and offset move on together
    // until nothing is missing.
    while (len > 0) {
        auto r = core::io::read_at(fd, {reinterpret_cast<char*>(p), len}, offset);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return std::unexpected(EIO);
        p += *r;
        len -= *r;
        offset += *r;
    }
    return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> copy_fragmented_mp4(int fd, const std::filesystem::path& capture_path,
                                                              const CopyHooks& hooks) {
    // Takes over fd, which is closed on every way out, so the caller must not close it too.
    const core::UniqueFd input(fd);
    std::vector<std::uint8_t> buffer(kReadBlock);
    Mp4BoxFilter filter;
    std::uint64_t written = 0;
    // The end of the last whole fragment (a moof is whole only with the media after it): where the
    // file is cut back to when a write fails part-way, so a full disk never leaves a torn box.
    std::uint64_t whole_until = 0;
    core::UniqueFd out;
    std::string failure;
    auto sink = [&](const std::uint8_t* p, std::size_t len) {
        // One feed can call the sink again after a failed write. Without this test the later boxes
        // would land behind the cut.
        if (!failure.empty()) return;
        // The file is created with the first admitted bytes, so a run in which ffmpeg delivers no
        // whole box leaves no file.
        if (!out) {
            // No link followed on the way (the path is built on the canonical root): a folder swapped
            // for a link as it appeared, or a link at the capture's name, never gets the recording.
            auto opened = core::io::open(capture_path, {.access = core::io::Access::write_new, .permissions = 0600, .no_links = true});
            if (!opened) {
                failure = fmt::format("could not create {}: {}", capture_path.string(), core::errno_text(opened.error()));
                return;
            }
            out = std::move(*opened);
        }
        if (auto w = core::io::write_all(out.get(), {reinterpret_cast<const char*>(p), len}); !w) {
            failure = fmt::format("could not write {}: {}", capture_path.string(), core::errno_text(w.error()));
            (void)core::io::truncate(out.get(), whole_until);
            written = whole_until;
            return;
        }
        // A view may hold several whole boxes: every box but a fragment's header closes what it follows.
        for (std::size_t at = 0; at + 8 <= len;) {
            std::uint64_t size = (std::uint64_t(p[at]) << 24) | (std::uint64_t(p[at + 1]) << 16) |
                                 (std::uint64_t(p[at + 2]) << 8) | std::uint64_t(p[at + 3]);
            if (size == 1 && at + 16 <= len) {
                size = 0;
                for (int i = 0; i < 8; ++i) size = (size << 8) | p[at + 8 + i];
            } else if (size == 0) {
                size = len - at;  // to the end
            }
            if (size < 8 || size > len - at) break;
            // With 1,000 bytes written, a view of a 100-byte moof and a 5,000-byte mdat leaves the
            // mark at 1,000 after the moof and moves it to 6,100 after the mdat.
            if (std::memcmp(p + at + 4, "moof", 4) != 0) whole_until = written + at + size;
            at += static_cast<std::size_t>(size);
        }
        written += len;
    };
    // A larger pipe lets one read carry more of a fragment; a descriptor that is no pipe ignores it.
    (void)core::io::set_pipe_size(fd, kReadBlock);
    for (;;) {
        // The rest of a box that has begun is read straight into the filter's buffer.
        auto region = filter.stopped() ? std::span<std::uint8_t>{} : filter.reserve_pending(kReadBlock);
        std::uint8_t* into = region.empty() ? buffer.data() : region.data();
        std::size_t room = region.empty() ? buffer.size() : region.size();
        auto r = core::io::read(fd, {reinterpret_cast<char*>(into), room});
        if (!r) {
            // A pipe closed at the other end counts as the end of the stream, like a read of 0
            // bytes, and not as a failure.
            if (r.error() == EPIPE) break;
            failure = fmt::format("could not read ffmpeg's output: {}", core::errno_text(r.error()));
            break;
        }
        if (*r == 0) break;
        if (filter.stopped()) continue;  // keep draining so ffmpeg never blocks on a full pipe
        if (!region.empty()) filter.commit_pending(*r, sink);
        else filter.feed({buffer.data(), *r}, sink);
        if (!failure.empty()) break;
        // The hook runs at most once, since later rounds leave at the stopped test above. Stopping
        // at the closing index is not reported.
        if (filter.stopped() && !filter.stopped_at_index() && hooks.on_filter_stopped)
            hooks.on_filter_stopped(filter.stop_reason());
    }
    if (!failure.empty()) return std::unexpected(failure);
    // Counts whole boxes only: a box still unfinished when the stream ended stays in the filter
    // and is never written.
    return written;
}

namespace {

// Bounds on what the duration reader loads whole: the movie box and one fragment's header box.
constexpr std::uint64_t kMaxHeaderBoxBytes = 64ull << 20;  // 64 MiB

// Calls fn(type, body) for each box inside `data`; stops at the first one that does not fit.
template <class F>
void each_box(std::span<const std::uint8_t> data, F&& fn) {
    std::size_t off = 0;
    while (data.size() - off >= 8) {
        const std::uint8_t* h = data.data() + off;
        std::uint64_t len = be32(h);
        std::size_t head = 8;
        if (len == 1) {
            if (data.size() - off < 16) return;
            len = be64(h + 8);
            head = 16;
        } else if (len == 0) {
            // Inside a box of known size, length 0 can be resolved to the rest of the data, which
            // the stream filter cannot do.
            len = data.size() - off;
        }
        if (len < head || len > data.size() - off) return;
        fn(std::string_view(reinterpret_cast<const char*>(h + 4), 4),
           data.subspan(off + head, static_cast<std::size_t>(len) - head));
        off += static_cast<std::size_t>(len);
    }
}

// Big-endian fields read in order from a box body; a read past its end marks the reader bad.
struct Fields {
    // Once a read fails, ok stays false and later reads give 0. Callers can therefore read several
    // fields in a row and test ok once before they use them.
    std::span<const std::uint8_t> b;
    std::size_t at = 0;
    bool ok = true;

    bool has(std::size_t n) {
        if (ok && b.size() - at >= n) return true;
        ok = false;
        return false;
    }
    std::uint32_t u32() {
        if (!has(4)) return 0;
        at += 4;
        return be32(b.data() + at - 4);
    }
    std::uint64_t u64() {
        if (!has(8)) return 0;
        at += 8;
        return be64(b.data() + at - 8);
    }
    void skip(std::size_t n) {
        if (has(n)) at += n;
    }
};

// The times count in the track's own timescale. The next value is where the last counted run ended
// and serves as the start of a fragment that states no decode time.
struct TrackTimes {
    std::uint32_t timescale = 0;
    std::uint32_t default_duration = 0;
    bool seen = false;
    std::uint64_t start = 0, end = 0, next = 0;
};

struct FragmentRun {
    std::uint32_t track = 0;
    std::optional<std::uint64_t> decode_time;
    std::uint64_t duration = 0;
};

// Gathers each track's timescale and default sample duration. Either part may come first, because
// whichever does creates the track's entry. A track without a readable mdhd keeps timescale 0 and
// is left out when fragments are counted.
void read_movie(std::span<const std::uint8_t> moov, std::map<std::uint32_t, TrackTimes>& tracks) {
    each_box(moov, [&](std::string_view type, std::span<const std::uint8_t> body) {
        if (type == "trak") {
            std::optional<std::uint32_t> id;
            std::uint32_t timescale = 0;
            each_box(body, [&](std::string_view t, std::span<const std::uint8_t> b) {
                if (t == "tkhd") {
                    Fields f{b};
                    // Version 1 stores the two dates before the wanted field in 8 bytes each, 16
                    // in all, where version 0 needs 8. The mdhd box below begins the same way.
                    f.skip((f.u32() >> 24) == 1 ? 16 : 8);
                    const auto v = f.u32();
                    if (f.ok) id = v;
                } else if (t == "mdia") {
                    each_box(b, [&](std::string_view m, std::span<const std::uint8_t> mb) {
                        if (m != "mdhd") return;
                        Fields f{mb};
                        f.skip((f.u32() >> 24) == 1 ? 16 : 8);
                        const auto v = f.u32();
                        if (f.ok) timescale = v;
                    });
                }
            });
            if (id) tracks[*id].timescale = timescale;
        } else if (type == "mvex") {
            each_box(body, [&](std::string_view t, std::span<const std::uint8_t> b) {
                if (t != "trex") return;
                Fields f{b};
                f.u32();
                const auto id = f.u32();
                f.u32();
                const auto duration = f.u32();
                if (f.ok) tracks[id].default_duration = duration;
            });
        }
    });
}

// Sums the sample durations of each track fragment. The tfhd must come before its trun boxes,
// because it settles which default duration they use; a traf without a readable tfhd is dropped.
std::vector<FragmentRun> read_fragment(std::span<const std::uint8_t> moof,
                                       const std::map<std::uint32_t, TrackTimes>& tracks) {
    std::vector<FragmentRun> runs;
    each_box(moof, [&](std::string_view type, std::span<const std::uint8_t> body) {
        if (type != "traf") return;
        FragmentRun run;
        std::uint32_t default_duration = 0;
        bool header = false;
        each_box(body, [&](std::string_view t, std::span<const std::uint8_t> b) {
            Fields f{b};
            if (t == "tfhd") {
                const auto flags = f.u32() & 0xffffff;
                run.track = f.u32();
                // The flags say which optional fields are present, and they must be passed in this
                // order to reach the duration. A duration given here overrides the movie's default
                // for the track.
                if (flags & 0x1) f.skip(8);
                if (flags & 0x2) f.skip(4);
                if (auto it = tracks.find(run.track); it != tracks.end()) default_duration = it->second.default_duration;
                if (flags & 0x8) default_duration = f.u32();
                header = f.ok;
            } else if (t == "tfdt") {
                const bool wide = (f.u32() >> 24) == 1;
                const std::uint64_t v = wide ? f.u64() : f.u32();
                if (f.ok) run.decode_time = v;
            } else if (t == "trun") {
                const auto flags = f.u32() & 0xffffff;
                const std::uint64_t count = f.u32();
                if (flags & 0x1) f.skip(4);
                if (flags & 0x4) f.skip(4);
                // Counts the bytes of each sample entry besides its duration. Flags 0x301 give 4,
                // so every entry takes 8 bytes: the duration and the size.
                const std::size_t other = 4 * (((flags & 0x200) != 0) + ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
                if (!(flags & 0x100)) {
                    // Skipping the entries proves that the box really holds as many as it claims
                    // before they count. 90 samples with a default of 512 then add 46,080.
                    f.skip(static_cast<std::size_t>(std::min<std::uint64_t>(count * other, SIZE_MAX)));
                    if (f.ok) run.duration += count * default_duration;
                    return;
                }
                // Testing ok in the loop ends it where the box ends, however large the stated
                // count is.
                for (std::uint64_t i = 0; i < count && f.ok; ++i) {
                    const auto d = f.u32();
                    f.skip(other);
                    if (f.ok) run.duration += d;
                }
            }
        });
        if (header) runs.push_back(run);
    });
    return runs;
}

// A regular file opened for reading its boxes, with its length; never blocks on a FIFO planted there.
std::optional<std::pair<core::UniqueFd, std::uint64_t>> open_regular(const std::filesystem::path& path) {
    auto opened = core::io::open(path, {.access = core::io::Access::read, .nonblocking = true});
    if (!opened) return std::nullopt;
    auto st = core::io::info(opened->get());
    if (!st || st->kind != core::io::Kind::regular) return std::nullopt;
    return std::pair{std::move(*opened), std::uint64_t(st->size)};
}

}  // namespace

// Measures from the earliest start to the latest end over all tracks. A recording that broke off
// still gets a length, from the fragments that are complete.
std::optional<double> fragmented_mp4_seconds(const std::filesystem::path& path) {
    auto file = open_regular(path);
    if (!file) return std::nullopt;
    const int fd = file->first.get();
    const std::uint64_t file_len = file->second;
    std::map<std::uint32_t, TrackTimes> tracks;
    std::vector<FragmentRun> pending;  // the last fragment's runs, counted once its media box is whole
    std::vector<std::uint8_t> body;
    std::uint64_t offset = 0;
    std::uint8_t head[16];
    bool readable = true;
    while (readable && file_len - offset >= 8) {
        if (!read_exact_at(fd, head, 8, offset) || !type_ok(head)) break;
        std::uint64_t len = be32(head);
        std::uint64_t head_len = 8;
        if (len == 1) {
            if (file_len - offset < 16 || !read_exact_at(fd, head + 8, 8, offset + 8)) break;
            len = be64(head + 8);
            head_len = 16;
        } else if (len == 0) {
            len = file_len - offset;
        }
        if (len < head_len || len > file_len - offset) break;  // a box cut short ends what counts
        const bool movie = type_is(head, "moov"), fragment = type_is(head, "moof");
        // A fragment counts only when its media box is whole, so a moof at the torn end of a file
        // adds nothing.
        if (type_is(head, "mdat")) {
            for (const auto& run : pending) {
                auto it = tracks.find(run.track);
                if (it == tracks.end() || it->second.timescale == 0) continue;
                TrackTimes& t = it->second;
                // At timescale 15,360, a run decoded at 30,720 with duration 15,360 ends at
                // 46,080, which is 3 s.
                const std::uint64_t decode = run.decode_time.value_or(t.next);
                if (!t.seen || decode < t.start) t.start = decode;
                t.seen = true;
                t.next = decode + run.duration;
                t.end = std::max(t.end, t.next);
            }
        }
        // Cleared after every box, so runs count only if the mdat follows their moof directly, and
        // a second mdat cannot count them again.
        pending.clear();
        if ((movie || fragment) && len - head_len <= kMaxHeaderBoxBytes) {
            body.resize(static_cast<std::size_t>(len - head_len));
            readable = read_exact_at(fd, body.data(), body.size(), offset + head_len).has_value();
            if (readable && movie) read_movie(body, tracks);
            if (readable && fragment) pending = read_fragment(body, tracks);
        }
        offset += len;
    }
    std::optional<double> first, last;
    for (const auto& [id, t] : tracks) {
        if (!t.seen) continue;
        // Each track is converted by its own timescale before they are compared. Video from 0 to
        // 10 s and audio from 0.02 to 10.05 s give 10.05 s together.
        const double start = static_cast<double>(t.start) / t.timescale, end = static_cast<double>(t.end) / t.timescale;
        first = first ? std::min(*first, start) : start;
        last = last ? std::max(*last, end) : end;
    }
    if (!first || *last <= *first) return std::nullopt;
    return *last - *first;
}

// Reads the length that an unfragmented file states in its movie header. Other boxes are stepped
// over by their length, so a moov behind the media data is found too. Damage met on the way gives
// no answer instead of a partial one.
std::optional<double> movie_seconds(const std::filesystem::path& path) {
    auto file = open_regular(path);
    if (!file) return std::nullopt;
    const int fd = file->first.get();
    const std::uint64_t file_len = file->second;
    std::uint64_t offset = 0;
    std::uint8_t head[16];
    while (file_len - offset >= 8) {
        if (!read_exact_at(fd, head, 8, offset) || !type_ok(head)) return std::nullopt;
        std::uint64_t len = be32(head);
        std::uint64_t head_len = 8;
        if (len == 1) {
            if (file_len - offset < 16 || !read_exact_at(fd, head + 8, 8, offset + 8)) return std::nullopt;
            len = be64(head + 8);
            head_len = 16;
        } else if (len == 0) {
            len = file_len - offset;
        }
        if (len < head_len || len > file_len - offset) return std::nullopt;
        if (type_is(head, "moof")) return std::nullopt;  // fragmented: the header holds no length
        if (type_is(head, "moov")) {
            if (len - head_len > kMaxHeaderBoxBytes) return std::nullopt;
            std::vector<std::uint8_t> body(static_cast<std::size_t>(len - head_len));
            if (!read_exact_at(fd, body.data(), body.size(), offset + head_len)) return std::nullopt;
            std::optional<double> seconds;
            each_box(body, [&](std::string_view type, std::span<const std::uint8_t> box) {
                if (type != "mvhd" || seconds) return;
                Fields f{box};
                const std::uint32_t version = f.u32() >> 24;
                std::uint64_t timescale = 0, duration = 0;
                // Version 1 widens the dates and the duration to 64 bits, but the timescale
                // between them stays at 32.
                if (version == 1) {
                    (void)f.u64();
                    (void)f.u64();
                    timescale = f.u32();
                    duration = f.u64();
                } else {
                    (void)f.u32();
                    (void)f.u32();
                    timescale = f.u32();
                    duration = f.u32();
                }
                // A duration of all ones means unknown, and its width depends on the version, so
                // the 32-bit pattern is a real value in version 1. A duration of 4,500 at
                // timescale 600 gives 7.5 s.
                if (f.ok && timescale > 0 && duration > 0 && duration != UINT64_MAX && (version == 1 || duration != UINT32_MAX))
                    seconds = static_cast<double>(duration) / static_cast<double>(timescale);
            });
            return seconds;
        }
        offset += len;
    }
    return std::nullopt;
}

// A failed read is an error here, while bytes that do not form a valid header just end the list,
// and the types found so far are returned.
std::expected<std::vector<std::string>, std::string> list_top_level_boxes(const std::filesystem::path& path) {
    auto opened = core::io::open(path);
    if (!opened) return std::unexpected(fmt::format("could not open {}: {}", path.string(), core::errno_text(opened.error())));
    const core::UniqueFd file = std::move(*opened);
    const int fd = file.get();
    auto st = core::io::info(fd);
    if (!st) return std::unexpected(fmt::format("could not measure {}: {}", path.string(), core::errno_text(st.error())));
    const std::uint64_t file_len = st->size;
    auto unread = [&](int err) {
        return std::unexpected(fmt::format("could not read {}: {}", path.string(), core::errno_text(err)));
    };
    std::vector<std::string> types;
    std::uint64_t offset = 0;
    std::uint8_t head[16];
    while (file_len - offset >= 8) {
        if (auto r = read_exact_at(fd, head, 8, offset); !r) return unread(r.error());
        if (!type_ok(head)) break;
        std::uint32_t size = be32(head);
        std::uint64_t len = size;
        if (size == 1) {
            if (file_len - offset < 16) break;
            if (auto r = read_exact_at(fd, head + 8, 8, offset + 8); !r) return unread(r.error());
            len = be64(head + 8);
        } else if (size == 0) {
            len = file_len - offset;
        }
        if (len < 8) break;
        // The type is added before the box's end is checked, so a last box that is cut short is
        // still listed: one of 500 bytes at offset 900 in a 1,000-byte file appears.
        types.emplace_back(reinterpret_cast<const char*>(head + 4), 4);
        if (len > UINT64_MAX - offset) break;
        offset += len;
        // Leaving here keeps the loop's subtraction from wrapping round when a box claims to reach
        // past the end of the file.
        if (offset >= file_len) break;
    }
    return types;
}

}  // namespace lorvek::commands::capture
