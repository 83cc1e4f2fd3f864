// The command table: one row per command, in groups. To add a command, write its body in its
// group's folder, commands/<group>/, and add its row here under its group; nothing else changes.
//   main_command(name, body, arg<kind>("key")...)  runs on the main thread, answers at once
//   task_command(name, body, arg<kind>("key")...)  runs as a task on the async runtime
//   blocking_command(name, slots, body, arg<kind>("key")...)  a look through files, on the blocking
//                                                  pool in one of `slots`
#include "startup/table.hpp"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/page_jobs.hpp"
#include "ipc/dispatcher.hpp"

#include "commands/game/act_status.hpp"
#include "commands/auth/auth.hpp"
#include "commands/hotkeys/hotkey_queue.hpp"
#include "commands/hotkeys/hotkeys.hpp"
#include "commands/overlay/overlay.hpp"
#include "commands/game/game_process.hpp"
#include "commands/capture/capture_sources.hpp"
#include "commands/media/export.hpp"
#include "commands/capture/h264_encoder.hpp"
#include "commands/capture/recording_config.hpp"
#include "commands/recordings/file_access.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/recordings/library.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/recordings/media_commands.hpp"
#include "commands/record/save_buffer.hpp"
#include "commands/record/state.hpp"
#include "commands/recordings/streams.hpp"
#include "commands/recordings/timeline.hpp"
#include "commands/settings.hpp"
#include "commands/system.hpp"
#include "commands/media/transcode.hpp"
#include "commands/media/upload.hpp"

namespace lorvek::startup {

using ipc::CommandRow;
using ipc::main_command;
using ipc::blocking_command;
using core::runtime::library_jobs;
using ipc::task_command;
using ipc::arg;

// Builds the rows on the first call and hands out a view of that same array from then on. run()
// captures the span in its invoke callback and dispatch() below keeps pointers to single rows, so
// the array must neither move nor go away while the program runs. A new command therefore belongs
// in the initializer, not in code that adds rows later. The two using directives stay inside the
// function, which keeps short names such as Text and record:: out of the rest of the namespace.
std::span<const CommandRow> command_table() {
    using namespace ipc::kind;
    using namespace lorvek::commands;
    // The kind of a row decides where its body runs, so changing it moves the body to another
    // thread, along with the state it touches. A main_command body holds up the event loop until
    // it returns; work that waits, such as stop_recording or upload_file, is a task, which leaves
    // cancel_upload free to run on the main thread meanwhile. File looks take their slots from
    // library_jobs and the two process looks from game::process_looks. Record kinds name their
    // reader in the row: pending_action_from_json reads "entry" for the queue_hotkey_action
    // overload that takes a PendingAction.
    static const std::vector<CommandRow> rows = {
        // settings
        main_command("get_settings", &get_settings),
        main_command("set_game_process_path", &set_game_process_path, arg<Text>("path")),
        main_command("set_act_log_dir", &set_act_log_dir, arg<Text>("path")),
        main_command("set_act_source", &set_act_source, arg<Text>("source")),
        main_command("set_active_game", &set_active_game, arg<Text>("game")),
        main_command("set_act_ws_url", &set_act_ws_url, arg<Text>("url")),

        // tokens
        main_command("store_token", &auth::store_token, arg<Text>("token")),
        main_command("store_tokens", &auth::store_tokens, arg<Text>("token"), arg<OptText>("refreshToken")),
        main_command("get_stored_token", &auth::get_stored_token),
        main_command("get_stored_tokens", &auth::get_stored_tokens),
        main_command("clear_token", &auth::clear_token),

        // clock and install kind
        main_command("clock_sample", &clock_sample),
        main_command("install_kind", &install_kind),

        // recording control
        task_command("start_recording", &record::start_recording,
                     arg<OptRecord<&capture::read_recording_config>>("config")),
        task_command("stop_recording", &record::stop_recording),
        main_command("get_recording_status", &record::get_recording_status),
        task_command("save_buffer", &record::save_buffer, arg<U32>("seconds"), arg<OptText>("label"),
                     arg<OptText>("combatStartedAtUtc"), arg<OptText>("combatEndedAtUtc"), arg<OptText>("zoneId"),
                     arg<OptText>("zoneName"), arg<OptText>("segmentOutcome"), arg<OptI32>("segmentIndex")),
        main_command("log_timeline_event", &record::log_timeline_event, arg<Text>("event"), arg<OptJsonValue>("detail")),

        // media: capture sources, encoder, region
        main_command("get_recording_sources", &capture::get_recording_sources),
        task_command("get_encoder_info", &capture::get_encoder_info),
        task_command("probe_media_duration", &record::probe_media_duration, arg<Text>("filePath")),
        task_command("pick_recording_region", &record::pick_recording_region),

        // recordings library and streams
        blocking_command("get_recent_recordings", library_jobs, &record::get_recent_recordings),
        blocking_command("get_file_metadata", library_jobs, &record::get_file_metadata, arg<Text>("filePath")),
        blocking_command("get_recording_meta", library_jobs, &record::get_recording_meta, arg<Text>("filePath")),
        blocking_command("file_size", library_jobs, &record::file_size, arg<Text>("filePath")),
        read_command("read_file_bytes", &record::read_file_bytes, arg<Text>("filePath")),
        read_command("read_file_range", &record::read_file_range, arg<Text>("filePath"), arg<U64>("offset"),
                     arg<U32>("len")),
        read_command("read_text_file", &record::read_text_file, arg<Text>("filePath")),
        read_command("read_recording_file", &record::read_recording_file, arg<OptText>("filePath")),
        blocking_command("delete_file", library_jobs, &record::delete_file, arg<Text>("filePath")),
        blocking_command("delete_recording_file", library_jobs, &record::delete_recording_file, arg<Text>("filePath")),
        blocking_command("stream_file_size", library_jobs, &record::stream_file_size, arg<Text>("filePath"), arg<Text>("videoId")),
        read_command("read_stream_range", &record::read_stream_range, arg<Text>("filePath"), arg<Text>("videoId"),
                     arg<U64>("offset"), arg<U32>("len")),
        blocking_command("list_pending_streams", library_jobs, &record::list_pending_streams, arg<OptText>("outputDir")),
        blocking_command("mark_recording_stream", library_jobs, &record::mark_recording_stream, arg<Text>("filePath"),
                     arg<Text>("videoId"), arg<Text>("sessionId")),
        blocking_command("clear_recording_stream", library_jobs, &record::clear_recording_stream, arg<Text>("filePath"),
                     arg<OptText>("videoId")),
        task_command("export_clip", &media::export_clip, arg<Text>("inputUrl"), arg<F64>("startSecs"),
                     arg<F64>("durationSecs"), arg<Text>("outputPath")),
        task_command("remux_to_mp4", &media::remux_to_mp4, arg<Text>("filePath")),
        task_command("finish_recording_file", &record::finish_recording_file, arg<Text>("filePath")),
        task_command("transcode_for_upload", &media::transcode_for_upload, arg<Text>("inputPath"), arg<OptU8>("crf"),
                     arg<OptU32>("maxHeight"), arg<OptU32>("audioBitrateKbps"),
                     arg<OptRecord<&media::read_encoder_preference>>("encoder")),
        task_command("upload_file", &media::upload_file, arg<Text>("uploadId"), arg<Text>("filePath"), arg<Text>("url"),
                     arg<Text>("method"), arg<Text>("body"), arg<OptJsonValue>("headers"), arg<OptText>("fieldName"),
                     arg<OptText>("fileName"), arg<OptText>("contentType")),
        task_command("send_stream_part", &media::send_stream_part, arg<Text>("uploadId"), arg<Text>("filePath"),
                     arg<OptText>("videoId"), arg<U64>("offset"), arg<U32>("len"), arg<Text>("url"),
                     arg<OptJsonValue>("headers")),
        main_command("cancel_upload", &media::cancel_upload, arg<Text>("uploadId")),

        // game integration
        blocking_command("get_game_process_status", game::process_looks, &game::get_game_process_status),
        blocking_command("is_game_process_running", game::process_looks, &game::is_game_process_running, arg<Text>("hint")),
        main_command("get_act_status", &game::get_act_status),

        // hotkeys and action queue (the queue's bodies share their names with the record operations
        // they call, so each row names the App overload)
        main_command("set_hotkeys", &hotkeys::set_hotkeys, arg<Record<&app::read_hotkey_bindings>>("bindings")),
        main_command("get_hotkey_status", &hotkeys::get_hotkey_status),
        main_command("queue_hotkey_action",
                     static_cast<std::expected<std::size_t, std::string> (*)(ipc::App&, hotkeys::PendingAction)>(
                         &hotkeys::queue_hotkey_action),
                     arg<Record<&hotkeys::pending_action_from_json>>("entry")),
        main_command("drain_hotkey_actions",
                     static_cast<std::expected<std::vector<hotkeys::PendingAction>, std::string> (*)(ipc::App&)>(
                         &hotkeys::drain_hotkey_actions)),
        main_command("ack_hotkey_action",
                     static_cast<std::expected<std::size_t, std::string> (*)(ipc::App&, std::string)>(
                         &hotkeys::ack_hotkey_action),
                     arg<Text>("clientRef")),

        // overlay
        task_command("overlay_render", &overlay::overlay_render, arg<JsonValue>("frame")),
        main_command("overlay_stop", &overlay::overlay_stop),
        main_command("set_overlay_settings", &overlay::set_overlay_settings, arg<Record<&app::read_overlay_settings>>("overlay")),
        task_command("get_overlay_status", &overlay::get_overlay_status),

    };
    // The vector converts to a span here without copying a row. That works only because rows is
    // static: with an ordinary local, the caller would be left with a view of freed memory.
    return rows;
}

// Finds the row by name and passes the call on to ipc::run_row. The result says only whether the
// name is in the table: true does not mean that the command succeeded, or even that it has
// finished, since a task row does its work on the async runtime. On false nothing has run and
// respond has not been called, so the caller has to deal with the unknown name itself. App is
// taken by reference and has to outlive the work a row starts; in run() it lives until the process
// ends.
bool dispatch(ipc::App& app, std::string_view name, ipc::Payload args, ipc::Responder respond) {
    // The index is built once, by the first call, and only read afterwards. The language makes
    // other threads that arrive during the building wait for it, so no lock is needed here. Later
    // calls cost one hash lookup instead of a walk through the table.
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandRow*> map;
        // The loop variable must be a reference: the address stored is that of the row inside the
        // table, while a copy would be gone after each turn. The map holds just a view of the name
        // and this pointer, and so relies on the table staying in place. emplace keeps the entry
        // that is already there, so if two rows had the same name, the upper one would answer and
        // the lower one could not be reached from here.
        for (const auto& row : command_table()) map.emplace(row.name, &row);
        return map;
    }();
    // The match is exact, including case and underscores: "file_size" and "stream_file_size" are
    // separate commands, and "File_Size" finds nothing. The lookup takes the name as a view, so no
    // string is built for it.
    auto it = index.find(name);
    // An empty name ends here too, as no row has one. This test has to come before the iterator is
    // used, because end() points at no row.
    if (it == index.end()) return false;
    // Both args and respond are given away here and must not be used after this line. The row is
    // passed by reference straight from the table, which a task may rely on after this function
    // has returned.
    ipc::run_row(app, *it->second, std::move(args), std::move(respond));
    return true;
}

}  // namespace lorvek::startup
