/*
 * Recognises the lines of the activity log by the fixed layout in common/log_layout.h.
 * ParseStartupBlock tests the file's first lines in order against a table of line tests, then
 * reads model lines up to an empty line and one more empty line. It tells a finished block from
 * one still being written, from a file that starts with request lines, and from a foreign file.
 * ParseLogLine sorts one line into empty, a network failure, a request, or not understood.
 * BlockTimeToEpoch reads the block's time text by the local clock.
 */
#include "usage/log/log_lines.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>

#include "common/log_layout.h"
#include "common/text.h"

namespace usage {
namespace {

namespace layout = qav::layout;

// The width of one column: on a model line the label fills the first column, the count fills the
// last column, and the name lies between them.
constexpr size_t kField = layout::kColumn;
// Measured once here, not for every line.
constexpr std::string_view kNetworkFailures[] = {
    layout::kNetworkFailures[0], layout::kNetworkFailures[1], layout::kNetworkFailures[2],
    layout::kNetworkFailures[3]};

// Dropping a carriage return lets lines that end in a carriage return and a line feed compare
// equal to lines that end in a line feed alone.
std::string_view StripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "/" and 80 stars and "/".
bool IsFrameLine(std::string_view line) {
    // The first byte that is not a star, counted from byte 1, must be byte 81, the closing slash,
    // so bytes 1 to 80 are all stars.
    return line.size() == 82 && line.front() == '/' && line.back() == '/' &&
           line.find_first_not_of('*', 1) == 81;
}

bool IsBannerLine(std::string_view line) {
    // Only the eight stars beside each slash are checked; the text between them may be anything.
    return line.size() == 82 && StartsWith(line, "/********") && EndsWith(line, "********/");
}

// Walks the complete lines of a text, each without its line end.
class Lines {
  public:
    explicit Lines(std::string_view text) : text_(text) {}
    // Text after the last line feed is never returned, and `pos_` stays at its start, so a partly
    // written line is not tested.
    bool Next(std::string_view& line) {
        const size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) {
            return false;
        }
        line = StripCr(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return true;
    }
    // The bytes consumed so far, including each line feed; this becomes the block's size.
    size_t pos() const { return pos_; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

bool ParseLabelled(std::string_view line, std::string_view label, std::string& value) {
    if (!StartsWith(line, label)) {
        return false;
    }
    // The value is the rest of the line as it stands, without trimming.
    value.assign(line.substr(label.size()));
    return true;
}

bool ParseModelLine(std::string_view line, BlockModel& model) {
    // Built once: the model label right-aligned to the width of one column.
    static const std::string label =
        qav::Format("%*s", static_cast<int>(kField), layout::kModelLabel);
    // A model line needs at least two columns and one more byte; the count is taken from the last
    // column of the rest of the line.
    if (!StartsWith(line, label) || line.size() < 2 * kField + 1) {
        return false;
    }
    const std::string_view rest = line.substr(kField);
    const std::string_view count = TrimBlanks(rest.substr(rest.size() - kField));
    long long value = 0;
    int used = 0;
    const std::string count_text(count);
    // The `%n` check rejects a count with trailing bytes: for "12x", two bytes are used out of
    // three. A negative count parses and is stored as its 32-bit pattern.
    if (count.empty() || std::sscanf(count_text.c_str(), "%lld%n", &value, &used) != 1 ||
        used != static_cast<int>(count_text.size())) {
        return false;
    }
    // The model file reader takes an empty name too; its line is all blanks.
    model.name.assign(TrimBlanks(rest.substr(0, rest.size() - kField)));
    model.seats = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

BlockResult ParseStartupBlock(std::string_view text, StartupBlock& block) {
    // The block is reset first, so a result other than kComplete leaves no fields from an earlier
    // parse.
    block = StartupBlock{};
    const auto empty = [](std::string_view line) { return line.empty(); };
    const auto labelled = [](std::string_view label, std::string& value) {
        return [label, &value](std::string_view line) { return ParseLabelled(line, label, value); };
    };
    // The lines before the model lines, in their order.
    const std::function<bool(std::string_view)> fixed[] = {
        IsFrameLine,
        IsBannerLine,
        IsBannerLine,
        IsBannerLine,
        IsFrameLine,
        empty,
        empty,
        labelled(layout::kComputerLabel, block.computer),
        labelled(layout::kUserLabel, block.user),
        labelled(layout::kTimeLabel, block.time_text),
        empty,
        empty,
    };
    Lines lines(text);
    std::string_view line;
    // The text may end inside the block while the server writes it: what is there fits,
    // and the rest is still to come.
    if (!lines.Next(line)) {
        const bool frame_so_far =
            text.empty() || (text[0] == '/' && text.find_first_not_of("*/\r", 1) == text.npos);
        return frame_so_far ? BlockResult::kIncomplete : BlockResult::kForeign;
    }
    RequestLine request;
    // The frame test comes first, so a frame line is never read as a request.
    if (!IsFrameLine(line) && ParseLogLine(line, request) == LineKind::kRequest) {
        return BlockResult::kNoBlock;
    }
    for (size_t i = 0; i < std::size(fixed); ++i) {
        // The first line, already read, is tested by the first entry; each later entry reads its
        // own line.
        if (i > 0 && !lines.Next(line)) {
            return BlockResult::kIncomplete;
        }
        if (!fixed[i](line)) {
            return BlockResult::kForeign;
        }
    }
    // Model lines, then the two empty lines that end the block.
    for (;;) {
        if (!lines.Next(line)) {
            return BlockResult::kIncomplete;
        }
        // The first empty line ends the model lines; a block with no model lines is accepted.
        if (line.empty()) {
            break;
        }
        BlockModel model;
        if (!ParseModelLine(line, model)) {
            return BlockResult::kForeign;
        }
        block.models.push_back(std::move(model));
    }
    if (!lines.Next(line)) {
        return BlockResult::kIncomplete;
    }
    if (!line.empty()) {
        return BlockResult::kForeign;
    }
    // The block ends after the line feed of its second closing empty line.
    block.size = lines.pos();
    return BlockResult::kComplete;
}

LineKind ParseLogLine(std::string_view line, RequestLine& request) {
    const std::string_view text = StripCr(line);
    if (text.empty()) {
        return LineKind::kEmpty;
    }
    for (std::string_view message : kNetworkFailures) {
        if (text == message) {
            return LineKind::kFailure;
        }
    }
    layout::LoggedRequest read;
    if (!layout::ReadRequestLine(line, read)) {
        // On failure the request is emptied, so no field of a previous line remains.
        request = RequestLine{};
        return LineKind::kNotUnderstood;
    }
    request.address = read.address;
    request.command = static_cast<Command>(read.command);
    request.model = read.logged_name;
    request.success = read.success;
    return LineKind::kRequest;
}

int64_t BlockTimeToEpoch(const std::string& time_text) {
    // "%Y-%m-%d-%a%H:%M:%S": the date in front, the time in the last eight bytes, the day's
    // name (whatever the language) between them.
    std::tm when{};
    char tail = 0;
    // The date is read from the front and the time from the last eight bytes. A byte after the
    // seconds fills `%c`, sscanf then returns 4, and the text is rejected.
    if (time_text.size() < 19 ||
        std::sscanf(time_text.c_str(), "%4d-%2d-%2d", &when.tm_year, &when.tm_mon, &when.tm_mday) !=
            3 ||
        std::sscanf(time_text.c_str() + time_text.size() - 8, "%2d:%2d:%2d%c", &when.tm_hour,
                    &when.tm_min, &when.tm_sec, &tail) != 3) {
        return -1;
    }
    // `std::tm` counts years from 1900 and months from 0; an `isdst` of -1 lets mktime decide
    // whether summer time applied.
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    when.tm_isdst = -1;
    const std::time_t epoch = std::mktime(&when);
    return epoch == static_cast<std::time_t>(-1) ? -1 : static_cast<int64_t>(epoch);
}

}  // namespace usage
