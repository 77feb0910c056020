#include <cstdio>
#include <string>

#include "tests/support/private_state.h"

namespace qavtest {

std::string ReadFileBytes(const std::string& path) {
    std::string content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return content;
    }
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        content.append(chunk, got);
    }
    std::fclose(file);
    return content;
}

void WriteFileBytes(const std::string& path, const std::string& content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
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

}  // namespace qavtest
