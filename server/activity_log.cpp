#include "server/activity_log.h"

#include <atomic>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/log_layout.h"
#include "common/text.h"
#include "config/lic_para.h"
#include "platform/event_log.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/machine_env.h"
#include "platform/text_file.h"
#include "server/logged_requests.h"

namespace {

namespace layout = qav::layout;

std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    char text[64] = "";
    if (local == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d-%a%H:%M:%S", local) == 0) {
        return "";
    }
    return text;
}

void WriteStartupBlock(const CReadLicense& store, std::string& file) {
    std::vector<std::pair<std::string, int>> models;
    for (int i = 0; i < store.GetModelCount(); ++i) {
        std::string name;
        store.GetModelName(i, name);
        models.emplace_back(name, store.GetSeatCount(name));
    }
    const layout::BlockFacts facts{platform::ComputerName(), platform::UserName(), LocalTimeText()};
    for (const std::string& line : layout::StartupBlockLines(facts, models)) {
        WriteLogLine(line.c_str(), file);
    }
}

const char* FailureMessage(LogEventKind kind) {
    switch (kind) {
        case LOG_WSASTARTUP_FAILED:
            return layout::kNetworkFailures[layout::kStartupFailed];
        case LOG_SOCKET_FAILED:
            return layout::kNetworkFailures[layout::kSocketFailed];
        case LOG_BIND_FAILED:
            return layout::kNetworkFailures[layout::kBindFailed];
        case LOG_LISTEN_FAILED:
            return layout::kNetworkFailures[layout::kListenFailed];
        case LOG_STARTUP:
            break;
    }
    return nullptr;
}

// Whether the last entry could be written, and whether the last look for the log's path could
// read the machine's variable table, so that a run of lost entries costs one event when it
// begins and one when it ends, never one per request.
std::atomic<bool> g_entries_lost{false};
std::atomic<bool> g_table_unreadable{false};

void Report(const std::string& text, uint16_t type) {
    platform::Event event;  // category 0, identifier 0, as all of ours
    event.source = theLicPara.m_strServiceName;
    event.type = type;
    event.text = text;
    platform::TheEventLog().Report(event);
}

void WriteEntry(const std::string& path, const std::string& entry, platform::EntryMode mode) {
    std::string error;
    const bool written = platform::WriteTextEntry(path, entry, mode, error);
    if (written == !g_entries_lost.exchange(!written)) {
        return;  // no change
    }
    Report(written ? "The activity log " + path + " is written again.\n"
                   : "The activity log " + path + " cannot be written (" + error +
                         "): entries are lost until it can be written again.\n",
           written ? platform::kEventInformation : platform::kEventError);
}

// The log's path for the next entry; "" when there is none. A variable table that cannot be
// read is not the same as a log that is not configured: entries are lost, and that is told.
std::string EntryPath() {
    std::string trouble;
    const std::string path = LogFilePath(&trouble);
    const bool unreadable = !trouble.empty();
    if (unreadable != g_table_unreadable.exchange(unreadable)) {
        const std::string table = platform::MachineEnvTableName();
        Report(unreadable ? "The machine variable table " + table + " cannot be read (" + trouble +
                                "): the activity log's path is unknown and entries are lost "
                                "until the table can be read again.\n"
                          : "The machine variable table " + table + " can be read again.\n",
               unreadable ? platform::kEventError : platform::kEventInformation);
    }
    return path;
}

// Whether the log at `path` holds a request line; read up to the first one, which in a run
// that served anything comes right after its start-up block.
bool HoldsRequest(const std::string& path) {
    bool found = false;
    std::string why;
    logged::ForEachRequest(
        path,
        [&found](const qav::layout::LoggedRequest&) {
            found = true;
            return false;
        },
        why);
    return found;
}

// Where this start kept the log of the run before (NAME.1); "" when it kept none. Written and
// read on the serving thread, at the start.
std::string g_previous_run;

// Where the administrator asked for it, the run before is kept beside the log before this
// start empties it; a start keeps nothing otherwise, and says nothing. A run that served no
// request (a start that could not listen, a crash before the first client) is not kept: a
// loop of such starts would otherwise push every run that served out of the kept logs.
void KeepPreviousLog(const std::string& path) {
    g_previous_run.clear();
    std::string wrong;
    const int count = LogKeepCount(&wrong);
    if (!wrong.empty()) {
        Report(wrong + ": this start keeps no earlier log of " + path + ".\n",
               platform::kEventWarning);
        return;
    }
    // Only a log there now is the run before; NAME.1 may otherwise be an older run's.
    platform::FileIdentity identity;
    const bool there = platform::LookAtFile(path, identity) == platform::FileResult::kRead;
    const bool keep = count > 0 && there && HoldsRequest(path);
    std::string error;
    if (keep && !platform::KeepPreviousFile(path, count, error)) {
        Report("The activity log of the run before could not be kept (" + error +
                   "): this start empties " + path + ".\n",
               platform::kEventWarning);
        return;
    }
    // A run that served nothing held no seat: the last run that may have is the one kept
    // before it, where there is one.
    if (count > 0 && there &&
        (keep || platform::LookAtFile(path + ".1", identity) == platform::FileResult::kRead)) {
        g_previous_run = path + ".1";
    }
}

}  // namespace

void WriteLogLine(const char* text, std::string& entry) {
    if (text == nullptr) {
        return;
    }
    entry += text;
    entry += '\n';
}

void WriteLogEvent(const CReadLicense& store, LogEventKind kind) {
    const std::string path = EntryPath();
    if (path.empty()) {
        return;
    }
    std::string entry;
    if (kind == LOG_STARTUP) {
        KeepPreviousLog(path);
        WriteStartupBlock(store, entry);
    } else {
        WriteLogLine(FailureMessage(kind), entry);
    }
    WriteLogLine("\n", entry);
    WriteEntry(path, entry,
               kind == LOG_STARTUP ? platform::EntryMode::kReplace : platform::EntryMode::kAppend);
}

const std::string& PreviousRunLog() {
    return g_previous_run;
}

void WriteRequestLog(const std::string& address, const std::string& model, char command,
                     bool success) {
    const std::string path = EntryPath();
    if (path.empty()) {
        return;
    }
    std::string entry;
    WriteLogLine(layout::RequestLine(address, command, model, success).c_str(), entry);
    WriteEntry(path, entry, platform::EntryMode::kAppend);
}
