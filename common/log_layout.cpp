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

bool ReadRequestLine(std::string_view line, LoggedRequest& request) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const size_t outcome = sizeof kSucceeded - 1;
    const size_t word = sizeof kTakeWord - 1;
    if (line.size() < kColumn + outcome + 1) {
        return false;
    }
    const std::string_view tail = line.substr(line.size() - outcome);
    if (tail != kSucceeded && tail != kFailed) {
        return false;
    }
    // The address column is always whole: an IPv4 address is never as wide as it.
    const std::string_view address = line.substr(0, kColumn);
    const size_t first = address.find_first_not_of(' ');
    if (first == std::string_view::npos || first == 0) {
        return false;
    }
    std::string_view rest = line.substr(kColumn, line.size() - kColumn - outcome);
    request.command = ' ';
    if (rest.size() >= word && rest.substr(0, word) == kTakeWord) {
        request.command = kTake;
    } else if (rest.size() >= word && rest.substr(0, word) == kGiveBackWord) {
        request.command = kGiveBack;
    }
    rest.remove_prefix(request.command == ' ' ? 0 : word);
    // The name's column is padded in front; a logged name never begins with a blank.
    const size_t name = rest.find_first_not_of(' ');
    request.address = std::string(address.substr(first));
    request.logged_name = name == std::string_view::npos ? "" : std::string(rest.substr(name));
    request.success = tail == kSucceeded;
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
