// The system's event log: one event with one string, and the registration of the program
// that shows a source's events. On Windows the real event log; on Linux a file of our own
// (docs/linux-standins.md). Reached only through TheEventLog(), so tests can put a fake in
// its place.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The event types, as Windows numbers them; the journal reads them as priorities 3, 4 and 6.
constexpr uint16_t kEventError = 1;    // the service cannot do what it is there for
constexpr uint16_t kEventWarning = 2;  // it goes on, with something lost or left out
constexpr uint16_t kEventInformation = 4;

struct Event {
    std::string source;
    uint16_t type = kEventInformation;
    uint16_t category = 0;
    uint32_t id = 0;
    std::string text;  // the event's one string
};

class EventLog {
  public:
    virtual ~EventLog() = default;

    // False when the source cannot be opened.
    virtual bool Report(const Event& event) = 0;
    // Makes `message_file` (a program holding the event message table) the message file of
    // the event source `source`, so that the event log shows its events' strings as they
    // are; and takes that registration away again. Linux needs neither: its event log holds
    // each event's text itself.
    virtual bool RegisterEventMessages(const std::string& source,
                                       const std::string& message_file) = 0;
    virtual bool RemoveEventMessages(const std::string& source) = 0;
};

EventLog& TheEventLog();
// Puts `log` in place of the one in use and returns that one; null restores the real one.
EventLog* UseEventLog(EventLog* log);

}  // namespace platform
