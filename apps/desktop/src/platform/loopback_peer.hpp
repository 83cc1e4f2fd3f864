// Who is on the other end of a loopback TCP connection: the local process that owns the peer's
// socket, looked for among this process's own children.
#pragma once

#include <cstdint>
#include <optional>

namespace lorvek::platform {

// The child of this process that holds the other end of the connected socket `fd`, when the peer
// is one; none for any other peer (another user's or an unrelated process, or this one).
std::optional<std::uint32_t> loopback_peer_child(int fd);

}  // namespace lorvek::platform
