// Reading the activity log file while the server may be writing it: only whole lines count,
// and a last line without its line feed is left for the next read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace usage {

// kNotRegular: something that is not a regular file stands at the path (a folder, a FIFO, a
// device), which is never opened.
enum class ReadResult { kDone, kNoFile, kNotRegular, kError };

// Opens the log to read. What is read through one opened file is of that one file, however
// the path changes meanwhile (a rotation renames it, a new one takes its place).
ReadResult OpenLog(const std::string& path, platform::ReadableFile& file, std::string& error);

// Reads up to `max_bytes` from the start of the file into `head`.
ReadResult ReadHead(const std::string& path, size_t max_bytes, std::string& head,
                    std::string& error);
ReadResult ReadHead(platform::ReadableFile& file, size_t max_bytes, std::string& head,
                    std::string& error);

// Calls `on_line` for each whole line from byte `offset` on, with the line (its line feed
// left off) and the offset just past it. Stops at the end of the file, after the last line
// feed, or when `on_line` returns false. `end` is set to the offset after the last line
// handed over.
using LineSink = std::function<bool(std::string_view line, uint64_t next_offset)>;
ReadResult ForEachLine(const std::string& path, uint64_t offset, const LineSink& on_line,
                       uint64_t& end, std::string& error);
ReadResult ForEachLine(platform::ReadableFile& file, uint64_t offset, const LineSink& on_line,
                       uint64_t& end, std::string& error);

// Opens the file of this identity where a rotation renamed it within its folder: the file
// beside `path` with that volume and index. False when there is none, or when what was
// found is another file by the time it is opened.
bool OpenRenamed(const std::string& path, uint64_t volume, uint64_t index,
                 platform::ReadableFile& file);

// The size of the file, or -1 when it cannot be had.
int64_t FileSize(const std::string& path);

}  // namespace usage
