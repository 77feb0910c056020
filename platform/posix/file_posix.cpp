/*
 * Opens regular files for reading and records a fingerprint of each (device, inode, size, write
 * and change times, mode) taken from one fstat, so a caller can later tell whether a path still
 * names the version it read. It also provides a stat-only look at a path, a wall-clock reading on
 * the same nanosecond scale, and a listing of the other entries in a file's folder. ReadableFile
 * owns at most one descriptor in handle_, kNone when closed: Open replaces any earlier one, Read
 * and Seek use it, and ToStream hands it to a stdio stream. Errors map ENOENT to kMissing and
 * every other errno to kError.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/posix/files_posix.h"

namespace platform {
namespace {

// Seconds and nanoseconds folded into one count: tv_sec 2 and tv_nsec 5 give 2000000005.
int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_nsec);
}

// Device and inode change when another file is renamed onto the path; size and the write and
// change times change when the same file is written in place.
FileIdentity IdentityOf(const struct stat& info) {
    FileIdentity identity;
    identity.volume = static_cast<uint64_t>(info.st_dev);
    identity.index = static_cast<uint64_t>(info.st_ino);
    identity.size = static_cast<uint64_t>(info.st_size);
    identity.written_ns = Nanoseconds(info.st_mtim);
    identity.changed_ns = Nanoseconds(info.st_ctim);
    identity.mode = static_cast<uint32_t>(info.st_mode);
    return identity;
}

// Fills `why` with the errno text only when the caller asked for it.
FileResult Failed(int error, std::string* why) {
    if (why != nullptr) {
        *why = std::strerror(error);
    }
    return error == ENOENT ? FileResult::kMissing : FileResult::kError;
}

}  // namespace

void ReadableFile::Close() {
    if (handle_ != kNone) {
        close(static_cast<int>(handle_));
        handle_ = kNone;
    }
}

// Close comes first, so a failed Open leaves the object closed. O_NONBLOCK keeps the open of a
// FIFO from waiting for a writer, and the S_ISREG test then rejects it; O_NOCTTY keeps a terminal
// from becoming the controlling terminal. ScopedFd closes the descriptor on each early return.
FileResult ReadableFile::Open(const std::string& path, std::string* why) {
    Close();
    ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    // fstat on the open descriptor, not stat on the path, so the identity describes the very file
    // being read even if the path is replaced meanwhile.
    if (!fd || fstat(fd.get(), &info) != 0) {
        return Failed(errno, why);
    }
    if (!S_ISREG(info.st_mode)) {
        if (why != nullptr) {
            *why = FileResultText(FileResult::kNotRegular, 0);
        }
        return FileResult::kNotRegular;
    }
    // Reads of a regular file never wait anyway; a stream made from it expects them to block.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    identity_ = IdentityOf(info);
    // Ownership moves from the ScopedFd to the object only after every check has passed.
    handle_ = fd.release();
    return FileResult::kRead;
}

// One read call per success, retried only on EINTR. True with got 0 means end of file, or a size
// of 0. False leaves errno as read set it.
bool ReadableFile::Read(char* buffer, size_t size, size_t& got) {
    got = 0;
    for (;;) {
        const ssize_t done = read(static_cast<int>(handle_), buffer, size);
        if (done >= 0) {
            got = static_cast<size_t>(done);
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool ReadableFile::Seek(uint64_t offset) {
    return lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

// If fdopen fails, the descriptor stays with the object, and Close still closes it.
qav::ScopedFile ReadableFile::ToStream() {
    qav::ScopedFile stream(fdopen(static_cast<int>(handle_), "r"));
    if (stream) {
        handle_ = kNone;  // the stream's now
    }
    return stream;
}

// CLOCK_REALTIME is the clock the file times use, so the result can be compared with written_ns
// and changed_ns.
int64_t FileClockNowNs() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

// stat follows symbolic links, so the identity is that of the final target. No error text is
// produced.
FileResult LookAtFile(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return Failed(errno, nullptr);
    }
    identity = IdentityOf(info);
    return FileResult::kRead;
}

// For "logs/a.txt" the folder is "logs/" and the entries come back as "logs/b.txt". For a bare
// "a.txt" the folder is "." and names come back bare. Entries are appended to `siblings` in
// readdir order, of every type, including subfolders.
bool ListSiblings(const std::string& path, std::vector<std::string>& siblings) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string own = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != own) {
            siblings.push_back(slash == std::string::npos ? name : folder + name);
        }
    }
    closedir(listing);
    return true;
}

}  // namespace platform
