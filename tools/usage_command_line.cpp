#include "tools/usage_command_line.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tools/usage_commands.h"

namespace {

// Set by the signal handler and read by other threads (serve asks on its follower's thread):
// a lock-free atomic is safe in both places, where a volatile flag is only in the first.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only set this");

void AskToStop(int) {
    g_stop = true;
}

}  // namespace

void Say(const char* command, const std::string& text) {
    const std::time_t now = std::time(nullptr);
    char stamp[32] = "";
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::fprintf(stderr, "%s qavusage %s: %s\n", stamp, command, text.c_str());
    std::fflush(stderr);
}

int Wrong(const char* command, const std::string& what) {
    std::fprintf(stderr, "qavusage %s: %s (qavusage %s --help)\n", command, what.c_str(), command);
    return kExitUsage;
}

bool ParseWhole(const std::string& text, long least, long most, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value >= least && value <= most;
}

void StopOnSignals() {
    std::signal(SIGINT, AskToStop);
    std::signal(SIGTERM, AskToStop);
}

bool StopAsked() {
    return g_stop;
}
