#include "server/activity_log.h"

#include <atomic>
#include <ctime>
#include <string>

#include "common/text.h"
#include "config/lic_para.h"
#include "platform/event_log.h"
#include "platform/host.h"
#include "platform/machine_env.h"
#include "platform/text_file.h"

namespace {

const char kFrameLine[] =
    "/********************************************************************************/";
const char kWebAddress[] = "http://qavlin.example.com/";
const char kPublisher[] = "Qavlin Server Team";
const char kHelpSentence[] = "If need some help, please send this file to qavlin@example.com";

// "/********" + text padded with blanks to 64 characters + "********/".
std::string BannerLine(const char* text) {
    char line[128];
    std::snprintf(line, sizeof line, "/********%-64.64s********/", text);
    return line;
}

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
    WriteLogLine(kFrameLine, file);
    WriteLogLine(BannerLine(kWebAddress).c_str(), file);
    WriteLogLine(BannerLine(kPublisher).c_str(), file);
    WriteLogLine(BannerLine(kHelpSentence).c_str(), file);
    WriteLogLine(kFrameLine, file);
    WriteLogLine("\n", file);
    WriteLogLine(("computer name : " + platform::ComputerName()).c_str(), file);
    WriteLogLine(("user name     : " + platform::UserName()).c_str(), file);
    WriteLogLine(("current time  : " + LocalTimeText()).c_str(), file);
    WriteLogLine("\n", file);
    for (int i = 0; i < store.GetModelCount(); ++i) {
        std::string name;
        store.GetModelName(i, name);
        WriteLogLine(
            qav::Format("%20s%20s%20d", "Model Name  :", name.c_str(), store.GetSeatCount(name))
                .c_str(),
            file);
    }
}

const char* FailureMessage(LogEventKind kind) {
    switch (kind) {
        case LOG_WSASTARTUP_FAILED:
            return "WSAStartup returns error....";
        case LOG_SOCKET_FAILED:
            return "the socket function fails.....";
        case LOG_BIND_FAILED:
            return "the bind function fails.....";
        case LOG_LISTEN_FAILED:
            return "the listen function fails.....";
        case LOG_STARTUP:
            break;
    }
    return nullptr;
}

void AppendLogged(unsigned char c, std::string& out) {
    // A tab cannot break a line and may stand inside a model name of the file.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
        qav::AppendHexEscape(c, out);
    } else {
        out += static_cast<char>(c);
    }
}

// The name as the log shows it: control bytes escaped, and never longer than a plain name
// can be.
std::string LoggedName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        AppendLogged(c, out);
    }
    if (out.size() <= kLongestLoggedName) {
        return out;
    }
    out.clear();
    std::string piece;
    for (unsigned char c : name) {
        piece.clear();
        AppendLogged(c, piece);
        if (out.size() + piece.size() > kLongestLoggedName - 3) {
            break;
        }
        out += piece;
    }
    return out + "...";
}

// Whether the last entry could be written, and whether the last look for the log's path could
// read the machine's variable table, so that a run of lost entries costs one event when it
// begins and one when it ends, never one per request.
std::atomic<bool> g_entries_lost{false};
std::atomic<bool> g_table_unreadable{false};

void Report(const std::string& text) {
    platform::Event event;  // information, category 0, identifier 0, as all of ours
    event.source = theLicPara.m_strServiceName;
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
                         "): entries are lost until it can be written again.\n");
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
                          : "The machine variable table " + table + " can be read again.\n");
    }
    return path;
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
        WriteStartupBlock(store, entry);
    } else {
        WriteLogLine(FailureMessage(kind), entry);
    }
    WriteLogLine("\n", entry);
    WriteEntry(path, entry,
               kind == LOG_STARTUP ? platform::EntryMode::kReplace : platform::EntryMode::kAppend);
}

void WriteRequestLog(const std::string& address, const std::string& model, char command,
                     bool success) {
    const std::string path = EntryPath();
    if (path.empty()) {
        return;
    }
    const char* word = command == '+' ? "   Apply   " : command == '-' ? "   Release " : "";
    std::string entry;
    WriteLogLine(qav::Format("%20s%s%20s%s", address.c_str(), word, LoggedName(model).c_str(),
                             success ? "   Successed..." : "   Failed...   ")
                     .c_str(),
                 entry);
    WriteEntry(path, entry, platform::EntryMode::kAppend);
}
