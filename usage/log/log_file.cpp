#include "usage/log/log_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/text_file.h"

namespace usage {
namespace {

constexpr size_t kChunk = 1 << 20;

std::string ErrorText(const std::string& path) {
    return path + ": " + std::strerror(errno);
}

// Only a regular file is opened: a FIFO would block the open, a device could be endless.
ReadResult Open(const std::string& path, std::ifstream& file, std::string& error) {
    std::string why;
    const int kind = platform::CheckRegularFile(path, why);
    if (kind <= 0) {
        error = path + ": " + why;
        return kind == 0 ? ReadResult::kNoFile : ReadResult::kNotRegular;
    }
    errno = 0;
    file.open(path, std::ios::binary);
    if (!file.is_open()) {
        error = ErrorText(path);
        return errno == ENOENT ? ReadResult::kNoFile : ReadResult::kError;
    }
    return ReadResult::kDone;
}

}  // namespace

ReadResult ReadHead(const std::string& path, size_t max_bytes, std::string& head,
                    std::string& error) {
    std::ifstream file;
    const ReadResult opened = Open(path, file, error);
    if (opened != ReadResult::kDone) {
        return opened;
    }
    head.resize(max_bytes);
    file.read(&head[0], static_cast<std::streamsize>(max_bytes));
    head.resize(static_cast<size_t>(file.gcount()));
    if (file.bad()) {
        error = ErrorText(path);
        return ReadResult::kError;
    }
    return ReadResult::kDone;
}

ReadResult ForEachLine(const std::string& path, uint64_t offset, const LineSink& on_line,
                       uint64_t& end, std::string& error) {
    end = offset;
    std::ifstream file;
    const ReadResult opened = Open(path, file, error);
    if (opened != ReadResult::kDone) {
        return opened;
    }
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file) {
        error = path + ": cannot seek to byte " + std::to_string(offset);
        return ReadResult::kError;
    }
    std::vector<char> buffer(kChunk);
    size_t kept = 0;  // bytes of a line begun in the previous chunk, at the buffer's start
    for (;;) {
        if (kept == buffer.size()) {
            // No log line comes near this length: hand it over in pieces, each of which is
            // not understood, rather than holding a foreign file in memory.
            end += kept;
            if (!on_line(std::string_view(buffer.data(), kept), end)) {
                return ReadResult::kDone;
            }
            kept = 0;
        }
        file.read(buffer.data() + kept, static_cast<std::streamsize>(buffer.size() - kept));
        const size_t got = static_cast<size_t>(file.gcount());
        if (got == 0) {
            break;
        }
        const size_t filled = kept + got;
        size_t start = 0;
        for (;;) {
            const void* found = std::memchr(buffer.data() + start, '\n', filled - start);
            if (found == nullptr) {
                break;
            }
            const size_t line_end =
                static_cast<size_t>(static_cast<const char*>(found) - buffer.data());
            end += line_end + 1 - start;
            if (!on_line(std::string_view(buffer.data() + start, line_end - start), end)) {
                return ReadResult::kDone;
            }
            start = line_end + 1;
        }
        kept = filled - start;
        std::memmove(buffer.data(), buffer.data() + start, kept);
    }
    if (file.bad()) {
        error = ErrorText(path);
        return ReadResult::kError;
    }
    return ReadResult::kDone;
}

int64_t FileSize(const std::string& path) {
    std::ifstream file;
    std::string error;
    if (Open(path, file, error) != ReadResult::kDone) {
        return -1;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    return size < 0 ? -1 : static_cast<int64_t>(size);
}

}  // namespace usage
