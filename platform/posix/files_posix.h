// Whole-file reads and atomic replacement, for the Linux stand-ins' small text files.
#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>

#include "platform/posix/scoped_fd_posix.h"

namespace platform {

// The largest stand-in file we read or write. A table that grew past it is treated as
// damaged rather than read into memory before every log entry.
constexpr size_t kMaxStandinFileBytes = 8u << 20;

// What tells one version of a file from another without reading it: a writer that replaces
// the file by rename makes a new inode, one that writes in place changes the size or the
// modification time.
struct FileIdentity {
    unsigned long long device = 0, inode = 0, size = 0;
    long long mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               mtime_sec == other.mtime_sec && mtime_nsec == other.mtime_nsec;
    }
};

// The reason given for a path that names something other than a regular file.
extern const char kNotRegularFile[];  // "not a regular file"

// Opens `path` to read without blocking (so that a FIFO cannot hang the open) and looks at
// what it names: 1 a regular file, with `fd` and `info` set; 0 nothing; -1 anything else or
// an error, with `why` saying which, for people. Symbolic links are followed.
int OpenRegularToRead(const std::string& path, ScopedFd& fd, struct stat& info, std::string& why);

// Writes all `size` bytes of `data`, again after an interruption. Returns how many went out;
// `error` is 0 when all did, else the errno that stopped it (ENOSPC for a write that took
// nothing).
size_t WriteAll(int fd, const char* data, size_t size, int& error);

// The identity of the file at `path` (links followed), with one stat; false when there is no
// file or it cannot be looked at (errno says why).
bool StatIdentity(const std::string& path, FileIdentity& identity);

// 1 read, 0 the file does not exist, -1 it cannot be read: an error, or a file that is not
// a regular file (a FIFO would block the reader, a device could be endless) or is larger
// than kMaxStandinFileBytes. Symbolic links are followed. On -1 `why`, when given, says
// which of these it was, for people. On 1 `identity`, when given, is that of what was read.
int ReadWholeFile(const std::string& path, std::string& text, std::string* why = nullptr,
                  FileIdentity* identity = nullptr);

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
