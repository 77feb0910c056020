#include "server/activity_log.h"

#include <ctime>
#include <string>

#include "common/text.h"
#include "config/lic_para.h"
#include "platform/host.h"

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

void WriteStartupBlock(const CReadLicense& store, FILE* file) {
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
        std::fprintf(file, "%20s%20s%20d\n", "Model Name  :", name.c_str(),
                     store.GetSeatCount(name));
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

std::string EscapeControlBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // A tab cannot break a line and may stand inside a model name of the file.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            qav::AppendHexEscape(c, out);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

void WriteLogLine(const char* text, FILE* file) {
    if (text == nullptr || file == nullptr) {
        return;
    }
    std::fputs(text, file);
    std::fputc('\n', file);
}

void WriteLogEvent(const CReadLicense& store, LogEventKind kind) {
    const std::string path = LogFilePath();
    if (path.empty()) {
        return;
    }
    FILE* file = std::fopen(path.c_str(), kind == LOG_STARTUP ? "w" : "at");
    if (file == nullptr) {
        return;
    }
    if (kind == LOG_STARTUP) {
        WriteStartupBlock(store, file);
    } else {
        WriteLogLine(FailureMessage(kind), file);
    }
    WriteLogLine("\n", file);
    std::fclose(file);
}

void WriteRequestLog(const std::string& address, const std::string& model, char command,
                     bool success) {
    const std::string path = LogFilePath();
    if (path.empty()) {
        return;
    }
    FILE* file = std::fopen(path.c_str(), "at");
    if (file == nullptr) {
        return;
    }
    // A buffer of our own spares the C library asking the system for the file's block size
    // on every request.
    char buffer[512];
    std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    const char* word = command == '+' ? "   Apply   " : command == '-' ? "   Release " : "";
    std::fprintf(file, "%20s%s%20s%s\n", address.c_str(), word, EscapeControlBytes(model).c_str(),
                 success ? "   Successed..." : "   Failed...   ");
    std::fclose(file);
}
