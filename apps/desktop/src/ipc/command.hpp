// Building one command wrapper from its table row: decode the arguments in order by key and
// kind, call the body with the application handle and the decoded values, encode the outcome.
//
//   main_command("read_file_range", &commands::read_file_range,
//                arg<kind::Text>("filePath"), arg<kind::U64>("offset"), arg<kind::U32>("len"))
//
// A body is `R body(ipc::App&, decoded...)`; a task body may instead return core::runtime::Task<R>.
// R may be a value with a to_json (written compactly), Json, RawBytes, std::optional<T> (null when
// absent), void, or std::expected<any of these, std::string> (the error text rejects the call).
#pragma once

#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/app.hpp"
#include "core/page_jobs.hpp"
#include "core/runtime.hpp"
#include "ipc/byte_replies.hpp"
#include "ipc/args.hpp"
#include "ipc/call.hpp"

namespace lorvek::ipc {

enum class Runs { main, task };

// One argument of a row: its key and its kind's name (kind::name_of).
struct ArgSpec {
    std::string_view key;
    std::string kind;
};

// One row of the command table. A table must outlive every call dispatched through it (the
// real one is static): a running task refers to its row.
struct CommandRow {
    std::string_view name;
    Runs runs;
    std::vector<ArgSpec> args;
    // Decodes, runs and encodes. A main row's handler runs synchronously; a task row's handler
    // is awaited on the runtime.
    std::function<Reply(ipc::App&, const Payload&)> main;
    std::function<core::runtime::Task<Reply>(ipc::App&, Payload)> task;
};

template <class K>
struct Arg {
    std::string_view key;
};
template <class K>
constexpr Arg<K> arg(std::string_view key) {
    return {key};
}

// Texts of argument errors.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<core::runtime::Task<T>> : std::true_type {
    using value_type = T;
};

// "JSON error: {}" for values that cannot be written (a non-UTF-8 text or path).
Reply json_error(std::string_view reason);
Reply encode_json(const Json& value);

template <class R>
Reply encode(R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (is_expected<T>::value) {
        if (!result) return Reply::error(std::string(result.error()));
        if constexpr (std::is_void_v<typename T::value_type>) return Reply::null();
        else return encode(std::move(*result));
    } else if constexpr (std::is_same_v<T, RawBytes>) {
        return Reply::binary(std::move(result.data));
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        return Reply::null();
    } else if constexpr (is_optional<T>::value) {
        if (!result) return Reply::null();
        return encode(std::move(*result));
    } else {
        try {
            return encode_json(Json(std::forward<R>(result)));
        } catch (const core::json::WriteError& e) {
            return json_error(e.what());
        } catch (const nlohmann::ordered_json::exception& e) {
            return json_error(e.what());
        }
    }
}

// Decodes one argument; absent means "reject with this text".
template <class K>
std::expected<typename K::type, std::string> decode(std::string_view command, const Payload& payload, std::string_view key) {
    if (std::holds_alternative<RawBytes>(payload))
        return std::unexpected(invalid_args_text(key, command, bytes_payload_text(command, key)));
    const Json& args = std::get<Json>(payload);
    const Json* value = nullptr;
    if (args.is_object()) {
        if (auto it = args.find(std::string(key)); it != args.end()) value = &*it;
    }
    if (!value) {
        if constexpr (kind::IsOptional<K>) return typename K::type{};
        else return std::unexpected(invalid_args_text(key, command, missing_key_text(command, key)));
    }
    auto read = K::read(*value);
    if (!read) return std::unexpected(invalid_args_text(key, command, read.error()));
    return std::move(*read);
}

// Decodes every argument in order; the first failure wins.
template <class... Ks>
std::expected<std::tuple<typename Ks::type...>, std::string> decode_all(std::string_view command, const Payload& payload,
                                                                       const std::tuple<Arg<Ks>...>& args) {
    std::optional<std::string> failure;
    auto one = [&]<class K>(const Arg<K>& a) -> typename K::type {
        if (failure) return typename K::type{};
        auto r = decode<K>(command, payload, a.key);
        if (!r) {
            failure = std::move(r.error());
            return typename K::type{};
        }
        return std::move(*r);
    };
    // Braced initialisation evaluates left to right, so keys are read in the table's order.
    auto values = std::apply([&](const auto&... a) { return std::tuple<typename Ks::type...>{one(a)...}; }, args);
    if (failure) return std::unexpected(std::move(*failure));
    return values;
}

}  // namespace detail

template <class Body, class... Ks>
CommandRow main_command(std::string_view name, Body body, Arg<Ks>... args) {
    CommandRow row{name, Runs::main, {ArgSpec{args.key, kind::name_of<Ks>()}...}, {}, {}};
    row.main = [name, body, keys = std::make_tuple(args...)](ipc::App& app, const Payload& payload) -> Reply {
        auto decoded = detail::decode_all(name, payload, keys);
        if (!decoded) return Reply::error(std::move(decoded.error()));
        using R = decltype(std::apply([&](auto&&... v) { return body(app, std::move(v)...); }, std::move(*decoded)));
        if constexpr (std::is_void_v<R>) {
            std::apply([&](auto&&... v) { body(app, std::move(v)...); }, std::move(*decoded));
            return Reply::null();
        } else {
            return detail::encode(std::apply([&](auto&&... v) { return body(app, std::move(v)...); }, std::move(*decoded)));
        }
    };
    return row;
}

template <class Body, class... Ks>
CommandRow task_command(std::string_view name, Body body, Arg<Ks>... args) {
    CommandRow row{name, Runs::task, {ArgSpec{args.key, kind::name_of<Ks>()}...}, {}, {}};
    row.task = [name, body, keys = std::make_tuple(args...)](ipc::App& app, Payload payload) -> core::runtime::Task<Reply> {
        auto decoded = detail::decode_all(name, payload, keys);
        if (!decoded) co_return Reply::error(std::move(decoded.error()));
        using R = decltype(std::apply([&](auto&&... v) { return body(app, std::move(v)...); }, std::move(*decoded)));
        if constexpr (detail::is_task<R>::value) {
            using V = typename detail::is_task<R>::value_type;
            auto task = std::apply([&](auto&&... v) { return body(app, std::move(v)...); }, std::move(*decoded));
            if constexpr (std::is_void_v<V>) {
                co_await std::move(task);
                co_return Reply::null();
            } else {
                co_return detail::encode(co_await std::move(task));
            }
        } else if constexpr (std::is_void_v<R>) {
            std::apply([&](auto&&... v) { body(app, std::move(v)...); }, std::move(*decoded));
            co_return Reply::null();
        } else {
            co_return detail::encode(std::apply([&](auto&&... v) { return body(app, std::move(v)...); }, std::move(*decoded)));
        }
    };
    return row;
}

// A byte read for the page: a synchronous body run on the page's work pool (never on the main thread),
// holding one of the read slots, and refused at once when every slot is taken or when the page has
// left too many earlier replies unfetched. A bytes answer is counted in the unfetched ledger here;
// the shell counts it out when the page fetches it or it expires. A text answer is counted in too,
// and out again after the ledger's lifetime.
template <class Body, class... Ks>
CommandRow read_command(std::string_view name, Body body, Arg<Ks>... args) {
    CommandRow row{name, Runs::task, {ArgSpec{args.key, kind::name_of<Ks>()}...}, {}, {}};
    row.task = [name, body, keys = std::make_tuple(args...)](ipc::App& app, Payload payload) -> core::runtime::Task<Reply> {
        auto decoded = detail::decode_all(name, payload, keys);
        if (!decoded) co_return Reply::error(std::move(decoded.error()));
        if (byte_replies::unfetched() >= byte_replies::kUnfetchedLimit) co_return Reply::error(byte_replies::over_limit_text());
        auto& values = *decoded;
        auto job = [&]() -> std::expected<Reply, std::string> {
            return detail::encode(std::apply([&](auto&&... v) { return body(app, std::move(v)...); }, std::move(values)));
        };
        auto done = co_await core::runtime::run_page_job(core::runtime::read_jobs, job, core::runtime::page_work_pool());
        if (!done) co_return Reply::error(std::move(done.error()));
        if (done->kind == Reply::Kind::bytes && !byte_replies::try_hold(done->bytes.size()))
            co_return Reply::error(byte_replies::over_limit_text());
        // A text answer becomes a string in the page at once, at many times its size: it counts in
        // the same ledger for as long as an unfetched byte reply may wait.
        if (done->kind == Reply::Kind::json) {
            if (!byte_replies::try_hold(done->text.size())) co_return Reply::error(byte_replies::over_limit_text());
            byte_replies::release_after_lifetime(co_await boost::asio::this_coro::executor, done->text.size());
        }
        co_return std::move(*done);
    };
    return row;
}

// A synchronous body that looks through files (a listing, a sidecar, a delete): run on the page's
// look pool (the lowest priority) in one of `slots`, never on the main thread, where a root of many sessions or a slow disk
// would hold every other answer up. A call waits its turn for a slot, holding no thread meanwhile.
template <class Body, class... Ks>
CommandRow blocking_command(std::string_view name, core::runtime::QueuedJobSlots& slots, Body body, Arg<Ks>... args) {
    CommandRow row{name, Runs::task, {ArgSpec{args.key, kind::name_of<Ks>()}...}, {}, {}};
    row.task = [name, &slots, body, keys = std::make_tuple(args...)](ipc::App& app, Payload payload) -> core::runtime::Task<Reply> {
        auto decoded = detail::decode_all(name, payload, keys);
        if (!decoded) co_return Reply::error(std::move(decoded.error()));
        auto& values = *decoded;
        auto job = [&]() -> std::expected<Reply, std::string> {
            using R = decltype(std::apply([&](auto&&... v) { return body(app, std::move(v)...); }, std::move(values)));
            if constexpr (std::is_void_v<R>) {
                std::apply([&](auto&&... v) { body(app, std::move(v)...); }, std::move(values));
                return Reply::null();
            } else {
                return detail::encode(std::apply([&](auto&&... v) { return body(app, std::move(v)...); }, std::move(values)));
            }
        };
        auto done = co_await core::runtime::run_queued_page_job(slots, job, core::runtime::page_look_pool());
        if (!done) co_return Reply::error(std::move(done.error()));
        co_return std::move(*done);
    };
    return row;
}

}  // namespace lorvek::ipc
