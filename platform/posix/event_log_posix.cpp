// The Linux stand-in for the event log (docs/linux-standins.md): ROOT/events.log, one event
// a line, appended with one write. A service that systemd runs also tells each event to the
// journal, with its priority.
#include <fcntl.h>
#include <unistd.h>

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
        case 1:
            return "error";
        case 2:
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
        case 1:
            return '3';
        case 2:
            return '4';
        default:
            return '6';
    }
}

void TellJournal(const Event& event) {
    const std::string line = std::string("<") + JournalPriority(event.type) + ">" +
                             EscapeLine(event.source) + ": " + EscapeLine(event.text) + "\n";
    (void)!write(2, line.data(), line.size());
}

class PosixEventLog : public EventLog {
  public:
    bool Report(const Event& event) override {
        if (StderrIsJournal()) {
            TellJournal(event);
        }
        if (!EnsureStandinRoot()) {
            return false;
        }
        const ScopedFd fd(open((StandinRoot() + "/events.log").c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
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
