// The owner of a C stream: closed when the owner goes, whatever way the reader leaves.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace qav {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using ScopedFile = std::unique_ptr<std::FILE, FileCloser>;

// No stream when the file cannot be opened.
inline ScopedFile OpenFile(const std::string& path, const char* mode) {
    return ScopedFile(std::fopen(path.c_str(), mode));
}

}  // namespace qav
