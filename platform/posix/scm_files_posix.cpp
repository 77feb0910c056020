#include "platform/posix/scm_files_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/file.h"
#include "platform/posix/env_table_posix.h"
#include "platform/posix/files_posix.h"
#include "platform/posix/scoped_fd_posix.h"
#include "platform/posix/standin_root_posix.h"
#include "platform/posix/systemd_posix.h"

namespace platform {
namespace {

// False when the file is missing, unreadable, over kMaxStandinFileBytes, or not a valid table.
bool ReadTable(const std::string& path, EnvTable& table) {
    std::string text;
    return ReadWholeFile(path, kMaxStandinFileBytes, text) == FileResult::kRead &&
           ParseEnvTable(text, table);
}

// A missing key reads as an empty string.
std::string Field(const EnvTable& table, const char* key) {
    const int index = FindEnvEntry(table, key);
    return index < 0 ? "" : table[index].second;
}

// Base 0 accepts "0x10" as 16 and "010" as 8. A missing or non-numeric value gives 0.
uint32_t Number(const EnvTable& table, const char* key) {
    return static_cast<uint32_t>(std::strtoul(Field(table, key).c_str(), nullptr, 0));
}

// Read once per process; the static's initialiser runs on one thread only. A trailing newline is
// stripped. If the read fails, the id is empty and identities look like "/12345".
std::string BootId() {
    static const std::string id = [] {
        std::string text;
        ReadWholeFile("/proc/sys/kernel/random/boot_id", kMaxStandinFileBytes, text);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }();
    return id;
}

// Whether two identities name one process. A runtime folder never outlives the boot it was
// made in, so there the start time alone tells: a sandbox's view of the boot's id may differ
// from ours (a container's own id, laid over the kernel's, is gone in a fresh /proc).
bool SameProcess(const std::string& recorded, const std::string& now, bool this_boot_only) {
    // An empty identity on either side never matches, so a record without one, or a process that
    // is gone, reads as stopped.
    if (recorded.empty() || now.empty()) {
        return false;
    }
    if (!this_boot_only) {
        return recorded == now;
    }
    // Only the start time after the last '/' is compared: "a/12345" and "b/12345" match.
    return recorded.substr(recorded.rfind('/') + 1) == now.substr(now.rfind('/') + 1);
}

}  // namespace

std::string ServicesPath() {
    return StandinRoot() + "/services";
}

// Creates the folder when needed. An existing folder is fine; failure gives an empty string.
std::string ServicesDir() {
    if (!EnsureStandinRoot()) {
        return "";
    }
    const std::string dir = ServicesPath();
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST ? dir : "";
}

// rfind finds the last ')', so a name such as "x) S (y" cannot shift the fields. The loop reads
// one field per pass, numbered 4 to 22, leaving the 22nd in `field`. States Z and X count as no
// process. The result looks like "<boot id>/<start ticks>".
std::string ProcessIdentity(long pid) {
    if (pid <= 0) {
        return "";
    }
    std::string line;
    if (ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", kMaxStandinFileBytes, line) !=
        FileResult::kRead) {
        return "";
    }
    // After the name in parentheses (which may hold anything): the state, then from the
    // 20th field on, the start time in clock ticks since boot.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) {
        return "";
    }
    std::istringstream fields(line.substr(name_end + 1));
    std::string state;
    std::string field;
    fields >> state;
    for (int i = 4; i <= 22 && fields >> field; ++i) {
    }
    if (state.empty() || state == "Z" || state == "X" || field.empty()) {
        return "";
    }
    return BootId() + "/" + field;
}

std::string ServiceFile(const std::string& name, const char* suffix) {
    return StandinRoot() + "/services/" + name + suffix;
}

// Prefers the supervised runtime folder; with none, the file sits in the services folder.
std::string RuntimeFile(const std::string& name, const char* suffix) {
    const std::string folder = SupervisedRuntimeFolder(name);
    return folder.empty() ? ServiceFile(name, suffix) : folder + "/" + name + suffix;
}

// Keys missing from the file leave empty text or 0 in the entry.
bool ReadServiceEntry(const std::string& name, ServiceDefinition& entry) {
    EnvTable table;
    if (!ReadTable(ServiceFile(name, ".service"), table)) {
        return false;
    }
    entry.name = Field(table, "name");
    entry.display_name = Field(table, "display_name");
    entry.type = Number(table, "type");
    entry.start_type = Number(table, "start_type");
    entry.error_control = Number(table, "error_control");
    entry.binary_path = Field(table, "binary_path");
    return true;
}

bool WriteServiceEntry(const ServiceDefinition& entry) {
    const EnvTable table = {{"name", entry.name},
                            {"display_name", entry.display_name},
                            {"type", std::to_string(entry.type)},
                            {"start_type", std::to_string(entry.start_type)},
                            {"error_control", std::to_string(entry.error_control)},
                            {"binary_path", entry.binary_path}};
    return !ServicesDir().empty() &&
           ReplaceFile(ServiceFile(entry.name, ".service"),
                       FormatEnvTable(table,
                                      "Qavlin service entry: written by the service manager "
                                      "at install, one setting a line, KEY=VALUE."));
}

// A stopped state with the configured type is the answer whenever the status file cannot be read.
StatusRecord ReadServiceStatus(const std::string& name, uint32_t configured_type) {
    StatusRecord record;
    record.status.dwServiceType = configured_type;
    record.status.dwCurrentState = kServiceStopped;
    EnvTable table;
    const std::string file = RuntimeFile(name, ".status");
    if (!ReadTable(file, table)) {
        return record;
    }
    record.pid = std::strtol(Field(table, "pid").c_str(), nullptr, 10);
    record.identity = Field(table, "identity");
    // A path other than the services-folder one means the status lives in a runtime folder, where
    // only the start time is compared.
    const bool this_boot_only = file != ServiceFile(name, ".status");
    if (!SameProcess(record.identity, ProcessIdentity(record.pid), this_boot_only)) {
        record.pid = 0;
        record.identity.clear();
        return record;  // whatever it said last, a service without a process has stopped
    }
    ServiceStatus& s = record.status;
    // While the process is live, the type comes from the table, not from configured_type.
    s.dwServiceType = Number(table, "type");
    s.dwCurrentState = Number(table, "state");
    s.dwControlsAccepted = Number(table, "controls_accepted");
    s.dwWin32ExitCode = Number(table, "exit_code");
    s.dwServiceSpecificExitCode = Number(table, "service_exit_code");
    s.dwCheckPoint = Number(table, "check_point");
    s.dwWaitHint = Number(table, "wait_hint");
    return record;
}

bool WriteServiceStatus(const std::string& name, const StatusRecord& record) {
    const ServiceStatus& s = record.status;
    const EnvTable table = {{"pid", std::to_string(record.pid)},
                            {"identity", record.identity},
                            {"type", std::to_string(s.dwServiceType)},
                            {"state", std::to_string(s.dwCurrentState)},
                            {"controls_accepted", std::to_string(s.dwControlsAccepted)},
                            {"exit_code", std::to_string(s.dwWin32ExitCode)},
                            {"service_exit_code", std::to_string(s.dwServiceSpecificExitCode)},
                            {"check_point", std::to_string(s.dwCheckPoint)},
                            {"wait_hint", std::to_string(s.dwWaitHint)}};
    const std::string file = RuntimeFile(name, ".status");
    // ServicesDir, which creates the folder, is called only when the status file goes into the
    // services folder.
    return (file != ServiceFile(name, ".status") || !ServicesDir().empty()) &&
           ReplaceFile(file, FormatEnvTable(table,
                                            "Qavlin service status: what the service last "
                                            "reported, and its process, KEY=VALUE."));
}

// A name that is only ".service" is skipped by the size test. Names come in readdir order.
std::vector<std::string> ListServiceEntries() {
    std::vector<std::string> names;
    const std::string dir = ServicesPath();  // a list is a look: it makes nothing
    const ScopedDir listing(StandinRoot().empty() ? nullptr : opendir(dir.c_str()));
    if (!listing) {
        return names;
    }
    const std::string suffix = ".service";
    while (const dirent* entry = readdir(listing.get())) {
        const std::string file = entry->d_name;
        if (file.size() > suffix.size() &&
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(file.substr(0, file.size() - suffix.size()));
        }
    }
    return names;
}

// Removing the status file is best effort. If the definition cannot be removed, false is returned
// and the status file is kept.
bool DeleteServiceFiles(const std::string& name) {
    if (unlink(ServiceFile(name, ".service").c_str()) != 0) {
        return false;
    }
    unlink(RuntimeFile(name, ".status").c_str());
    return true;
}

// A pid of 0 here means ReadServiceStatus found no matching live process. After SIGKILL, the loop
// polls in 10 ms steps for up to 5000 ms, about 5 s, and then records a stopped status with pid 0
// and an empty identity.
bool EndServiceProcess(const std::string& name, uint32_t configured_type) {
    const ManagerLock lock;
    const StatusRecord record = ReadServiceStatus(name, configured_type);
    if (!lock.held() || record.pid <= 0 || kill(static_cast<pid_t>(record.pid), SIGKILL) != 0) {
        return false;
    }
    // ProcessIdentity gives "" for a zombie, so a killed but not yet reaped process already counts
    // as gone.
    for (int waited = 0; ProcessIdentity(record.pid) == record.identity; waited += 10) {
        if (waited >= 5000) {
            return false;
        }
        usleep(10000);
    }
    StatusRecord stopped;
    stopped.status.dwServiceType = configured_type;
    stopped.status.dwCurrentState = kServiceStopped;
    return WriteServiceStatus(name, stopped);
}

// fd_ stays without a descriptor when the services folder cannot be made or the lock fails; the
// lock lasts while fd_ stays open.
ManagerLock::ManagerLock() {
    const std::string dir = ServicesDir();
    if (!dir.empty()) {
        fd_ = LockFile(dir + "/.manager.lock");
    }
}

}  // namespace platform
