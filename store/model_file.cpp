/*
 * Opens the model file, refuses it by its size before any byte is read, then runs the SERVER scan
 * and the model scan over one stream. Each way of failing becomes a FileResult and, when `why` is
 * given, a text for people.
 */
#include "store/model_file.h"

#include <cstdio>

#include "common/scoped_file.h"

platform::FileResult ReadModelFile(const std::string& path, CReadLicense& store, std::string* why) {
    platform::ReadableFile opened;
    const platform::FileResult result = opened.Open(path, why);
    if (result != platform::FileResult::kRead) {
        return result;
    }
    if (opened.identity().size > kLongestModelFile) {
        if (why != nullptr) {
            *why = platform::FileResultText(platform::FileResult::kTooLarge, kLongestModelFile);
        }
        return platform::FileResult::kTooLarge;
    }
    const qav::ScopedFile file = opened.ToStream();
    if (file) {
        store.ReadServer(file.get());
        store.ReadModels(file.get());
    }
    // A read error fails the load only when no model came of it, so a file whose later lines
    // cannot be read still counts as read with the models it gave.
    if (!file || (std::ferror(file.get()) != 0 && store.GetModelCount() == 0)) {
        if (why != nullptr) {
            *why = platform::FileResultText(platform::FileResult::kError, 0);
        }
        return platform::FileResult::kError;
    }
    return platform::FileResult::kRead;
}
