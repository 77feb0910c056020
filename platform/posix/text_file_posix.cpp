#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/scoped_fd_posix.h"
#include "platform/text_file.h"

namespace platform {
namespace {

const char kNotRegular[] = "not a regular file";

}  // namespace

int CheckRegularFile(const std::string& path, std::string& error) {
    const ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0) {
        error = std::strerror(errno);
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISREG(info.st_mode)) {
        error = kNotRegular;
        return -1;
    }
    return 1;
}

void PrepareEntryWrites() {
    // A write past the limit then fails with EFBIG, so that the entry is cut back and the
    // loss reported; by default the signal ends the process.
    signal(SIGXFSZ, SIG_IGN);
}

bool WriteTextEntry(const std::string& path, const std::string& text, EntryMode mode,
                    std::string& error) {
    // Not blocking: a FIFO without a reader fails at once instead of holding the server.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                      (mode == EntryMode::kReplace ? O_TRUNC : O_APPEND);
    ScopedFd fd(open(path.c_str(), flags, 0644));
    if (!fd) {
        error = errno == ENXIO ? kNotRegular : std::strerror(errno);
        return false;
    }
    // Only a regular file is a log: a FIFO or a device would take entries that nobody keeps,
    // or block the server.
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = kNotRegular;
        return false;
    }
    const off_t before = info.st_size;
    // One write for the whole entry; a second only when the first was cut short, which also
    // tells why (no space, a size limit).
    size_t done = 0;
    int failure = 0;
    while (done < text.size()) {
        const ssize_t put = write(fd.get(), text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            failure = put < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(put);
    }
    if (failure != 0 && done > 0) {
        (void)!ftruncate(fd.get(), before);  // no part of an entry may stay behind
    }
    // Closed here rather than by the owner: a file system may report lost data only now.
    if (close(fd.release()) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0) {
        error = std::strerror(failure);
        return false;
    }
    return true;
}

}  // namespace platform
