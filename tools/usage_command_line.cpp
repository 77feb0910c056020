/*
 * State shared by qavusage's long-running commands. A single stop flag is set by SIGINT or SIGTERM
 * through StopOnSignals, or by AskToStop, and other threads poll it through StopAsked. A single
 * event source, once set by SayToEventLog, sends every Say and Wrong to the event log instead of
 * standard error; it is a plain string, so it has to be set before other threads call Say. The
 * file also parses bounded decimals and reads the machine's seat pool setting.
 */
#include "tools/usage_command_line.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "config/lic_para.h"
#include "platform/event_log.h"
#include "tools/usage_commands.h"

namespace {

// Set by the signal handler and read by other threads (serve asks on its follower's thread):
// a lock-free atomic is safe in both places, where a volatile flag is only in the first.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only set this");

// The handler does nothing but store the flag, which is about the only thing a signal handler may
// do.
void StopAtSignal(int) {
    g_stop = true;
}

std::string g_event_source;  // set once, before any command runs

}  // namespace

void SayToEventLog(const std::string& source) {
    g_event_source = source;
}

void Say(const char* command, const std::string& text) {
    if (!g_event_source.empty()) {
        platform::Event event;
        event.source = g_event_source;
        event.text = std::string("qavusage ") + command + ": " + text;
        (void)platform::TheEventLog().Report(event);  // nowhere else to tell it
        return;
    }
    // Without an event source, the line carries a local time stamp to the second, in
    // year-month-day order.
    const std::time_t now = std::time(nullptr);
    char stamp[32] = "";
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::fprintf(stderr, "%s qavusage %s: %s\n", stamp, command, text.c_str());
    std::fflush(stderr);
}

// A service has no console to follow a --help hint, so under the event log only the problem is
// reported; both paths return kExitUsage.
int Wrong(const char* command, const std::string& what) {
    if (!g_event_source.empty()) {
        Say(command, what);
        return kExitUsage;
    }
    std::fprintf(stderr, "qavusage %s: %s (qavusage %s --help)\n", command, what.c_str(), command);
    return kExitUsage;
}

// strtol skips leading white space and accepts a sign, so " +250" passes. "250ms" fails because
// `end` stops at 'm', and "" fails on the empty check. With least 10 and most 3600000, "5" fails
// the range check.
bool ParseWhole(const std::string& text, long least, long most, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value >= least && value <= most;
}

void StopOnSignals() {
    std::signal(SIGINT, StopAtSignal);
    std::signal(SIGTERM, StopAtSignal);
}

void AskToStop() {
    g_stop = true;
}

bool StopAsked() {
    return g_stop;
}

bool MachinePool(pool::PoolSetting& setting, std::string& why) {
    std::string trouble;
    const std::string text = PoolSettingText(&trouble);
    // An empty text is taken as no pool named, and any trouble in reading the variable is added to
    // the reason.
    if (text.empty()) {
        why = std::string("no seat pool is named (") + kPoolVar + ")" +
              (trouble.empty() ? "" : ": " + trouble);
        return false;
    }
    std::string wrong;
    // Any nonzero result from ParsePoolSetting is a failure, with its reason in `wrong`.
    if (pool::ParsePoolSetting(text, setting, wrong) != 0) {
        why = std::string("the seat pool setting ") + kPoolVar + " cannot be used (" + wrong + ")";
        return false;
    }
    return true;
}
