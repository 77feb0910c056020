/*
 * Reads a whole small regular file into a string, refusing one over a size cap, and makes a text
 * stamp from a file's device, inode, size and modification time, so that a change to the file
 * changes the stamp.
 */
#include "platform/small_file.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/files_posix.h"

namespace platform {

SmallFileResult ReadSmallFile(const std::string& path, size_t most, std::string& text) {
    text.clear();
    ScopedFd fd;
    struct stat info {};
    std::string why;
    const int opened = OpenRegularToRead(path, fd, info, why);
    if (opened <= 0) {
        // An open that returns 0 is always kMissing; a failed open is kNotRegular only when its
        // reason is kNotRegularFile, and kMissing for any other reason.
        return opened == 0 || why != kNotRegularFile ? SmallFileResult::kMissing
                                                     : SmallFileResult::kNotRegular;
    }
    // The size found at open refuses a large file before anything is read.
    if (static_cast<unsigned long long>(info.st_size) > most) {
        return SmallFileResult::kTooLarge;
    }
    char chunk[8192];
    for (;;) {
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return SmallFileResult::kMissing;
        }
        if (got == 0) {
            return SmallFileResult::kRead;
        }
        text.append(chunk, static_cast<size_t>(got));
        if (text.size() > most) {  // grown since it was looked at
            return SmallFileResult::kTooLarge;
        }
    }
}

std::string FileStamp(const std::string& path) {
    FileIdentity identity;
    if (!StatIdentity(path, identity)) {
        return "";
    }
    // For device 2049, inode 77, size 10 and mtime 5.3 the stamp is "2049:77:10:5.3".
    return std::to_string(identity.device) + ":" + std::to_string(identity.inode) + ":" +
           std::to_string(identity.size) + ":" + std::to_string(identity.mtime_sec) + "." +
           std::to_string(identity.mtime_nsec);
}

}  // namespace platform
