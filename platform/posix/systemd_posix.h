// Where systemd runs the machine and the package's unit for the seat services is installed,
// systemd supervises each service's process: it starts it in a cgroup of its own, as the
// service's own account, restarts it after a crash, and takes its standard error into the
// journal. The stand-in manager keeps the service entries; the running service keeps its
// status and control files in the runtime folder systemd makes for it (docs/linux-standins.md).
#pragma once

#include <string>

namespace platform {

// Set by the unit in the process it runs: "systemd".
constexpr char kSupervisorEnv[] = "QAVLIN_SUPERVISOR";

// The unit that runs the service `name` ("qavlin-service@NAME.service"): only where systemd
// runs the machine, the template unit is installed and the stand-in root is the default one
// (a moved root is a test or a try-out, never the machine's services). "" otherwise.
std::string SupervisingUnit(const std::string& name);

// The folder of the running service's status and control files when systemd runs it: in the
// service's own process the runtime folder systemd made, elsewhere the one the unit names.
// "" where the stand-in runs the service itself.
std::string SupervisedRuntimeFolder(const std::string& name);

// Whether this process is the service `name` as systemd runs it.
bool RunBySystemdAs(const std::string& name);

// Asks systemd to start the unit and waits (a minute at most) until it is ready or has
// failed. True when it runs.
bool StartUnit(const std::string& unit);
// Asks systemd to stop the unit, without waiting for it: true when the stop is on its way.
bool StopUnit(const std::string& unit);
// Asks systemd to stop the unit and waits (a minute at most) until it has. True when stopped.
bool StopUnitAndWait(const std::string& unit);
// Whether systemd has the unit running or on its way up or down: also between a crash and
// the restart it has planned, when no process of it lives.
bool UnitUnderWay(const std::string& unit);

// In a process that systemd runs: tells it of a change of state ("READY=1", "STOPPING=1").
// False when nobody listens.
bool NotifySupervisor(const std::string& state);

// Whether standard error goes to the journal, which then reads "<N>" at a line's start as
// the line's priority.
bool StderrIsJournal();

}  // namespace platform
