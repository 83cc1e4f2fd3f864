/*
 * Finds a call's row by name and runs it, either inline or as a coroutine on the task pool whose
 * outcome is handed back through App::run_on_main. Exceptions from both paths go through failed(),
 * so they reach the responder as error replies. The rest builds the error texts, writes results as
 * JSON and describes the table.
 */
#include "ipc/dispatcher.hpp"

#include <memory>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace lorvek::ipc {
namespace {

// A body that throws has failed; the call is still settled, with the failure's text.
Reply failed(std::string_view name, std::exception_ptr e) {
    // Kept when something other than a std::exception was thrown, as that carries no text to read.
    std::string what = "unknown failure";
    try {
        std::rethrow_exception(e);
    } catch (const core::json::WriteError& ex) {
        // A record that cannot become JSON, whether the body or the encoder found out.
        return detail::json_error(ex.what());
    } catch (const std::exception& ex) {
        // Exception text may hold bytes that are not UTF-8, so it is cleaned before it goes to the
        // log and the page.
        what = core::unicode::lossy_utf8(ex.what());
    } catch (...) {
    }
    core::log::target("lorvek_lib::ipc")->error("Command {} failed: {}", name, what);
    return Reply::error(what);
}

}  // namespace

std::string Reply::error_json() const {
    // Invalid bytes are replaced first, since text that is not UTF-8 cannot be written as JSON.
    // Should writing still fail, the fallback is itself a valid JSON string.
    auto text = core::json::write_compact(Json(core::unicode::lossy_utf8(this->text)));
    return text ? *text : "\"\"";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace detail {

Reply json_error(std::string_view reason) {
    std::string_view r = reason;
    // Drops the JSON library's own prefix: "[json.exception.type_error.316] invalid byte" becomes
    // "invalid byte". Text without the closing "] " stays whole.
    if (r.starts_with("[json.exception.")) {
        if (auto end = r.find("] "); end != std::string_view::npos) r.remove_prefix(end + 2);
    }
    return Reply::error(fmt::format("JSON error: {}", r));
}

Reply encode_json(const Json& value) {
    auto text = core::json::write_compact(value);
    if (!text) return json_error(text.error());
    return Reply::json(std::move(*text));
}

}  // namespace detail

core::json::Value describe_table(std::span<const CommandRow> table) {
    core::json::Value rows = core::json::Value::array();
    for (const auto& row : table) {
        // Starts as an empty array, so a row without arguments is listed with [].
        core::json::Value args = core::json::Value::array();
        for (const auto& a : row.args) args.push_back({{"key", a.key}, {"kind", a.kind}});
        rows.push_back({{"name", row.name}, {"runs", row.runs == Runs::main ? "main" : "task"}, {"args", std::move(args)}});
    }
    return {{"commands", std::move(rows)}};
}

bool dispatch(App& app, std::span<const CommandRow> table, std::string_view name, Payload args, Responder respond) {
    // The first row with the name wins. `args` and `respond` are moved from only on a match, so
    // after false the caller can still use `respond`.
    for (const auto& row : table) {
        if (row.name == name) {
            run_row(app, row, std::move(args), std::move(respond));
            return true;
        }
    }
    return false;
}

void run_row(App& app, const CommandRow& r, Payload args, Responder respond) {
    const CommandRow* row = &r;
    if (row->runs == Runs::main) {
        Reply reply;
        try {
            reply = row->main(app, args);
        } catch (...) {
            reply = failed(row->name, std::current_exception());
        }
        // Outside the try block, so an exception from the responder itself is not taken for a
        // failed command and answered a second time.
        respond(std::move(reply));
        return;
    }
    // The copies made of `settle` and of the function given to run_on_main all share this one
    // responder.
    auto shared_respond = std::make_shared<Responder>(std::move(respond));
    auto settle = [&app, shared_respond](Reply reply) {
        app.run_on_main([shared_respond, reply = std::move(reply)]() mutable { (*shared_respond)(std::move(reply)); });
    };
    // The payload moves into the coroutine, which outlives this call. The completion handler gets
    // either an exception or the reply, and settles once with whichever came.
    boost::asio::co_spawn(core::runtime::task_pool(), row->task(app, std::move(args)),
                          [settle, name = row->name](std::exception_ptr e, Reply reply) {
                              settle(e ? failed(name, e) : std::move(reply));
                          });
}

}  // namespace lorvek::ipc
