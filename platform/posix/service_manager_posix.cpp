// The Linux stand-in for the service control manager as the commands see it
// (docs/linux-standins.md): service entries and status files under the stand-in root, and
// the launcher that starts a service's program.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "common/immortal.h"
#include "platform/net.h"
#include "platform/posix/scm_files_posix.h"
#include "platform/posix/standin_root_posix.h"
#include "platform/posix/systemd_posix.h"
#include "platform/service_manager.h"

namespace platform {
namespace {

const char kRootEnv[] = "QAVLIN_ROOT";
// What a service creates is its own to change; others may read it.
constexpr mode_t kServiceUmask = 022;

// A name becomes a file name: nothing that could leave the services folder.
bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Whether this process may write the folder `dir`, or make it (and the folders above it that
// are missing), with no look that changes anything.
bool MayWriteOrMake(std::string dir) {
    while (access(dir.c_str(), F_OK) != 0) {
        const size_t slash = dir.rfind('/');
        if (errno != ENOENT || slash == std::string::npos) {
            return false;
        }
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
    return access(dir.c_str(), W_OK) == 0;
}

// The program of a command line that is a path, quoted when it holds blanks.
std::string ProgramOf(const std::string& command_line) {
    if (command_line.size() >= 2 && command_line.front() == '"' && command_line.back() == '"') {
        return command_line.substr(1, command_line.size() - 2);
    }
    return command_line;
}

class PosixServiceManager : public ServiceManager {
  public:
    ManagerHandle OpenManager(uint32_t access_wanted) override {
        // Managing needs the right to write the stand-in root; asking how services are does
        // not, as any user may connect to the Windows manager.
        // Asking creates nothing: a machine where nothing was ever installed has no services.
        // Opening to change makes nothing either (an -info opens it so): the folder is made by
        // the first change, and the right to make it is what is checked now.
        const bool may_change = (access_wanted & ~kScManagerConnect) != 0;
        const std::string dir = ServicesPath();
        if (StandinRoot().empty() || (may_change && !MayWriteOrMake(dir))) {
            return ManagerHandle::kNone;
        }
        managers_[++last_handle_] = may_change;
        return static_cast<ManagerHandle>(last_handle_);
    }

    ServiceHandle OpenServiceHandle(ManagerHandle manager, const std::string& name,
                                    uint32_t access_wanted) override {
        ServiceDefinition entry;
        if (!IsManager(manager) || !ValidName(name) || !ReadServiceEntry(name, entry)) {
            return ServiceHandle::kNone;
        }
        const bool query_only = (access_wanted & ~(kServiceQueryStatus | kServiceQueryConfig)) == 0;
        return NewService(name, MayChange(manager) && !query_only);
    }

    ServiceHandle CreateServiceEntry(ManagerHandle manager,
                                     const ServiceDefinition& definition) override {
        ServiceDefinition existing;
        ManagerLock lock;
        if (!lock.held() || !MayChange(manager) || !ValidName(definition.name) ||
            ReadServiceEntry(definition.name, existing) || !WriteServiceEntry(definition)) {
            return ServiceHandle::kNone;
        }
        return NewService(definition.name, true);
    }

    bool DeleteService(ServiceHandle service) override {
        const std::string* name = ChangeableName(service);
        ManagerLock lock;
        return lock.held() && name != nullptr && DeleteServiceFiles(*name);
    }

    bool ControlService(ServiceHandle service, uint32_t control, ServiceStatus& status) override {
        ServiceDefinition entry;
        const std::string* name = ChangeableName(service);
        ManagerLock lock;
        if (!lock.held() || name == nullptr || !ReadServiceEntry(*name, entry)) {
            return false;
        }
        const StatusRecord before = ReadServiceStatus(*name, entry.type);
        status = before.status;
        const std::string unit = SupervisingUnit(*name);
        const bool gone = before.pid == 0 || before.status.dwCurrentState == kServiceStopped;
        if (!unit.empty() && control == kServiceControlStop && gone) {
            // Between a crash and the restart systemd has planned, no process of the service
            // lives and its status says stopped, yet it is on its way back: a stop goes to
            // systemd whatever the status says, and ends that plan.
            if (!UnitUnderWay(unit) || !StopUnitAndWait(unit)) {
                return false;
            }
            status = ReadServiceStatus(*name, entry.type).status;
            return true;
        }
        const bool accepted = control == kServiceControlInterrogate ||
                              (control == kServiceControlStop &&
                               (before.status.dwControlsAccepted & kServiceAcceptStop) != 0);
        if (gone || !accepted) {
            return false;
        }
        bool sent = false;
        if (!unit.empty()) {
            // systemd's stop is SIGTERM, which the service takes as this same control.
            sent = control == kServiceControlInterrogate || StopUnit(unit);
        } else {
            const ScopedFd fd(
                open(RuntimeFile(*name, ".ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (!fd) {
                return false;
            }
            sent = write(fd.get(), &control, sizeof control) == sizeof control;
        }
        // Like the real manager, answer once the handler has had its say.
        for (int waited = 0; sent && waited < 3000; waited += 10) {
            status = ReadServiceStatus(*name, entry.type).status;
            if (status.dwCurrentState != before.status.dwCurrentState ||
                control != kServiceControlStop) {
                break;
            }
            SleepMs(10);
        }
        return sent;
    }

    bool StartServiceProcess(ServiceHandle service) override {
        // Under the managers' lock from the look at the status to the new process's record,
        // so that two starts at once start one process, and a running service is refused
        // before anything is touched.
        ServiceDefinition entry;
        const std::string* name = ChangeableName(service);
        ManagerLock lock;
        if (!lock.held() || name == nullptr || !ReadServiceEntry(*name, entry)) {
            return false;
        }
        const StatusRecord current = ReadServiceStatus(*name, entry.type);
        if (current.pid != 0 && current.status.dwCurrentState != kServiceStopped) {
            return false;  // it runs already
        }
        // Where systemd supervises the service, it starts the process: in a cgroup of its
        // own, never in the one of whoever asked (a maintainer script's, a login's).
        const std::string unit = SupervisingUnit(*name);
        return unit.empty() ? Launch(entry) : StartUnit(unit);
    }

    bool QueryStatus(ServiceHandle service, ServiceStatus& status) override {
        ServiceDefinition entry;
        const std::string* name = ServiceName(service);
        if (name == nullptr || !ReadServiceEntry(*name, entry)) {
            return false;
        }
        status = ReadServiceStatus(*name, entry.type).status;
        return true;
    }

    bool QueryConfig(ServiceHandle service, uint32_t area_size, ServiceConfig& config) override {
        ServiceDefinition entry;
        const std::string* name = ServiceName(service);
        if (name == nullptr || !ReadServiceEntry(*name, entry)) {
            return false;
        }
        // The room the Windows record takes: fixed part, then the texts with their zero
        // bytes (path, group, dependencies, account "LocalSystem", display name).
        const size_t needed =
            36 + entry.binary_path.size() + 1 + 1 + 2 + 12 + entry.display_name.size() + 1;
        if (needed > area_size) {
            return false;
        }
        config.type = entry.type;
        config.start_type = entry.start_type;
        config.binary_path = entry.binary_path;
        config.display_name = entry.display_name;
        return true;
    }

    void CloseManager(ManagerHandle manager) override {
        managers_.erase(static_cast<uintptr_t>(manager));
    }
    void CloseService(ServiceHandle service) override {
        services_.erase(static_cast<uintptr_t>(service));
    }

    bool ProgramPath(std::string& path) override {
        char buffer[4096];
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof buffer)) {
            return false;
        }
        path.assign(buffer, static_cast<size_t>(length));
        return true;
    }

    void Sleep(int ms) override { SleepMs(ms); }

  private:
    struct OpenService {
        std::string name;
        bool may_change = false;  // false for a handle that may only be asked
    };

    ServiceHandle NewService(const std::string& name, bool may_change) {
        services_[++last_handle_] = {name, may_change};
        return static_cast<ServiceHandle>(last_handle_);
    }
    bool IsManager(ManagerHandle handle) const {
        return managers_.count(static_cast<uintptr_t>(handle)) != 0;
    }
    bool MayChange(ManagerHandle handle) const {
        const auto found = managers_.find(static_cast<uintptr_t>(handle));
        return found != managers_.end() && found->second;
    }
    const std::string* ServiceName(ServiceHandle handle) const {
        const auto found = services_.find(static_cast<uintptr_t>(handle));
        return found == services_.end() ? nullptr : &found->second.name;
    }
    // The name of a service that this handle may change; null otherwise.
    const std::string* ChangeableName(ServiceHandle handle) const {
        const auto found = services_.find(static_cast<uintptr_t>(handle));
        return found == services_.end() || !found->second.may_change ? nullptr
                                                                     : &found->second.name;
    }

    // Runs the program without arguments in a session of its own, with no console, a fixed
    // umask, the stand-in root as an absolute path and no descriptor of ours. The child
    // waits until its starting status is on record, so that its own first report cannot be
    // overwritten by it; a program that cannot be run fails the start at once.
    bool Launch(const ServiceDefinition& entry) {
        const std::string program = ProgramOf(entry.binary_path);
        const std::string root = StandinRoot();
        if (root.empty()) {
            return false;
        }
        // Everything the child needs is made before the fork: after it, only calls that are
        // safe in the child of a process with threads.
        std::vector<std::string> environment = ChildEnvironment(entry.name, root);
        std::vector<char*> envp;
        for (std::string& variable : environment) {
            envp.push_back(&variable[0]);
        }
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

        // The gate holds the child until its start is on record; the failure pipe tells an
        // exec that failed from one that worked (closed by the exec itself).
        ScopedFd gate_read, gate_write, failure_read, failure_write;
        if (!MakePipe(gate_read, gate_write) || !MakePipe(failure_read, failure_write)) {
            return false;
        }
        const pid_t child = fork();
        if (child == 0) {
            RunChild(gate_read.get(), failure_write.get(), argv, envp.data());
        }
        gate_read.reset();
        failure_write.reset();
        bool ok = false;
        if (child > 0) {
            StatusRecord record;
            record.status.dwServiceType = entry.type;
            record.status.dwCurrentState = kServiceStartPending;
            record.pid = child;
            record.identity = ProcessIdentity(child);
            // Unrecorded, it must not run: closing the gate without a word ends the child.
            ok = !record.identity.empty() && WriteServiceStatus(entry.name, record) &&
                 write(gate_write.get(), "g", 1) == 1;
        }
        gate_write.reset();
        int exec_error = 0;
        const bool exec_failed = child > 0 && read(failure_read.get(), &exec_error,
                                                   sizeof exec_error) == sizeof exec_error;
        if (child > 0 && (!ok || exec_failed)) {
            waitpid(child, nullptr, 0);
            if (ok) {
                StatusRecord stopped;
                stopped.status.dwServiceType = entry.type;
                stopped.status.dwCurrentState = kServiceStopped;
                WriteServiceStatus(entry.name, stopped);
            }
            return false;
        }
        return ok;
    }

    static bool MakePipe(ScopedFd& read_end, ScopedFd& write_end) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
        return true;
    }

    static std::vector<std::string> ChildEnvironment(const std::string& name,
                                                     const std::string& root) {
        std::vector<std::string> environment;
        const std::string service_prefix = std::string(kServiceEnv) + "=";
        const std::string root_prefix = std::string(kRootEnv) + "=";
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string text = *variable;
            if (text.compare(0, service_prefix.size(), service_prefix) != 0 &&
                text.compare(0, root_prefix.size(), root_prefix) != 0) {
                environment.push_back(text);
            }
        }
        environment.push_back(service_prefix + name);
        environment.push_back(root_prefix + root);
        return environment;
    }

    // In the child: waits for the gate, leaves the starter's session, descriptors, folder
    // and umask behind, and runs the program. Never returns.
    [[noreturn]] static void RunChild(int gate, int failure, char** argv, char** envp) {
        char go = 0;
        if (read(gate, &go, 1) != 1 || go != 'g') {
            _exit(0);
        }
        const int report = fcntl(failure, F_DUPFD_CLOEXEC, 3);
        const int null = open("/dev/null", O_RDWR);
        if (report < 0 || null < 0) {
            _exit(127);
        }
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        CloseDescriptorsFrom(3, report);
        setsid();
        umask(kServiceUmask);
        (void)!chdir("/");
        execve(argv[0], argv, envp);
        const int error = errno;
        (void)!write(report, &error, sizeof error);
        _exit(127);
    }

    // Closes every descriptor from `first` on, except `keep`.
    static void CloseDescriptorsFrom(int first, int keep) {
        const bool below = keep <= first || close_range(first, keep - 1, 0) == 0;
        if (below && close_range(keep + 1, ~0U, 0) == 0) {
            return;
        }
        const long last = sysconf(_SC_OPEN_MAX);  // a kernel without close_range
        for (long fd = first; fd < (last > 0 ? last : 1024); ++fd) {
            if (fd != keep) {
                close(static_cast<int>(fd));
            }
        }
    }

    std::map<uintptr_t, bool> managers_;  // whether each handle may change services
    std::map<uintptr_t, OpenService> services_;
    uintptr_t last_handle_ = 0;
};

}  // namespace

ServiceManager& RealServiceManager() {
    static qav::Immortal<PosixServiceManager> manager;
    return *manager;
}

}  // namespace platform
