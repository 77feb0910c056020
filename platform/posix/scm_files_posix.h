// The Linux service manager stand-in keeps each service in files under ROOT/services:
// NAME.service (its entry), NAME.status (what it last reported, and its process), NAME.ctl
// (a FIFO on which its dispatcher takes controls). A service that systemd runs keeps the last
// two in its runtime folder instead, the only place its account may write. The first two use the
// key=value text form of the machine environment table. ROOT/services/.manager.lock serialises the
// changes of all managers (create, start, control, delete), as the real manager's own lock does.
#pragma once

#include <string>
#include <vector>

#include "platform/posix/scoped_fd_posix.h"
#include "platform/service_types.h"

namespace platform {

// Set in a process that the stand-in manager started, to the service's name.
constexpr char kServiceEnv[] = "QAVLIN_SERVICE";

// Where the services' files are, whether or not the folder is there yet: for looking only.
std::string ServicesPath();
std::string ServicesDir();  // created on first use; "" when it cannot be
std::string ServiceFile(const std::string& name, const char* suffix);
// The running service's files, ".status" and ".ctl": beside its entry, or in the runtime
// folder systemd made for it.
std::string RuntimeFile(const std::string& name, const char* suffix);

bool ReadServiceEntry(const std::string& name, ServiceDefinition& entry);
bool WriteServiceEntry(const ServiceDefinition& entry);
// The names of all installed services, in no particular order.
std::vector<std::string> ListServiceEntries();
// Removes the entry and what was recorded of the service's process.
bool DeleteServiceFiles(const std::string& name);

struct StatusRecord {
    ServiceStatus status;
    long pid = 0;          // the service's process; 0 when none was started
    std::string identity;  // ProcessIdentity(pid) when it was recorded
};

// What tells a process from a later one that got the same id: the boot it runs in and its
// start time since that boot. "" when no such process lives (a zombie counts as gone).
std::string ProcessIdentity(long pid);

// The status as the manager sees it: stopped when nothing was reported or the process that
// reported it is gone (its id is free, or taken by another process since).
StatusRecord ReadServiceStatus(const std::string& name, uint32_t configured_type);
bool WriteServiceStatus(const std::string& name, const StatusRecord& record);

// Ends the recorded process of a service that did not stop when asked (SIGKILL), waits a
// little for it to be gone and records the service stopped. False when no process of it
// lives, or it outlived the wait.
bool EndServiceProcess(const std::string& name, uint32_t configured_type);

// Holds the managers' lock for its lifetime; held() is false when it could not be taken.
class ManagerLock {
  public:
    ManagerLock();
    bool held() const { return fd_.valid(); }

  private:
    ScopedFd fd_;
};

}  // namespace platform
