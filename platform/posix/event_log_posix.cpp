// The Linux stand-in for the event log (docs/linux-standins.md): ROOT/events.log, one event
// a line, appended with one write. A service that systemd runs also tells each event to the
// journal, with its priority.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <ctime>

#include "common/immortal.h"
#include "common/text.h"
#include "platform/event_log.h"
#include "platform/posix/scoped_fd_posix.h"
#include "platform/posix/standin_root_posix.h"
#include "platform/posix/systemd_posix.h"

namespace platform {
namespace {

std::string EscapeLine(const std::string& text) {
    std::string out;
    qav::AppendEscaped(
        text, [](unsigned char c) { return qav::IsControlByte(c) || c == '\\'; }, out);
    return out;
}

const char* TypeName(uint16_t type) {
    switch (type) {
        case kEventError:
            return "error";
        case kEventWarning:
            return "warning";
        case kEventInformation:
            return "information";
        default:
            return "other";
    }
}

// The syslog priority the journal reads from a line's "<N>".
char JournalPriority(uint16_t type) {
    switch (type) {
        case kEventError:
            return '3';
        case kEventWarning:
            return '4';
        default:
            return '6';
    }
}

// The text as a person reads it in the journal: the line breaks that begin and end most of
// the system's messages are layout for the events' file, not words; a text that names its
// source already (the policy's, the pool's, the model file's events) is not named twice.
std::string JournalText(const Event& event) {
    const size_t first = event.text.find_first_not_of("\r\n");
    const size_t last = event.text.find_last_not_of("\r\n");
    const std::string text =
        first == std::string::npos ? "" : event.text.substr(first, last - first + 1);
    const std::string named = event.source + ": ";
    const bool names_itself = text.compare(0, named.size(), named) == 0;
    return EscapeLine(names_itself ? text : named + text);
}

void TellJournal(const Event& event) {
    const std::string line =
        std::string("<") + JournalPriority(event.type) + ">" + JournalText(event) + "\n";
    (void)!write(2, line.data(), line.size());
}

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opens the events' file to append to. The package makes ROOT/events.log a link (root's own,
// in root's folder) to the file in /var/log/qavlin, a folder the services' account owns: a
// link or a hard link there could have been planted by that account, to make root write, or
// hand it, a file of its choosing. So the root's own link is followed, and no other: what is
// opened at the end is a regular file with no other name, or nothing is written. Not
// blocking, so that a FIFO in its place cannot hold the writer.
ScopedFd OpenEventsFile(const std::string& path) {
    ScopedFd fd(open(path.c_str(), kAppendFlags, 0644));
    if (!fd && errno == ELOOP) {
        char target[4096];
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            return ScopedFd();
        }
        std::string followed(target, static_cast<size_t>(length));
        if (followed[0] != '/') {
            followed = path.substr(0, path.rfind('/') + 1) + followed;
        }
        fd.reset(open(followed.c_str(), kAppendFlags, 0644));
    }
    struct stat info {};
    if (fd && (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)) {
        fd.reset();
    }
    return fd;
}

class PosixEventLog : public EventLog {
  public:
    bool Report(const Event& event) override {
        // An event with nothing to say is none: a line with an empty text tells a reader
        // nothing, and writing it would make the root and the file on a machine where only
        // a question was asked.
        if (event.text.empty()) {
            return true;
        }
        if (StderrIsJournal()) {
            TellJournal(event);
        }
        if (!EnsureStandinRoot()) {
            return false;
        }
        const ScopedFd fd = OpenEventsFile(StandinRoot() + "/events.log");
        if (!fd) {
            return false;
        }
        char when[32] = "";
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) != nullptr) {
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
        }
        // One write, so that events of several processes never interleave within a line.
        const std::string line =
            std::string(when) + "\t" + EscapeLine(event.source) + "\t" + TypeName(event.type) +
            "\tcategory=" + std::to_string(event.category) + "\tid=" + std::to_string(event.id) +
            "\t" + EscapeLine(event.text) + "\n";
        return write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    bool RegisterEventMessages(const std::string&, const std::string&) override { return true; }
    bool RemoveEventMessages(const std::string&) override { return true; }
};

}  // namespace

EventLog& RealEventLog() {
    static qav::Immortal<PosixEventLog> log;
    return *log;
}

}  // namespace platform
