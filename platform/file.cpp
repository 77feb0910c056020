// What reading a file means on every platform, on top of each side's handle calls.
#include "platform/file.h"

#include <utility>

namespace platform {

ReadableFile::~ReadableFile() {
    Close();
}

// Leaves kNone in the moved-from file, so only this one holds the handle.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), identity_(other.identity_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    // Without this check a self-move would close the handle it then keeps.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kNone);
        identity_ = other.identity_;
    }
    return *this;
}

FileResult ReadableFile::ReadAll(size_t most, std::string& text, std::string* why) {
    text.clear();
    // The size comes from the look Open made at the handle, so a file already over the limit is
    // refused before any read.
    if (identity_.size > most) {
        if (why != nullptr) {
            *why = FileResultText(FileResult::kTooLarge, most);
        }
        return FileResult::kTooLarge;
    }
    text.reserve(static_cast<size_t>(identity_.size));
    char chunk[8192];
    for (;;) {
        size_t got = 0;
        if (!Read(chunk, sizeof chunk, got)) {
            // Any failure clears `text`, so a caller never gets part of a file.
            text.clear();
            if (why != nullptr) {
                *why = FileResultText(FileResult::kError, most);
            }
            return FileResult::kError;
        }
        if (got == 0) {
            return FileResult::kRead;
        }
        // With `most` at 8 MiB and 8 KiB chunks, 1024 full chunks reach the limit exactly; if even
        // one more byte comes, the next chunk pushes past it.
        if (text.size() + got > most) {  // grown since it was looked at
            text.clear();
            if (why != nullptr) {
                *why = FileResultText(FileResult::kTooLarge, most);
            }
            return FileResult::kTooLarge;
        }
        text.append(chunk, got);
    }
}

FileResult ReadWholeFile(const std::string& path, size_t most, std::string& text, std::string* why,
                         FileIdentity* identity) {
    text.clear();
    ReadableFile file;
    const FileResult opened = file.Open(path, why);
    if (opened != FileResult::kRead) {
        return opened;
    }
    const FileResult read = file.ReadAll(most, text, why);
    // The identity is set only on a whole read, and it comes from the handle that was read, not
    // from a second look at the path.
    if (read == FileResult::kRead && identity != nullptr) {
        *identity = file.identity();
    }
    return read;
}

std::string FileResultText(FileResult result, size_t most) {
    switch (result) {
        case FileResult::kRead:
            return "read";
        case FileResult::kMissing:
            return "no such file";
        case FileResult::kNotRegular:
            return "not a regular file";
        case FileResult::kTooLarge:
            // A whole number of MiB reads as MiB: 8388608 gives "larger than 8 MiB", while 8388609
            // gives the byte count.
            return most % (1u << 20) == 0 ? "larger than " + std::to_string(most >> 20) + " MiB"
                                          : "larger than " + std::to_string(most) + " bytes";
        case FileResult::kError:
            break;
    }
    return "a read error";
}

}  // namespace platform
