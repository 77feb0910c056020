// Fakes of the platform's service roles: each records what the code asks of it and answers
// from a script, with no real manager, event log or waiting. A test puts in place only the
// roles it uses (each fake takes its role's place while it lives). Fakes given one CallLog
// write into it in the order the calls happen, so a test can compare that order with the
// one a command must follow. The manager fake knows its handles by identity: closing one it
// never gave out, or one already closed, fails the test.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/service_process.h"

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

// Every field, the text quoted.
inline void PrintTo(const Event& e, std::ostream* os) {
    *os << "{" << e.source << ", type " << e.type << ", category " << e.category << ", id " << e.id
        << ", \"" << e.text << "\"}";
}

}  // namespace platform

// One ordered record of the calls of several fakes.
class CallLog {
  public:
    // Locked because fakes are called from the service thread and the main thread.
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    // A copy, taken under the lock.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Takes the manager's place through UseServiceManager and gives it back to the one it replaced on
// destruction, so fakes nest. Handles come from one counter shared by managers and services,
// starting at 1 and never reused; a live set per kind catches a handle used after closing, never
// given out, or passed as the other kind.
class FakeServiceManager : public platform::ServiceManager {
  public:
    explicit FakeServiceManager(CallLog* log = nullptr) : log_(log) {
        replaced_ = platform::UseServiceManager(this);
    }
    ~FakeServiceManager() override { platform::UseServiceManager(replaced_); }

    // The script.
    std::deque<bool> manager_opens;  // results of OpenManager in turn; true once it runs out
    bool installed = true;
    bool create_ok = true;
    bool delete_ok = true;
    bool control_ok = true;
    bool start_ok = true;
    bool config_ok = true;
    bool module_ok = true;
    std::deque<uint32_t> states;  // QueryStatus answers in turn; the last one stays
    bool query_ok = true;
    uint32_t type = platform::kServiceWin32OwnProcess;

    // What happened.
    std::vector<int> sleeps;
    platform::ServiceDefinition created;
    uint32_t last_access = 0;
    uint32_t config_area = 0;
    std::vector<std::string> opened_names;
    std::vector<uint32_t> service_access;
    std::vector<uint32_t> controls;

    // Handles given out and not closed yet.
    size_t LiveHandles() const { return live_managers_.size() + live_services_.size(); }

    platform::ManagerHandle OpenManager(uint32_t access) override {
        last_access = access;
        bool ok = true;
        if (!manager_opens.empty()) {
            ok = manager_opens.front();
            manager_opens.pop_front();
        }
        // A refused open logs and returns kNone without using an id.
        if (!ok) {
            Log("open manager: refused");
            return platform::ManagerHandle::kNone;
        }
        // Ids start at 1, as last_id_ starts at 0.
        const uintptr_t id = ++last_id_;
        live_managers_.insert(id);
        Log("open manager #" + std::to_string(id));
        return static_cast<platform::ManagerHandle>(id);
    }
    platform::ServiceHandle OpenServiceHandle(platform::ManagerHandle manager,
                                              const std::string& name, uint32_t access) override {
        // A stale manager only fails the test through ADD_FAILURE; the call goes on and still
        // answers.
        CheckManager(manager, "open service");
        opened_names.push_back(name);
        service_access.push_back(access);
        // A missing service returns kNone, with "open service: refused" in the log.
        return installed ? NewService("open service") : Refused("open service");
    }
    platform::ServiceHandle CreateServiceEntry(platform::ManagerHandle manager,
                                               const platform::ServiceDefinition& d) override {
        CheckManager(manager, "create service");
        created = d;
        return create_ok ? NewService("create service") : Refused("create service");
    }
    bool DeleteService(platform::ServiceHandle service) override {
        // Name checks the handle is live and gives "#id" for the log.
        Log("delete " + Name(service, "delete"));
        return delete_ok;
    }
    bool ControlService(platform::ServiceHandle service, uint32_t control,
                        platform::ServiceStatus& status) override {
        Log("control " + Name(service, "control") + " " + std::to_string(control));
        controls.push_back(control);
        // The front state is read, not removed; only QueryStatus moves through states.
        status.dwCurrentState = states.empty() ? 0 : states.front();
        return control_ok;
    }
    bool StartServiceProcess(platform::ServiceHandle service) override {
        Log("start " + Name(service, "start"));
        return start_ok;
    }
    bool QueryStatus(platform::ServiceHandle service, platform::ServiceStatus& status) override {
        Log("query " + Name(service, "query"));
        if (!query_ok) {
            return false;
        }
        status.dwServiceType = type;
        status.dwCurrentState = states.empty() ? 0 : states.front();
        // The last state stays: states {1, 3} answers 1, then 3 on every later query; an empty
        // deque answers 0.
        if (states.size() > 1) {
            states.pop_front();
        }
        return true;
    }
    bool QueryConfig(platform::ServiceHandle service, uint32_t area,
                     platform::ServiceConfig& c) override {
        Log("query config " + Name(service, "query config"));
        config_area = area;
        // Fixed answers; config_ok decides only the result.
        c.display_name = "QavlinServer";
        c.binary_path = "C:\\Qavlin\\QavlinServer.exe";
        return config_ok;
    }
    void CloseManager(platform::ManagerHandle manager) override {
        const uintptr_t id = static_cast<uintptr_t>(manager);
        // erase returns 0 for an id not live, so closing twice or closing an unknown handle is
        // flagged.
        if (live_managers_.erase(id) == 0) {
            ADD_FAILURE() << "closed manager handle #" << id << ", which is not open";
        }
        // Logged even when flagged, so the call order still shows it.
        Log("close manager #" + std::to_string(id));
    }
    void CloseService(platform::ServiceHandle service) override {
        const uintptr_t id = static_cast<uintptr_t>(service);
        if (live_services_.erase(id) == 0) {
            ADD_FAILURE() << "closed service handle #" << id << ", which is not open";
        }
        Log("close service #" + std::to_string(id));
    }
    bool ProgramPath(std::string& path) override {
        // Fixed path; module_ok decides only the result.
        path = "C:\\Program Files\\Qavlin\\QavlinServer.exe";
        return module_ok;
    }
    void Sleep(int ms) override {
        sleeps.push_back(ms);
        // Recorded and logged, never waited.
        Log("sleep " + std::to_string(ms));
    }

  private:
    // Without a CallLog the fake records only in its own fields.
    void Log(const std::string& call) {
        if (log_ != nullptr) {
            log_->Add(call);
        }
    }
    // Fails the test, without stopping the call, when the handle is not a live manager.
    void CheckManager(platform::ManagerHandle manager, const char* what) {
        if (live_managers_.count(static_cast<uintptr_t>(manager)) == 0) {
            ADD_FAILURE() << what << " with manager handle #" << static_cast<uintptr_t>(manager)
                          << ", which is not open";
        }
    }
    std::string Name(platform::ServiceHandle service, const char* what) {
        const uintptr_t id = static_cast<uintptr_t>(service);
        if (live_services_.count(id) == 0) {
            ADD_FAILURE() << what << " with service handle #" << id << ", which is not open";
        }
        return "#" + std::to_string(id);
    }
    // Gives out a live id and logs "what #id": after manager #1 was opened, an open service logs
    // "open service #2".
    platform::ServiceHandle NewService(const std::string& what) {
        const uintptr_t id = ++last_id_;
        live_services_.insert(id);
        Log(what + " #" + std::to_string(id));
        return static_cast<platform::ServiceHandle>(id);
    }
    // Logs "what: refused" and gives kNone.
    platform::ServiceHandle Refused(const std::string& what) {
        Log(what + ": refused");
        return platform::ServiceHandle::kNone;
    }

    // Not owned; may be null.
    CallLog* log_;
    platform::ServiceManager* replaced_ = nullptr;
    // Two sets, so a service id passed as a manager is caught though the counter is shared.
    std::set<uintptr_t> live_managers_;
    std::set<uintptr_t> live_services_;
    // Shared by manager and service ids.
    uintptr_t last_id_ = 0;
};

// Takes the event log's place while it lives, restoring the one it replaced, and keeps each
// reported event whole.
class FakeEventLog : public platform::EventLog {
  public:
    explicit FakeEventLog(CallLog* log = nullptr) : log_(log) {
        replaced_ = platform::UseEventLog(this);
    }
    ~FakeEventLog() override { platform::UseEventLog(replaced_); }

    // The events' strings, in order, and the whole events.
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> texts;
        for (const platform::Event& e : events_) {
            texts.push_back(e.text);
        }
        return texts;
    }
    std::vector<platform::Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    std::vector<std::string> registrations;  // of message files, and their removals

    // Called from the service thread and the main thread alike.
    bool Report(const platform::Event& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        if (log_ != nullptr) {
            log_->Add("event " + event.text);
        }
        return true;
    }
    // Only the fact of registration goes into the CallLog; registrations keeps source and file.
    bool RegisterEventMessages(const std::string& source, const std::string& file) override {
        registrations.push_back("register " + source + " " + file);
        if (log_ != nullptr) {
            log_->Add("register event messages");
        }
        return true;
    }
    bool RemoveEventMessages(const std::string& source) override {
        registrations.push_back("remove " + source);
        if (log_ != nullptr) {
            log_->Add("remove event messages");
        }
        return true;
    }

  private:
    CallLog* log_;
    platform::EventLog* replaced_ = nullptr;
    // Guards events_, which both threads write.
    std::mutex mutex_;
    std::vector<platform::Event> events_;
};

// Takes the console's place while it lives. Printed text is gathered in text but not logged;
// message boxes are kept as "caption: text" and logged by their text.
class FakeConsole : public platform::Console {
  public:
    explicit FakeConsole(CallLog* log = nullptr) : log_(log) {
        replaced_ = platform::UseConsole(this);
    }
    ~FakeConsole() override { platform::UseConsole(replaced_); }

    std::string text;
    std::vector<std::string> message_boxes;

    void Print(const std::string& printed) override { text += printed; }
    void ShowMessageBox(const std::string& box, const std::string& caption) override {
        message_boxes.push_back(caption + ": " + box);
        if (log_ != nullptr) {
            log_->Add("message box " + box);
        }
    }

  private:
    CallLog* log_;
    platform::Console* replaced_ = nullptr;
};

// Takes the service process's place while it lives; it writes into no CallLog. Every status report
// is kept, under a lock, for Reports.
class FakeServiceProcess : public platform::ServiceProcess {
  public:
    FakeServiceProcess() { replaced_ = platform::UseServiceProcess(this); }
    ~FakeServiceProcess() override { platform::UseServiceProcess(replaced_); }

    // The script.
    bool dispatcher_ok = false;
    // Given back by every RegisterControlHandler call.
    platform::StatusHandle handler_handle = 7;

    // What happened.
    std::string dispatcher_name;
    // The handler the code registered, so a test can call it.
    platform::ControlHandlerFunction handler = nullptr;
    int init_calls = 0;
    std::vector<platform::ServiceStatus> Reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    // Lets a test drop earlier reports before checking the next ones.
    void ClearReports() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
    }

    // dispatcher_ok is false by default, so the dispatcher fails unless a test says otherwise.
    bool RunDispatcher(const std::string& name, platform::ServiceMainFunction) override {
        dispatcher_name = name;
        return dispatcher_ok;
    }
    platform::StatusHandle RegisterControlHandler(const std::string&,
                                                  platform::ControlHandlerFunction h) override {
        handler = h;
        return handler_handle;
    }
    // Called from the service thread and the main thread alike.
    bool SetStatus(platform::StatusHandle, const platform::ServiceStatus& s) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(s);
        return true;
    }
    // Counted only.
    void InitServiceProcess() override { ++init_calls; }

  private:
    platform::ServiceProcess* replaced_ = nullptr;
    std::mutex mutex_;
    std::vector<platform::ServiceStatus> reports_;
};
