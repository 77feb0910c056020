// Atomic replacement and locks, for the Linux stand-ins' small text files; they are read
// through platform/file.h.
#pragma once

#include <cstddef>
#include <string>

#include "platform/posix/scoped_fd_posix.h"

namespace platform {

// The largest stand-in file we read or write. A table that grew past it is treated as
// damaged rather than read into memory before every log entry.
constexpr size_t kMaxStandinFileBytes = 8u << 20;

// Writes all `size` bytes of `data`, again after an interruption. Returns how many went out;
// `error` is 0 when all did, else the errno that stopped it (ENOSPC for a write that took
// nothing).
size_t WriteAll(int fd, const char* data, size_t size, int& error);

// Writes a new file beside `path`, flushes it to disk and renames it over `path`, so that a
// reader sees the old content or the new one, never a part. A symbolic link at `path` is
// kept: its target is replaced. The new file is always PATH.new, taken under a lock, so a
// writer killed half-way leaves at most that one file, which the next writer reuses. False
// when any step fails or the text is larger than kMaxStandinFileBytes.
bool ReplaceFile(const std::string& path, const std::string& text);

// Opens (creating it if needed) the lock file `path` and takes an exclusive lock on it, held
// until the descriptor is closed; no descriptor when either fails.
ScopedFd LockFile(const std::string& path);

}  // namespace platform
