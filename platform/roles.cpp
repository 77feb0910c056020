// Which implementation of each role is in use: the platform's own (in win/ or posix/),
// unless a test has put another in its place. Replacing happens before the threads that use
// a role start, and is undone after they end.
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/service_process.h"

#include <utility>

namespace platform {

// The platform's own, each built once and never destroyed: threads may outlive main.
ServiceManager& RealServiceManager();
ServiceProcess& RealServiceProcess();
EventLog& RealEventLog();
Console& RealConsole();

namespace {

template <typename Role>
Role*& Replacement() {
    static Role* replacement = nullptr;
    return replacement;
}

template <typename Role>
Role* Use(Role* role) {
    return std::exchange(Replacement<Role>(), role);
}

}  // namespace

ServiceManager& TheServiceManager() {
    ServiceManager* replaced = Replacement<ServiceManager>();
    return replaced != nullptr ? *replaced : RealServiceManager();
}
ServiceManager* UseServiceManager(ServiceManager* manager) {
    return Use(manager);
}

ServiceProcess& TheServiceProcess() {
    ServiceProcess* replaced = Replacement<ServiceProcess>();
    return replaced != nullptr ? *replaced : RealServiceProcess();
}
ServiceProcess* UseServiceProcess(ServiceProcess* process) {
    return Use(process);
}

EventLog& TheEventLog() {
    EventLog* replaced = Replacement<EventLog>();
    return replaced != nullptr ? *replaced : RealEventLog();
}
EventLog* UseEventLog(EventLog* log) {
    return Use(log);
}

Console& TheConsole() {
    Console* replaced = Replacement<Console>();
    return replaced != nullptr ? *replaced : RealConsole();
}
Console* UseConsole(Console* console) {
    return Use(console);
}

}  // namespace platform
