#include "server/logged_requests.h"

#include <cstring>
#include <vector>

#include "platform/file.h"

namespace logged {
namespace {

// No request line is longer than this (the longest name, each byte escaped, and the
// columns): the rest of a longer line is not kept, and the line is no request.
constexpr size_t kLongestLine = 8 * qav::layout::kReceiveSize;

}  // namespace

void RequestLines::Line(std::string_view line) {
    if (!stopped_ && qav::layout::ReadRequestLine(line, request_)) {
        stopped_ = !visit_(request_);
    }
}

bool RequestLines::Piece(const char* data, size_t size) {
    for (size_t start = 0; start < size && !stopped_;) {
        const char* end = static_cast<const char*>(std::memchr(data + start, '\n', size - start));
        const size_t stop = end == nullptr ? size : static_cast<size_t>(end - data);
        if (!too_long_) {
            partial_.append(data + start, stop - start);
            if (partial_.size() > kLongestLine) {
                too_long_ = true;
                partial_.clear();
            }
        }
        if (end == nullptr) {
            break;
        }
        if (!too_long_) {
            Line(partial_);
        }
        partial_.clear();
        too_long_ = false;
        start = stop + 1;
    }
    return !stopped_;
}

void RequestLines::End() {
    if (!too_long_) {
        Line(partial_);
    }
    partial_.clear();
    too_long_ = false;
}

bool ForEachRequest(const std::string& path, const Visit& visit, std::string& why) {
    platform::ReadableFile file;
    if (file.Open(path, &why) != platform::FileResult::kRead) {
        return false;
    }
    RequestLines lines(visit);
    std::vector<char> piece(1 << 16);
    for (;;) {
        size_t got = 0;
        if (!file.Read(piece.data(), piece.size(), got)) {
            why = platform::FileResultText(platform::FileResult::kError, 0);
            return false;
        }
        if (got == 0 || !lines.Piece(piece.data(), got)) {
            break;
        }
    }
    lines.End();
    return true;
}

}  // namespace logged
