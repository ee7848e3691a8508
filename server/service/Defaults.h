#pragma once

// The defaults of serve's settings that more than one part of the service
// takes: the settings (ServerOptions.h) and the parts that are given them
// (SessionLimits in SessionHost.h, LoginLimits in LoginChecker.h) use these
// names, so each value is written once. docs/security.md lists them.

#include "Frame.h"

#include <QtGlobal>

namespace etikon::server {

inline constexpr int kDefaultLoginTimeoutMs = 10000;
// The largest frame a client may send after log-in (a call is a few hundred
// bytes); before log-in the smaller of this and kMaxConnectBytes.
inline constexpr quint32 kDefaultMaxRequestBytes = 64 * 1024;
inline constexpr quint32 kMaxConnectBytes = 64 * 1024;
// Unsent replies a session may hold: twice the largest reply, so that one
// full reply can wait behind another.
inline constexpr qint64 kDefaultMaxOutputBytes = 2 * qint64(protocol::kDefaultMaxFrameBytes);
// Threads computing password hashes, and hash computations in flight per
// client address.
inline constexpr int kDefaultLoginThreads = 2;
inline constexpr int kDefaultLoginChecksPerAddress = 2;

}  // namespace etikon::server
