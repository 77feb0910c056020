// Whole-file reads and atomic replacement, for the Linux stand-ins' small text files.
#pragma once

#include <string>

namespace platform {

// 1 read, 0 the file does not exist, -1 it cannot be read.
int ReadWholeFile(const std::string& path, std::string& text);

// Writes a new file beside `path`, flushes it to disk and renames it over `path`, so that a
// reader sees the old content or the new one, never a part. False when any step fails.
bool ReplaceFile(const std::string& path, const std::string& text);

}  // namespace platform
