#include "platform/posix/systemd_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/scoped_fd_posix.h"
#include "platform/posix/standin_root_posix.h"

namespace platform {
namespace {

const char kRuntimeParent[] = "/run/qavlin/";
const char kUnitTemplate[] = "qavlin-service@.service";
// Where an administrator's copy, a package's and a local install's units are found.
const char* const kUnitFolders[] = {"/etc/systemd/system/", "/lib/systemd/system/",
                                    "/usr/lib/systemd/system/", "/usr/local/lib/systemd/system/"};
// Each systemctl run is polled every 50 ms, so it is killed after about 1200 polls.
constexpr int kSystemctlWaitMs = 60000;

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Instance names pass to systemd as they are: nothing it would have to escape.
bool PlainInstanceName(const std::string& name) {
    // For example, "seat.1" and "a:b" pass, while "a-b", ".x" and names over 200 characters fail.
    if (name.empty() || name.size() > 200) {
        return false;
    }
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':';
        if (!plain) {
            return false;
        }
    }
    return name[0] != '.';
}

bool TemplateInstalled() {
    for (const char* folder : kUnitFolders) {
        if (Exists(std::string(folder) + kUnitTemplate)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string SupervisingUnit(const std::string& name) {
    if (!PlainInstanceName(name) || StandinRoot() != kDefaultStandinRoot ||
        !Exists("/run/systemd/system") || !TemplateInstalled()) {
        return "";
    }
    return "qavlin-service@" + name + ".service";
}

// True only in the process that systemd started for this very service.
bool RunBySystemdAs(const std::string& name) {
    const char* supervisor = std::getenv(kSupervisorEnv);
    const char* service = std::getenv("QAVLIN_SERVICE");
    return supervisor != nullptr && std::strcmp(supervisor, "systemd") == 0 && service != nullptr &&
           name == service;
}

std::string SupervisedRuntimeFolder(const std::string& name) {
    if (RunBySystemdAs(name)) {
        // systemd names the folders of RuntimeDirectory= here, separated by colons.
        const char* made = std::getenv("RUNTIME_DIRECTORY");
        const std::string folders = made == nullptr ? "" : made;
        // Only the first folder counts, so "/run/qavlin/a:/run/b" gives "/run/qavlin/a". An unset
        // variable gives "".
        return folders.substr(0, folders.find(':'));
    }
    // Outside the unit's own process, the same folder is derived as /run/qavlin/NAME.
    return SupervisingUnit(name).empty() ? "" : kRuntimeParent + name;
}

namespace {

// Runs systemctl with `arguments` (no shell, nothing of ours inherited but the
// environment) and waits for it. True when it exits with 0. Its output goes to `output`
// when given (the first few kilobytes: it answers in a line), to /dev/null otherwise.
bool Systemctl(const std::vector<const char*>& arguments, std::string* output = nullptr) {
    ScopedFd read_end, write_end;
    if (output != nullptr) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    // The file actions run in order, so stdout first opens /dev/null and is then replaced by the
    // pipe when output is wanted.
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    }
    std::vector<char*> argv;
    for (const char* argument : arguments) {
        argv.push_back(const_cast<char*>(argument));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end is closed so that the read below sees end of file once systemctl
    // exits.
    write_end.reset();
    if (spawned != 0) {
        return false;
    }
    // A start that hangs must not hang the command that asked for it.
    int status = 0;
    for (int waited = 0;; waited += 50) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (output != nullptr) {
                char text[4096];
                // One read after exit keeps at most 4096 bytes. A read error leaves output empty.
                const ssize_t got = read(read_end.get(), text, sizeof text);
                output->assign(text, got > 0 ? static_cast<size_t>(got) : 0);
            }
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        // A waitpid error and the end of the wait both kill and reap the child, and both count as
        // failure.
        if (done < 0 || waited >= kSystemctlWaitMs) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return false;
        }
        usleep(50000);
    }
}

}  // namespace

bool StartUnit(const std::string& unit) {
    return Systemctl({"systemctl", "start", "--no-ask-password", "--", unit.c_str()});
}

bool StopUnit(const std::string& unit) {
    // --no-block returns once the stop job is queued, whereas StopUnitAndWait returns only after
    // the unit has stopped.
    return Systemctl({"systemctl", "stop", "--no-block", "--no-ask-password", "--", unit.c_str()});
}

bool StopUnitAndWait(const std::string& unit) {
    return Systemctl({"systemctl", "stop", "--no-ask-password", "--", unit.c_str()});
}

bool UnitUnderWay(const std::string& unit) {
    std::string state;
    // The exit status is ignored: when systemctl fails, the state stays unmatched and the unit
    // counts as not under way.
    Systemctl({"systemctl", "show", "--property=ActiveState", "--value", "--", unit.c_str()},
              &state);
    // The answer is the state and a newline. "inactive", "failed" and anything else give false.
    for (const char* word : {"active\n", "activating\n", "reloading\n", "deactivating\n"}) {
        if (state == word) {
            return true;
        }
    }
    return false;
}

bool NotifySupervisor(const std::string& state) {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    const size_t length = socket_name == nullptr ? 0 : std::strlen(socket_name);
    // The length is passed to sendto, so the name must fit sun_path with no terminating zero.
    if (length < 2 || length >= sizeof address.sun_path ||
        (socket_name[0] != '/' && socket_name[0] != '@')) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_name, length);
    if (socket_name[0] == '@') {
        // The address length counts only the name's bytes, so no trailing zero becomes part of an
        // abstract name.
        address.sun_path[0] = '\0';  // an abstract socket
    }
    const ScopedFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    return fd && sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address),
                        size) == static_cast<ssize_t>(state.size());
}

bool StderrIsJournal() {
    // This is worked out once per process: st_dev 8 and st_ino 123 match only JOURNAL_STREAM
    // "8:123".
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        struct stat error_file {};
        if (stream == nullptr || fstat(2, &error_file) != 0) {
            return false;
        }
        const std::string expected =
            std::to_string(error_file.st_dev) + ":" + std::to_string(error_file.st_ino);
        return expected == stream;
    }();
    return journal;
}

}  // namespace platform
