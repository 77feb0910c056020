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

}  // namespace qav
