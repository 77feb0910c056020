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

namespace {

FileIdentity IdentityOf(const struct stat& info) {
    FileIdentity identity;
    identity.device = static_cast<unsigned long long>(info.st_dev);
    identity.inode = static_cast<unsigned long long>(info.st_ino);
    identity.size = static_cast<unsigned long long>(info.st_size);
    identity.mtime_sec = static_cast<long long>(info.st_mtim.tv_sec);
    identity.mtime_nsec = static_cast<long long>(info.st_mtim.tv_nsec);
    return identity;
}

}  // namespace

const char kNotRegularFile[] = "not a regular file";

int OpenRegularToRead(const std::string& path, ScopedFd& fd, struct stat& info, std::string& why) {
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || fstat(fd.get(), &info) != 0) {
        why = std::strerror(errno);
        const bool missing = errno == ENOENT;
        fd.reset();
        return missing ? 0 : -1;
    }
    if (!S_ISREG(info.st_mode)) {
        why = kNotRegularFile;
        fd.reset();
        return -1;
    }
    return 1;
}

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

bool StatIdentity(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    identity = IdentityOf(info);
    return true;
}

int ReadWholeFile(const std::string& path, std::string& text, std::string* why,
                  FileIdentity* identity) {
    text.clear();
    const auto refuse = [why](const std::string& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return -1;
    };
    ScopedFd fd;
    struct stat info {};
    std::string reason;
    const int opened = OpenRegularToRead(path, fd, info, reason);
    if (opened <= 0) {
        return opened == 0 ? 0 : refuse(reason);
    }
    if (static_cast<unsigned long long>(info.st_size) > kMaxStandinFileBytes) {
        return refuse("larger than 8 MiB");
    }
    text.reserve(static_cast<size_t>(info.st_size));
    char chunk[8192];
    ssize_t got;
    while ((got = read(fd.get(), chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxStandinFileBytes) {
            break;  // an error, or a file that grew past the limit while we read it
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    if (got != 0) {
        text.clear();
        return refuse(got < 0 ? std::strerror(errno) : "larger than 8 MiB");
    }
    if (identity != nullptr) {
        *identity = IdentityOf(info);
    }
    return 1;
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
