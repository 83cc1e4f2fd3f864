// Who is on the other end of a loopback TCP connection: whether one given child of this process owns
// the peer's socket.
#pragma once

#include <cstdint>
#include <optional>

namespace lorvek::platform {

// True when `pid` is a child of this process and holds the other end of the connected socket `fd`.
// (SO_PEERCRED carries no pid for TCP, so the kernel's socket table names the holder instead.)
bool loopback_peer_is(int fd, std::uint32_t pid);

}  // namespace lorvek::platform
