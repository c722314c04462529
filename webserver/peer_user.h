#pragma once

#include <sys/types.h>

#include <optional>

// The user id of the process that opened the other end of an accepted loopback TCP connection, as the
// kernel's socket table records it. Empty when the table has no such socket (the peer is already gone)
// or cannot be asked. Any thread.
std::optional<uid_t> LoopbackPeerUid(int connection);
