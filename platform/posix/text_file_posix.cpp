#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "common/immortal.h"
#include "platform/posix/files_posix.h"
#include "platform/posix/scoped_fd_posix.h"
#include "platform/text_file.h"

namespace platform {
namespace {

constexpr char kNotRegularFile[] = "not a regular file";

// The log's path as last found to name a regular file, and when. Looking costs a system call
// on every entry, and the path seldom changes: a path is looked at when it is new to us, after
// a failed entry, and at least once a second, so that a FIFO or a device put in the file's
// place is found out soon (it cannot block us meanwhile: the file is opened not blocking).
struct RegularPath {
    std::mutex mutex;
    std::string path;
    std::chrono::steady_clock::time_point checked;
};

RegularPath& Checked() {
    static qav::Immortal<RegularPath> checked;  // used until the process ends
    return *checked;
}

bool KnownRegular(int fd, const std::string& path) {
    constexpr auto kRecheck = std::chrono::seconds(1);
    RegularPath& checked = Checked();
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> lock(checked.mutex);
    if (checked.path == path && now - checked.checked < kRecheck) {
        return true;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        checked.path.clear();
        return false;
    }
    checked.path = path;
    checked.checked = now;
    return true;
}

void ForgetRegular() {
    RegularPath& checked = Checked();
    const std::lock_guard<std::mutex> lock(checked.mutex);
    checked.path.clear();
}

}  // namespace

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
        error = errno == ENXIO ? kNotRegularFile : std::strerror(errno);
        return false;
    }
    if (!KnownRegular(fd.get(), path)) {
        error = kNotRegularFile;
        return false;
    }
    // One write for the whole entry; a second only when the first was cut short, which also
    // tells why (no space, a size limit).
    int failure = 0;
    const size_t done = WriteAll(fd.get(), text.data(), text.size(), failure);
    // No part of an entry may stay behind: what went out was appended at the end.
    struct stat info {};
    if (failure != 0 && done > 0 && fstat(fd.get(), &info) == 0 &&
        static_cast<size_t>(info.st_size) >= done) {
        (void)!ftruncate(fd.get(), info.st_size - static_cast<off_t>(done));
    }
    if (failure != 0) {
        ForgetRegular();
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

bool KeepPreviousFile(const std::string& path, int count, std::string& error) {
    struct stat info {};
    if (count <= 0 || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return true;
    }
    const auto kept = [&path](int k) { return path + "." + std::to_string(k); };
    for (int k = count; k >= 1; --k) {
        const std::string from = k == 1 ? path : kept(k - 1);
        if (rename(from.c_str(), kept(k).c_str()) != 0 && errno != ENOENT) {
            error = from + " cannot become " + kept(k) + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace platform
