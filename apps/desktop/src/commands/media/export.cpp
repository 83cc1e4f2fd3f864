#include "commands/media/export.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <system_error>

#include "app/curl_easy.hpp"
#include "app/web_address.hpp"
#include "app/tools.hpp"
#include "commands/tools/media_tools.hpp"
#include "commands/recordings/file_access.hpp"
#include "commands/recordings/library.hpp"
#include "core/ascii.hpp"
#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include "core/page_jobs.hpp"
#include "core/pending_output.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::media {

namespace fs = std::filesystem;

std::string last_output_line(std::string_view text) {
    // A CR belongs to the separator only right before an LF; a lone CR at the end stays in the line.
    if (text.ends_with("\r\n")) text.remove_suffix(2);
    else if (text.ends_with('\n')) text.remove_suffix(1);
    const auto nl = text.rfind('\n');
    return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::string ffmpeg_failure_text(const core::ExitStatus& status, std::string_view error_output) {
    const std::string text = core::unicode::lossy_utf8(error_output);
    if (core::unicode::trim_white_space(text).empty())
        return fmt::format("ffmpeg exited with status {}", tools::exit_code_text(status));
    return fmt::format("ffmpeg failed: {}", last_output_line(text));
}

namespace {

// An https address anywhere, or plain http to this computer, as the parser read it; else nothing.
std::optional<app::WebAddress> web_source(std::string_view text) {
    auto address = app::WebAddress::parse(text, "The clip's address", [](const std::string& scheme) -> std::optional<std::string> {
        if (scheme == "http" || scheme == "https") return std::nullopt;
        return scheme;
    });
    if (!address || (address->scheme() == "http" && !address->loopback())) return std::nullopt;
    return std::move(*address);
}

// Something ffmpeg would read as a protocol (ftp:, concat:, subfile,,…:, data:, …): a local source
// is an absolute path, so anything else with a colon is one.
bool names_a_protocol(std::string_view text) { return !text.starts_with('/') && text.find(':') != std::string_view::npos; }

}  // namespace

ExportSource export_source_kind(std::string_view text) {
    if (core::ascii::istarts_with(text, "https:") || core::ascii::istarts_with(text, "http:")) {
        const auto address = web_source(text);
        if (!address) return ExportSource::refused;
        return address->scheme() == "https" ? ExportSource::https : ExportSource::loopback_http;
    }
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return names_a_protocol(text) ? ExportSource::refused : ExportSource::file;
    return names_a_protocol(text) ? ExportSource::refused : ExportSource::file;
}

bool is_web_address(std::string_view text) {
    const ExportSource kind = export_source_kind(text);
    return kind == ExportSource::https || kind == ExportSource::loopback_http;
}

std::string ffmpeg_input_arg(const std::string& input) {
    if (auto address = web_source(input)) return address->url();
    return tools::media_path_arg(input);
}

std::string seconds_arg(double secs) { return fmt::format("{:.3f}", secs > 0 ? secs : 0.0); }

std::vector<std::string> export_clip_args(const std::string& input_url, double start_secs, double duration_secs,
                                          const std::string& output_path, const std::optional<std::string>& muxer) {
    // ffmpeg may follow nothing the source did not name: no other protocol, and from a local file or
    // loopback no playlist at all (one could name any file of the machine or any host).
    std::vector<std::string> args{"-y"};
    switch (export_source_kind(input_url)) {
        case ExportSource::https:
            // ffmpeg takes any certificate unless told to check it, against the system's authorities.
            // No redirect: one could lead to plain http on a network host.
            args.insert(args.end(), {"-protocol_whitelist", "https,tls,tcp,crypto", "-max_redirects", "0", "-tls_verify", "1"});
            if (auto ca = app::system_ca_file()) args.insert(args.end(), {"-ca_file", *ca});
            break;
        case ExportSource::loopback_http:
            // A redirect would carry plain http from this computer to any host.
            args.insert(args.end(), {"-protocol_whitelist", "http,tcp", "-max_redirects", "0", "-format_whitelist",
                                     std::string(kClipContainers)});
            break;
        default:
            args.insert(args.end(), {"-protocol_whitelist", "file", "-format_whitelist", std::string(kClipContainers)});
            break;
    }
    args.insert(args.end(), {"-ss", seconds_arg(start_secs), "-i", ffmpeg_input_arg(input_url), "-t",
                             seconds_arg(duration_secs), "-c", "copy"});
    if (muxer) args.insert(args.end(), {"-f", *muxer});
    args.push_back(tools::media_path_arg(output_path));
    return args;
}

std::optional<std::string> clip_muxer(const fs::path& output) {
    static constexpr std::pair<std::string_view, std::string_view> kMuxers[] = {
        {".mp4", "mp4"}, {".m4v", "mp4"}, {".mov", "mov"}, {".mkv", "matroska"}, {".webm", "webm"}, {".avi", "avi"}};
    const std::string ext = core::ascii::to_lower(output.extension().string());
    for (const auto& [e, muxer] : kMuxers)
        if (ext == e) return std::string(muxer);
    return std::nullopt;
}

bool looks_like_playlist(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view text = head;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    for (std::string_view mark : {"#extm3u", "#ext", "ffconcat", "[playlist]", "<?xml", "<mpd", "<smil", "v=0"})
        if (core::ascii::istarts_with(text, mark)) return true;
    return false;
}

std::expected<fs::path, std::string> check_export_output(record::LiveRecording& state, const app::PathGrants& grants,
                                                    const std::string& output_path) {
    const fs::path given(output_path);
    if (!given.is_absolute() || !given.has_filename())
        return std::unexpected(fmt::format("The output path must be an absolute file path: {}", output_path));
    for (const auto& part : given)
        if (part == "..") return std::unexpected(fmt::format("The output path may not climb out of a folder: {}", output_path));
    const auto lst = core::io::info(given, /*follow_links=*/false);
    const bool exists = lst.has_value();
    if (exists && lst->kind != core::io::Kind::regular)
        return std::unexpected(lst->kind == core::io::Kind::symlink
                                   ? fmt::format("Refusing to write through a link: {}", output_path)
                                   : std::string(record::kNotAFile));
    // The save dialog asked the user, overwriting included.
    if (grants.is_save_target(given)) {
        if (auto target = app::canonical_folder_and_name(given)) return *target;
    }
    auto root = state.root();
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    const fs::path root_canonical = fs::canonical(fs::path(*root), ec);
    const fs::path target = fs::weakly_canonical(given, ec);
    if (ec || root_canonical.empty() || !record::lies_within(target, root_canonical))
        return std::unexpected(std::string(kOutputOutsideRoot));
    if (exists && !grants.is_created_output(target))
        return std::unexpected(fmt::format("Refusing to overwrite {}: Lorvek did not create it", output_path));
    return target;
}

void to_json(core::json::Value& j, const RemuxResult& r) {
    j = core::json::Value::object();
    j["output_path"] = r.output_path;
    j["remuxed"] = r.remuxed;
}

std::vector<std::string> remux_args(const std::string& input, const std::string& temp_output) {
    // The temporary name does not end in .mp4, so the container is named.
    return {"-y", "-i", tools::media_path_arg(input), "-c", "copy", "-movflags", "+faststart", "-f", "mp4",
            tools::media_path_arg(temp_output)};
}

std::expected<std::string, std::string> run_export_clip(record::LiveRecording& state, app::PathGrants& grants,
                                                        const std::string& input_url,
                                                        double start_secs, double duration_secs,
                                                        const std::string& output_path) {
    if (core::unicode::trim_white_space(input_url).empty()) return std::unexpected(std::string(kInputUrlRequired));
    if (!(duration_secs > 0)) return std::unexpected(std::string(kDurationMustBePositive));
    const ExportSource kind = export_source_kind(input_url);
    if (kind == ExportSource::refused) return std::unexpected(fmt::format(fmt::runtime(kSourceNotAllowed), input_url));
    // A local source is read through the descriptor of the file that was checked.
    std::optional<record::CheckedInput> local;
    std::string source = input_url;
    if (kind == ExportSource::file) {
        auto checked = record::open_checked_input(state, grants, input_url);
        if (!checked) return std::unexpected(checked.error());
        if (!*checked) return std::unexpected(fmt::format("File does not exist: {}", core::unicode::lossy_utf8(input_url)));
        local = std::move(**checked);
        source = local->tool_path;
        if (looks_like_playlist(source)) return std::unexpected(fmt::format(fmt::runtime(kSourceIsPlaylist), input_url));
    }
    auto target = check_export_output(state, grants, output_path);
    if (!target) return std::unexpected(target.error());
    const auto muxer = clip_muxer(*target);
    if (!muxer) return std::unexpected(fmt::format(fmt::runtime(kClipExtension), output_path));
    const fs::path folder = target->parent_path();
    if (!folder.empty()) {
        // The checked folder is canonical: made with no link followed, nothing lands elsewhere.
        if (auto made = core::io::make_directories_no_links(folder); !made) {
            if (made.error() == ELOOP) return std::unexpected(fmt::format("Refusing to write through a link: {}", output_path));
            return std::unexpected(fmt::format("mkdir failed: {}", core::errno_text(made.error())));
        }
        // A link made in the meantime must not carry the output elsewhere.
        if (auto again = check_export_output(state, grants, output_path); !again || *again != *target)
            return std::unexpected(again ? std::string(kOutputOutsideRoot) : again.error());
    }
    // Written under a name nobody can guess in the folder opened with no link on its way, then moved
    // onto the output's name: a folder swapped for a link, or a link planted at the name, leads the
    // clip nowhere else.
    auto pending = core::io::PendingOutput::create(*target, "export");
    if (!pending) {
        if (pending.error() == ELOOP) return std::unexpected(fmt::format("Refusing to write through a link: {}", output_path));
        return std::unexpected(fmt::format("Failed to create a file in {}: {}", core::unicode::path_text_lossy(folder),
                                           core::errno_text(pending.error())));
    }
    auto child = app::tools::ffmpeg_command()
                     .args(export_clip_args(source, start_secs, duration_secs, pending->writer_path(), muxer))
                     .std_in(core::Stdio::null)
                     .std_out(core::Stdio::null)
                     .std_err(core::Stdio::null)
                     .spawn();
    if (!child) return std::unexpected(fmt::format("ffmpeg launch failed: {}", child.error()));
    std::optional<core::ExitStatus> status = child->wait_for(tools::kCopyBound);
    if (!status) {
        child->kill();
        (void)child->wait();
        return std::unexpected(std::string("ffmpeg did not finish the export in time"));
    }
    if (!status->success()) return std::unexpected(fmt::format("ffmpeg exited with status {}", tools::exit_code_text(*status)));
    // The check above let only a file this program made (or one the save dialog named) stand here.
    if (auto placed = pending->place(/*replace=*/true); !placed)
        return std::unexpected(fmt::format("Could not move the clip into place at {}: {}", output_path,
                                           core::errno_text(placed.error())));
    grants.note_created_output(*target);
    return output_path;
}

namespace {

// An extension is what follows the last dot of the name, unless that dot is its first character.
std::optional<std::string> lower_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!core::unicode::is_valid_utf8(ext)) return std::nullopt;
    return core::ascii::to_lower(ext);
}

void grant_when_readable(record::LiveRecording& state, app::PathGrants& grants, const std::string& input,
                         const fs::path& output) {
    if (auto access = record::check_path_access(state, grants, input, record::Access::reading))
        record::grant_output_of(state, grants, **access, output);
}

}  // namespace

std::expected<RemuxResult, std::string> run_remux_to_mp4(record::LiveRecording& state, app::PathGrants& grants,
                                                        const std::string& file_path) {
    auto checked = record::open_checked_input(state, grants, file_path);
    if (!checked) return std::unexpected(checked.error());
    if (!*checked) return std::unexpected(fmt::format("File does not exist: {}", core::unicode::lossy_utf8(file_path)));
    const fs::path input = (*checked)->canonical;
    std::error_code ec;
    const auto ext = lower_extension(input);
    if (!ext || (*ext != "mkv" && *ext != "avi")) return RemuxResult{file_path, false};
    fs::path target = input;
    target.replace_extension("mp4");
    const std::string target_text = core::unicode::path_text_lossy(target);
    if (fs::exists(fs::symlink_status(target, ec))) {
        if (fs::is_symlink(fs::symlink_status(target, ec)))
            return std::unexpected(fmt::format("Refusing to hand out {}: it is a link", target_text));
        grant_when_readable(state, grants, file_path, target);
        return RemuxResult{target_text, false};
    }
    // Written beside the target under a name nobody can guess, then moved onto a name still free.
    auto pending = core::io::PendingOutput::create(target, "remux");
    if (!pending)
        return std::unexpected(fmt::format("Could not start the remuxed file beside {}: {}", target_text,
                                           core::errno_text(pending.error())));
    auto out = app::tools::ffmpeg_command().args(remux_args((*checked)->tool_path, pending->writer_path())).output(tools::kCopyBound);
    if (!out) return std::unexpected(fmt::format("ffmpeg launch failed: {}", out.error()));
    if (!out->status.success()) return std::unexpected(ffmpeg_failure_text(out->status, out->stderr_text));
    if (auto placed = pending->place(/*replace=*/false); !placed)
        return std::unexpected(fmt::format("Could not move the remuxed file into place at {}: {}", target_text,
                                           core::errno_text(placed.error())));
    grant_when_readable(state, grants, file_path, target);
    return RemuxResult{target_text, true};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The jobs are named and capture by reference: GCC 12 destroys a by-value capture twice when the
// lambda is a temporary inside the co_await expression. The parameters outlive the await.
core::runtime::Task<std::expected<std::string, std::string>> export_clip(ipc::App& app, std::string input_url,
                                                                         double start_secs, double duration_secs,
                                                                         std::string output_path) {
    auto& state = app.state<record::LiveRecording>();
    auto& grants = app.state<app::PathGrants>();
    auto job = [&] { return run_export_clip(state, grants, input_url, start_secs, duration_secs, output_path); };
    std::expected<std::string, std::string> result = co_await core::runtime::run_page_job(core::runtime::media_jobs, job);
    co_return result;
}

core::runtime::Task<std::expected<RemuxResult, std::string>> remux_to_mp4(ipc::App& app, std::string file_path) {
    auto& state = app.state<record::LiveRecording>();
    auto& grants = app.state<app::PathGrants>();
    auto job = [&] { return run_remux_to_mp4(state, grants, file_path); };
    std::expected<RemuxResult, std::string> result = co_await core::runtime::run_page_job(core::runtime::media_jobs, job);
    co_return result;
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::media
