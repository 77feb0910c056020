// The layout of a request and of the activity log, in one place for everything that writes
// or reads them: the server's writer, the usage tool's reader, the client library and the
// tests' fixtures. The log is a text for people with fixed columns; docs/activity-log.md
// describes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qav {
namespace layout {

// A request: the command byte, ten bytes the server does not read, then the model name. The
// server reads at most kReceiveSize bytes, and the text ends at its first zero byte.
constexpr int kReceiveSize = 1024;
constexpr size_t kModelOffset = 11;
constexpr size_t kLongestName = kReceiveSize - kModelOffset;  // 1013
constexpr char kTake = '+';
constexpr char kGiveBack = '-';

// The start-up block: a frame, three banner lines, a frame, two empty lines, the machine's
// three labelled lines, two empty lines, a line per model, and the two empty lines that end
// every entry written at a start.
constexpr char kFrameLine[] =  // "/", 80 stars, "/"
    "/********************************************************************************/";
constexpr const char* const kBannerTexts[3] = {
    "http://qavlin.example.com/",
    "Qavlin Server Team",
    "If need some help, please send this file to qavlin@example.com",
};
constexpr char kComputerLabel[] = "computer name : ";
constexpr char kUserLabel[] = "user name     : ";
constexpr char kTimeLabel[] = "current time  : ";
constexpr char kModelLabel[] = "Model Name  :";  // right-aligned in its column
constexpr size_t kColumn = 20;                   // the width of each right-aligned column ("%20s")

// "/********" + the text padded with blanks to 64 characters + "********/".
std::string BannerLine(const std::string& text);

// One model line of the block: the label, the name and the seat count, each in a column.
std::string ModelLine(const std::string& name, int seats);

struct BlockFacts {
    std::string computer;
    std::string user;
    std::string time_text;  // "%Y-%m-%d-%a%H:%M:%S", local time
};

// The lines of the block, through the last model line (names as the model file holds them).
// Like every entry the server writes at a start, it is followed by two empty lines.
std::vector<std::string> StartupBlockLines(const BlockFacts& facts,
                                           const std::vector<std::pair<std::string, int>>& models);

// A request line: the client address in its column, the command word (none for a request
// without '+' or '-'), the logged name in its column, and the outcome word.
constexpr char kTakeWord[] = "   Apply   ";
constexpr char kGiveBackWord[] = "   Release ";
constexpr char kSucceeded[] = "   Successed...";
constexpr char kFailed[] = "   Failed...   ";  // as long as kSucceeded

// The line, without its line feed. `name` is the name as received; it is logged with
// LoggedName.
std::string RequestLine(const std::string& address, char command, const std::string& name,
                        bool success);

// A request line read back: the client address, the command ('+', '-', or ' ' for none), the
// name as it was logged (LoggedName of the name received, a long one cut), and the outcome;
// each view points into the line. False for every other line. One carriage return at the end
// (Windows' line end) is not part of the line. The one reader of the server's request lines:
// the usage tools and the server's own carry-over read them alike.
struct LoggedRequest {
    std::string_view address;
    char command = ' ';
    std::string_view logged_name;
    bool success = false;
};
bool ReadRequestLine(std::string_view line, LoggedRequest& request);

// Whether the bytes from `at` on read as an escape: a backslash, "x" and two hex digits.
bool ReadsAsEscape(std::string_view text, size_t at);

// The name as a request line shows it. Control bytes, a backslash that would otherwise read
// as an escape (one followed by "x" and two hex digits), and blanks before the first other
// byte become \xHH, so that a line is always one line, a logged name never begins
// with a blank, and two names are never logged alike unless the cut below makes them so. A name
// whose escaped form is longer than kLongestName is cut after its last whole character that fits,
// with "..." in place of the rest, so escaping cannot make a line longer than plain bytes can.
std::string LoggedName(const std::string& name);

// The entry that follows the start-up block when the network could not be set up; the
// server serves nothing after it.
constexpr const char* const kNetworkFailures[4] = {
    "WSAStartup returns error....",
    "the socket function fails.....",
    "the bind function fails.....",
    "the listen function fails.....",
};
enum NetworkFailure { kStartupFailed, kSocketFailed, kBindFailed, kListenFailed };

}  // namespace layout
}  // namespace qav
