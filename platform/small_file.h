// Small files an administrator writes and a program reads again when they change (the seat
// policy): read whole, but only a regular file of bounded size, so that a FIFO, a device or
// a huge file in its place can neither hang the reader nor fill its memory.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class SmallFileResult { kRead, kMissing, kNotRegular, kTooLarge };

// Reads the whole of `path` into `text` when it is a regular file of at most `most` bytes.
SmallFileResult ReadSmallFile(const std::string& path, size_t most, std::string& text);

// What tells one version of a file from another without reading it: the file itself (device
// and file number), its size and when it was last written. "" when nothing is there.
std::string FileStamp(const std::string& path);

}  // namespace platform
