// Files and texts for tests: byte-exact reads and writes, and the platform's line ends.
#pragma once

#include <cstddef>
#include <string>

namespace qavtest {

// How a text-mode file of this platform ends its lines: "\r\n" on Windows, "\n" elsewhere.
const char* NativeLineEnd();

// The whole file, byte for byte; "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Writes `content` byte for byte; a file that cannot be written fails the test.
void WriteFileBytes(const std::string& path, const std::string& content);

// `text` with each "\n" turned into NativeLineEnd().
std::string NativeLines(const std::string& text);

// How often `piece` (not empty) occurs in `text`, counting overlaps.
size_t CountOf(const std::string& text, const std::string& piece);

}  // namespace qavtest
