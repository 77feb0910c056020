// The Windows event log, and the registration of the program that shows a source's events.
#include <windows.h>

#include "common/immortal.h"
#include "platform/event_log.h"
#include "platform/win/scoped_win.h"

namespace platform {
namespace {

// The registry key where the event log looks up a source of the Application log; registering and
// removing messages both use it.
std::string EventSourceKey(const std::string& source) {
    return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
}

class WindowsEventLog : public EventLog {
  public:
    // A source is registered and deregistered for each event, so no handle is held between
    // reports; false comes only from a failed registration, because the result of ReportEventA
    // does not change the answer.
    bool Report(const Event& event) override {
        const ScopedEventSource log(RegisterEventSourceA(nullptr, event.source.c_str()));
        if (!log) {
            return false;
        }
        const char* strings[] = {event.text.c_str()};
        ReportEventA(log.get(), event.type, event.category, event.id, nullptr, 1, 0, strings,
                     nullptr);
        return true;
    }

    bool RegisterEventMessages(const std::string& source,
                               const std::string& message_file) override {
        HKEY opened = nullptr;
        // Creates the key when it is missing, and opens it for setting values only.
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, EventSourceKey(source).c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &opened,
                            nullptr) != ERROR_SUCCESS) {
            return false;
        }
        const ScopedRegistryKey key(opened);
        const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
        // The message file is stored as an expandable string whose size counts its closing null;
        // TypesSupported declares errors, warnings and information.
        return RegSetValueExA(key.get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE*>(message_file.c_str()),
                              static_cast<DWORD>(message_file.size() + 1)) == ERROR_SUCCESS &&
               RegSetValueExA(key.get(), "TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&types), sizeof types) == ERROR_SUCCESS;
    }

    bool RemoveEventMessages(const std::string& source) override {
        // RegDeleteKeyA removes only a key that has no subkeys; a missing key also gives false.
        return RegDeleteKeyA(HKEY_LOCAL_MACHINE, EventSourceKey(source).c_str()) == ERROR_SUCCESS;
    }
};

}  // namespace

EventLog& RealEventLog() {
    static qav::Immortal<WindowsEventLog> log;
    return *log;
}

}  // namespace platform
