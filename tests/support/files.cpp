/*
 * Gives tests byte-exact file access through stdio in binary mode, plus text helpers for line ends
 * and counting.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/files.h"

namespace qavtest {

std::string ReadFileBytes(const std::string& path) {
    std::string content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return content;
    }
    // Reads 4096-byte chunks until fread returns 0, at end of file or on an error alike.
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        content.append(chunk, got);
    }
    std::fclose(file);
    return content;
}

void WriteFileBytes(const std::string& path, const std::string& content) {
    // A fixture that silently did not get written would make a later check fail for a
    // reason it does not show.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
        return;
    }
    const size_t written = std::fwrite(content.data(), 1, content.size(), file);
    // fclose is checked too, since buffered bytes are written only when the file closes.
    if (std::fclose(file) != 0 || written != content.size()) {
        ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
    }
}

std::string NativeLines(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += NativeLineEnd();
        } else {
            out += c;
        }
    }
    return out;
}

size_t CountOf(const std::string& text, const std::string& piece) {
    size_t count = 0;
    // The search restarts one byte after each match, so overlaps count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace qavtest
