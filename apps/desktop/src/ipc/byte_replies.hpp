// The ledger of byte replies the page has not fetched yet. The shell keeps each one under a one-time
// key until the page fetches it; a page that never does (a script, a reload) could otherwise pile
// them up. Byte reads are refused while the ledger is over its bound, and the shell drops a reply
// that waits longer than kUnfetchedLifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace lorvek::ipc::byte_replies {

inline constexpr std::uint64_t kUnfetchedLimit = 128ull * 1024 * 1024;
inline constexpr std::chrono::seconds kUnfetchedLifetime{5};

// Bytes waiting now.
std::uint64_t unfetched();
// Counts a reply in when `size` more fits under the bound (always when nothing waits, so one reply
// of any admitted size can pass); false when it does not.
bool try_hold(std::uint64_t size);
void release(std::uint64_t size);
// Counts `size` out once kUnfetchedLifetime has passed, by a timer on `executor`.
void release_after_lifetime(const boost::asio::any_io_executor& executor, std::uint64_t size);

// The refusal of a read while the bound is reached.
std::string over_limit_text();

}  // namespace lorvek::ipc::byte_replies
