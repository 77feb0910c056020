#include "platform/posix/files_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool WriteAllOf(int fd, const std::string& text) {
    int error = 0;
    return WriteAll(fd, text.data(), text.size(), error) == text.size();
}

// The file a write to `path` must replace: the final target when `path` is a symbolic link.
bool ReplacementTarget(const std::string& path, std::string& target) {
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        target = path;  // a plain file, or none yet
        return true;
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return false;  // a dangling link: where it points is not ours to create
    }
    target = resolved;
    return true;
}

// Opens and locks PATH.new. A writer that waited for the lock may find that the file it
// opened was renamed into place meanwhile; it then starts over on the new PATH.new.
ScopedFd OpenLockedTemporary(const std::string& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        ScopedFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd) {
            return fd;
        }
        struct stat held {};
        struct stat named {};
        if (flock(fd.get(), LOCK_EX) == 0 && fstat(fd.get(), &held) == 0 &&
            stat(temporary.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return fd;
        }
    }
    return ScopedFd();
}

}  // namespace

size_t WriteAll(int fd, const char* data, size_t size, int& error) {
    size_t done = 0;
    error = 0;
    while (done < size) {
        const ssize_t put = write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            error = put < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

ScopedFd LockFile(const std::string& path) {
    ScopedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd && flock(fd.get(), LOCK_EX) != 0) {
        fd.reset();
    }
    return fd;
}

bool ReplaceFile(const std::string& path, const std::string& text) {
    std::string target;
    if (text.size() > kMaxStandinFileBytes || !ReplacementTarget(path, target)) {
        return false;
    }
    const std::string temporary = target + ".new";
    // Held until the end, so the lock is released only after the rename.
    const ScopedFd fd = OpenLockedTemporary(temporary);
    if (!fd) {
        return false;
    }
    const bool ok = ftruncate(fd.get(), 0) == 0 && WriteAllOf(fd.get(), text) &&
                    fsync(fd.get()) == 0 && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace platform
