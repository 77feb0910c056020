/*
 * Opens the activity log and hands over only its whole lines, reading either by path or through a
 * file already opened. The path forms open the file through OpenLog, call the file forms, and pass
 * the result through Named so that a read error names the path. ForEachLine keeps an unfinished
 * line at the buffer's start between reads, so a last line without its line feed is never handed
 * over and `end` stops before it. OpenRenamed finds a file again by its volume and index among the
 * entries beside the path.
 */
#include "usage/log/log_file.h"

#include <cstring>
#include <vector>

namespace usage {
namespace {

// One mebibyte: a run this long without a line feed is handed to the sink in pieces rather than
// growing the buffer.
constexpr size_t kChunk = 1 << 20;

// The message has no path; the path forms of the readers add it through Named.
ReadResult ReadError(std::string& error) {
    error = "a read error";
    return ReadResult::kError;
}

// A failure of a file read by its path names the path.
ReadResult Named(const std::string& path, ReadResult result, std::string& error) {
    // Only a read error gains the path here, because the messages of a failed OpenLog already
    // begin with it.
    if (result == ReadResult::kError) {
        error = path + ": " + error;
    }
    return result;
}

}  // namespace

// Only a regular file is read: a FIFO would block the open, a device could be endless.
ReadResult OpenLog(const std::string& path, platform::ReadableFile& file, std::string& error) {
    std::string why;
    const platform::FileResult opened = file.Open(path, &why);
    if (opened == platform::FileResult::kRead) {
        return ReadResult::kDone;
    }
    // The message is set for a missing or irregular file too; the caller tells these cases apart
    // by the result.
    error = path + ": " + why;
    return opened == platform::FileResult::kMissing      ? ReadResult::kNoFile
           : opened == platform::FileResult::kNotRegular ? ReadResult::kNotRegular
                                                         : ReadResult::kError;
}

ReadResult ReadHead(const std::string& path, size_t max_bytes, std::string& head,
                    std::string& error) {
    head.clear();
    platform::ReadableFile file;
    const ReadResult opened = OpenLog(path, file, error);
    return opened != ReadResult::kDone ? opened
                                       : Named(path, ReadHead(file, max_bytes, head, error), error);
}

ReadResult ReadHead(platform::ReadableFile& file, size_t max_bytes, std::string& head,
                    std::string& error) {
    head.clear();
    if (!file.Seek(0)) {
        return ReadError(error);
    }
    // The string is sized to the limit, filled by reads until one returns no bytes, then cut to
    // what came: a 40-byte file with a limit of 100 gives two reads and a 40-byte head.
    head.resize(max_bytes);
    size_t filled = 0;
    size_t got = 1;
    while (filled < max_bytes && got > 0) {
        if (!file.Read(&head[filled], max_bytes - filled, got)) {
            head.clear();
            return ReadError(error);
        }
        filled += got;
    }
    head.resize(filled);
    return ReadResult::kDone;
}

ReadResult ForEachLine(const std::string& path, uint64_t offset, const LineSink& on_line,
                       uint64_t& end, std::string& error) {
    // `end` is set before opening, so a caller that resumes from it after a failed open starts at
    // the same offset.
    end = offset;
    platform::ReadableFile file;
    const ReadResult opened = OpenLog(path, file, error);
    return opened != ReadResult::kDone
               ? opened
               : Named(path, ForEachLine(file, offset, on_line, end, error), error);
}

ReadResult ForEachLine(platform::ReadableFile& file, uint64_t offset, const LineSink& on_line,
                       uint64_t& end, std::string& error) {
    end = offset;
    if (!file.Seek(offset)) {
        error = "cannot seek to byte " + std::to_string(offset);
        return ReadResult::kError;
    }
    std::vector<char> buffer(kChunk);
    size_t kept = 0;  // bytes of a line begun in the previous chunk, at the buffer's start
    for (;;) {
        // A full buffer holding one unfinished line: `end` moves past all its bytes, although no
        // line feed has been seen.
        if (kept == buffer.size()) {
            // No log line comes near this length: hand it over in pieces, each of which is
            // not understood, rather than holding a foreign file in memory.
            end += kept;
            if (!on_line(std::string_view(buffer.data(), kept), end)) {
                return ReadResult::kDone;
            }
            kept = 0;
        }
        size_t got = 0;
        if (!file.Read(buffer.data() + kept, buffer.size() - kept, got)) {
            return ReadError(error);
        }
        // At the end of the file the kept partial line is neither handed over nor counted in
        // `end`, so the next call from `end` reads it again whole.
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
            // `end` passes the line and its line feed: with the line at byte 0 and its line feed
            // at byte 9, it grows by 10 and the line is 9 bytes.
            end += line_end + 1 - start;
            if (!on_line(std::string_view(buffer.data() + start, line_end - start), end)) {
                return ReadResult::kDone;
            }
            start = line_end + 1;
        }
        // The unfinished tail moves to the buffer's front, so the next read appends to it.
        kept = filled - start;
        std::memmove(buffer.data(), buffer.data() + start, kept);
    }
    return ReadResult::kDone;
}

bool OpenRenamed(const std::string& path, uint64_t volume, uint64_t index,
                 platform::ReadableFile& file) {
    std::vector<std::string> siblings;
    if (!platform::ListSiblings(path, siblings)) {
        return false;
    }
    for (const std::string& sibling : siblings) {
        platform::FileIdentity identity;
        if (platform::LookAtFile(sibling, identity) != platform::FileResult::kRead ||
            identity.volume != volume || identity.index != index) {
            continue;
        }
        // Looked at by name, then opened by name: another rotation may come between.
        std::string error;
        // The first sibling with a matching identity decides the result; its identity is checked
        // again after opening because the name may now point to another file.
        return OpenLog(sibling, file, error) == ReadResult::kDone &&
               file.identity().volume == volume && file.identity().index == index;
    }
    return false;
}

int64_t FileSize(const std::string& path) {
    platform::ReadableFile file;
    std::string error;
    if (OpenLog(path, file, error) != ReadResult::kDone) {
        return -1;
    }
    // The size comes from the opened file's identity, so a missing or irregular file gives -1
    // rather than a size.
    return static_cast<int64_t>(file.identity().size);
}

}  // namespace usage
