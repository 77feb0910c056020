#include "common/log_layout.h"

#include "common/text.h"

namespace qav {
namespace layout {

bool ReadsAsEscape(std::string_view text, size_t at) {
    return text.size() - at >= 4 && text[at] == '\\' && text[at + 1] == 'x' &&
           HexDigitValue(text[at + 2]) >= 0 && HexDigitValue(text[at + 3]) >= 0;
}

namespace {

// Appends the byte at `at` as a request line shows it. A tab cannot break a line and may
// stand inside a model name of the file. A backslash is the name's own byte unless a reader
// could take it for the start of an escape; in a code page such as GBK it is also the second
// byte of many characters, which must stay whole.
void AppendLogged(const std::string& name, size_t at, bool leading, std::string& out) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    if ((IsControlByte(c) && c != '\t') || ReadsAsEscape(name, at) || (leading && c == ' ')) {
        AppendHexEscape(c, out);
    } else {
        out += static_cast<char>(c);
    }
}

}  // namespace

std::string BannerLine(const std::string& text) {
    return Format("/********%-64.64s********/", text.c_str());
}

std::string ModelLine(const std::string& name, int seats) {
    return Format("%20s%20s%20d", kModelLabel, name.c_str(), seats);
}

std::vector<std::string> StartupBlockLines(const BlockFacts& facts,
                                           const std::vector<std::pair<std::string, int>>& models) {
    std::vector<std::string> lines{kFrameLine};
    for (const char* text : kBannerTexts) {
        lines.push_back(BannerLine(text));
    }
    lines.insert(lines.end(), {kFrameLine, "", ""});
    lines.push_back(kComputerLabel + facts.computer);
    lines.push_back(kUserLabel + facts.user);
    lines.push_back(kTimeLabel + facts.time_text);
    lines.insert(lines.end(), {"", ""});
    for (const auto& model : models) {
        lines.push_back(ModelLine(model.first, model.second));
    }
    return lines;
}

std::string RequestLine(const std::string& address, char command, const std::string& name,
                        bool success) {
    const char* word = command == kTake ? kTakeWord : command == kGiveBack ? kGiveBackWord : "";
    return Format("%20s%s%20s%s", address.c_str(), word, LoggedName(name).c_str(),
                  success ? kSucceeded : kFailed);
}

namespace {

std::string_view TrimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool IsAddressByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
           c == ':' || c == '%' || c == '[' || c == ']';
}

// A loop rather than a search through a set: this runs for every line of a long log.
bool IsAddress(std::string_view text) {
    for (const char c : text) {
        if (!IsAddressByte(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadRequestLine(std::string_view line, LoggedRequest& request) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    constexpr std::string_view succeeded = kSucceeded;
    constexpr std::string_view failed = kFailed;
    constexpr std::string_view take = kTakeWord;
    constexpr std::string_view give_back = kGiveBackWord;
    static_assert(succeeded.size() == failed.size(), "one outcome column");
    static_assert(take.size() == give_back.size(), "one command column");
    request = LoggedRequest{};
    if (line.size() < succeeded.size()) {
        return false;
    }
    const std::string_view outcome = line.substr(line.size() - succeeded.size());
    if (outcome != succeeded && outcome != failed) {
        return false;
    }
    request.success = outcome == succeeded;
    std::string_view body = line.substr(0, line.size() - succeeded.size());
    // The address, right-aligned in its column. The server's addresses (IPv4) are never wider
    // than the column, so the column ends where the address does, whatever follows it.
    if (body.size() < 2 * kColumn) {
        return false;
    }
    const std::string_view address = TrimBlanks(body.substr(0, kColumn));
    if (address.empty() || body[kColumn - 1] == ' ' || !IsAddress(address)) {
        return false;
    }
    request.address = address;
    body.remove_prefix(kColumn);
    // The command word, where there is one. Without it the name's column follows at once: a
    // name shorter than the column is padded to its width, and a longer one never begins with
    // a blank, so only a word and a whole column make a text this long that begins so.
    if (body.size() >= take.size() + kColumn) {
        if (body.substr(0, take.size()) == take) {
            request.command = kTake;
            body.remove_prefix(take.size());
        } else if (body.substr(0, give_back.size()) == give_back) {
            request.command = kGiveBack;
            body.remove_prefix(give_back.size());
        }
    }
    // The name, right-aligned in its column.
    if (body.size() < kColumn) {
        return false;
    }
    const size_t name = body.find_first_not_of(' ');
    request.logged_name = name == std::string_view::npos ? std::string_view() : body.substr(name);
    return true;
}

std::string LoggedName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    bool leading = true;
    for (size_t at = 0; at < name.size(); ++at) {
        leading = leading && name[at] == ' ';
        AppendLogged(name, at, leading, out);
    }
    if (out.size() <= kLongestName) {
        return out;
    }
    out.clear();
    std::string piece;
    leading = true;
    for (size_t at = 0; at < name.size(); ++at) {
        leading = leading && name[at] == ' ';
        piece.clear();
        AppendLogged(name, at, leading, piece);
        if (out.size() + piece.size() > kLongestName - 3) {
            break;
        }
        out += piece;
    }
    return out + "...";
}

}  // namespace layout
}  // namespace qav
