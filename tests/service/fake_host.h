// A service host that records what the service code asks of it and answers from a script:
// no real service manager, event log or waiting.
#pragma once

#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/service_host.h"

namespace platform {

// Status records compare field by field and print readably in test failures.
inline bool operator==(const ServiceStatus& a, const ServiceStatus& b) {
    // Equal only when all seven fields match.
    return a.dwServiceType == b.dwServiceType && a.dwCurrentState == b.dwCurrentState &&
           a.dwControlsAccepted == b.dwControlsAccepted && a.dwWin32ExitCode == b.dwWin32ExitCode &&
           a.dwServiceSpecificExitCode == b.dwServiceSpecificExitCode &&
           a.dwCheckPoint == b.dwCheckPoint && a.dwWaitHint == b.dwWaitHint;
}

// Found by gtest through the type's namespace; the service type prints in hex.
inline void PrintTo(const ServiceStatus& s, std::ostream* os) {
    *os << "{type 0x" << std::hex << s.dwServiceType << std::dec << ", state " << s.dwCurrentState
        << ", controls " << s.dwControlsAccepted << ", exit " << s.dwWin32ExitCode << "/"
        << s.dwServiceSpecificExitCode << ", check point " << s.dwCheckPoint << ", wait hint "
        << s.dwWaitHint << "}";
}

}  // namespace platform

// Takes the host's place through SetHost while it lives and clears it when destroyed. Scripted
// fields choose the answers; recorded fields keep what the code asked, in order.
class FakeHost : public platform::ServiceHost {
  public:
    FakeHost() { platform::SetHost(this); }
    ~FakeHost() override { platform::SetHost(nullptr); }

    // The script.
    std::deque<bool> manager_opens;  // results of OpenManager in turn; true once it runs out
    bool installed = true;
    bool create_ok = true;
    bool delete_ok = true;
    bool control_ok = true;
    bool start_ok = true;
    bool config_ok = true;
    bool module_ok = true;
    bool dispatcher_ok = false;
    // Given back by every RegisterControlHandler call.
    platform::StatusHandle handler_handle = 7;
    std::deque<uint32_t> states;  // QueryStatus answers in turn; the last one stays
    bool query_ok = true;
    uint32_t type = platform::kServiceWin32OwnProcess;

    // What happened.
    std::string console;
    std::vector<std::string> events;
    std::vector<std::string> event_sources;  // registrations and removals, in order
    std::vector<int> sleeps;
    std::vector<platform::ServiceStatus> reports;
    std::vector<std::string> message_boxes;
    platform::ServiceDefinition created;
    int open_handles = 0;
    int init_calls = 0;
    // Kept so a test can call the control handler the code registered.
    platform::ControlHandlerFunction handler = nullptr;

    // Takes the next scripted result; with the deque empty every open succeeds. A refused open
    // returns 0 and gives out no handle.
    platform::ScHandle OpenManager(uint32_t access) override {
        last_access = access;
        bool ok = true;
        if (!manager_opens.empty()) {
            ok = manager_opens.front();
            manager_opens.pop_front();
        }
        return ok ? Open() : 0;
    }
    platform::ScHandle OpenServiceHandle(platform::ScHandle, const std::string& name,
                                         uint32_t access) override {
        opened_names.push_back(name);
        service_access.push_back(access);
        // With installed false the service opens as 0, as if missing.
        return installed ? Open() : 0;
    }
    platform::ScHandle CreateServiceEntry(platform::ScHandle,
                                          const platform::ServiceDefinition& d) override {
        created = d;
        return create_ok ? Open() : 0;
    }
    bool DeleteService(platform::ScHandle) override { return delete_ok; }
    bool ControlService(platform::ScHandle, uint32_t control,
                        platform::ServiceStatus& status) override {
        controls.push_back(control);
        // Reads the front state without removing it, so only QueryStatus moves through states.
        status.dwCurrentState = states.empty() ? 0 : states.front();
        return control_ok;
    }
    bool StartServiceProcess(platform::ScHandle) override { return start_ok; }
    bool QueryStatus(platform::ScHandle, platform::ServiceStatus& status) override {
        if (!query_ok) {
            return false;
        }
        status.dwServiceType = type;
        status.dwCurrentState = states.empty() ? 0 : states.front();
        // The last state stays: states {1, 3} answers 1, then 3 on every later call, and an empty
        // deque answers 0.
        if (states.size() > 1) {
            states.pop_front();
        }
        return true;
    }
    bool QueryConfig(platform::ScHandle, uint32_t area, platform::ServiceConfig& c) override {
        config_area = area;
        c.display_name = "QavlinServer";
        c.binary_path = "C:\\Qavlin\\QavlinServer.exe";
        return config_ok;
    }
    // Closing lowers the count of open handles; 0 at the end means as many closes as opens.
    void CloseHandle(platform::ScHandle) override { --open_handles; }
    bool RunDispatcher(const std::string& name, platform::ServiceMainFunction) override {
        dispatcher_name = name;
        return dispatcher_ok;
    }
    platform::StatusHandle RegisterControlHandler(const std::string&,
                                                  platform::ControlHandlerFunction h) override {
        handler = h;
        return handler_handle;
    }
    // These two are called from the service thread and the main thread alike.
    bool SetStatus(platform::StatusHandle, const platform::ServiceStatus& s) override {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(s);
        return true;
    }
    bool ReportInfoEvent(const std::string& source, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        event_source = source;
        events.push_back(text);
        return true;
    }
    // The registration records share the mutex with reports and events.
    bool RegisterEventMessages(const std::string& source, const std::string& file) override {
        std::lock_guard<std::mutex> lock(mutex);
        event_sources.push_back("register " + source + " " + file);
        return true;
    }
    bool RemoveEventMessages(const std::string& source) override {
        std::lock_guard<std::mutex> lock(mutex);
        event_sources.push_back("remove " + source);
        return true;
    }
    // A copy under the lock, so a test can read while the service thread still reports.
    std::vector<platform::ServiceStatus> Reports() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    void Print(const std::string& text) override { console += text; }
    void ShowMessageBox(const std::string& text, const std::string& caption) override {
        message_boxes.push_back(caption + ": " + text);
    }
    // Records the wait without waiting.
    void Sleep(int ms) override { sleeps.push_back(ms); }
    // Sets a fixed path; module_ok decides only the result.
    bool ModuleFileName(std::string& path) override {
        path = "C:\\Program Files\\Qavlin\\QavlinServer.exe";
        return module_ok;
    }
    void InitServiceProcess() override { ++init_calls; }

    // Guards reports, events, event_source and event_sources, which both threads write.
    std::mutex mutex;
    uint32_t last_access = 0;
    uint32_t config_area = 0;
    std::vector<std::string> opened_names;
    std::vector<uint32_t> service_access;
    std::vector<uint32_t> controls;
    std::string event_source;
    std::string dispatcher_name;

  private:
    // The count of open handles after this one plus 100: with none open the handle is 101, well
    // apart from 0, the failure answer.
    platform::ScHandle Open() { return static_cast<platform::ScHandle>(++open_handles + 100); }
};
