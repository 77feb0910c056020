#include "platform/scm_files_posix.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/env_table_posix.h"
#include "platform/files_posix.h"
#include "platform/standin_root_posix.h"

namespace platform {
namespace {

// A read that yields zero bytes or fails gives no table, so an empty file counts as absent, and so
// does text that the parser rejects.
bool ReadTable(const std::string& path, EnvTable& table) {
    std::string text;
    return ReadWholeFile(path, text) > 0 && ParseEnvTable(text, table);
}

// An absent key gives empty text, so callers cannot tell it apart from a key whose value is empty.
std::string Field(const EnvTable& table, const char* key) {
    const int index = FindEnvEntry(table, key);
    return index < 0 ? "" : table[index].second;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal; an absent key, or text that is not a number,
// gives 0.
uint32_t Number(const EnvTable& table, const char* key) {
    return static_cast<uint32_t>(std::strtoul(Field(table, key).c_str(), nullptr, 0));
}

// A process that has ended but was not reaped yet (a zombie) counts as gone.
bool ProcessAlive(long pid) {
    if (pid <= 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        // Without a readable /proc entry, signal 0 probes the pid: EPERM means the process exists
        // but belongs to another account.
        return kill(pid, 0) == 0 || errno == EPERM;
    }
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself hold ')', so the last one ends it, and the state
    // letter comes one space later. In "123 (a b) S ..." that letter is S; Z and X mark a process
    // that has ended.
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() &&
           line[name_end + 2] != 'Z' && line[name_end + 2] != 'X';
}

}  // namespace

std::string ServicesDir() {
    if (!EnsureStandinRoot()) {
        return "";
    }
    const std::string dir = StandinRoot() + "/services";
    // A folder that already exists is fine; any other mkdir failure gives "".
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST ? dir : "";
}

std::string ServiceFile(const std::string& name, const char* suffix) {
    return StandinRoot() + "/services/" + name + suffix;
}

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
    // The folder is made first, since ServiceFile only builds the path; the entry's access is not
    // stored.
    return !ServicesDir().empty() &&
           ReplaceFile(ServiceFile(entry.name, ".service"), FormatEnvTable(table));
}

StatusRecord ReadServiceStatus(const std::string& name, uint32_t configured_type) {
    StatusRecord record;
    record.status.dwServiceType = configured_type;
    record.status.dwCurrentState = kServiceStopped;
    EnvTable table;
    if (!ReadTable(ServiceFile(name, ".status"), table)) {
        return record;
    }
    // The pid is read in base 10, and a missing or bad pid gives 0, which ProcessAlive treats as
    // gone.
    record.pid = std::strtol(Field(table, "pid").c_str(), nullptr, 10);
    if (!ProcessAlive(record.pid)) {
        record.pid = 0;
        return record;  // whatever it said last, a service without a process has stopped
    }
    ServiceStatus& s = record.status;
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
                            {"type", std::to_string(s.dwServiceType)},
                            {"state", std::to_string(s.dwCurrentState)},
                            {"controls_accepted", std::to_string(s.dwControlsAccepted)},
                            {"exit_code", std::to_string(s.dwWin32ExitCode)},
                            {"service_exit_code", std::to_string(s.dwServiceSpecificExitCode)},
                            {"check_point", std::to_string(s.dwCheckPoint)},
                            {"wait_hint", std::to_string(s.dwWaitHint)}};
    return !ServicesDir().empty() &&
           ReplaceFile(ServiceFile(name, ".status"), FormatEnvTable(table));
}

}  // namespace platform
