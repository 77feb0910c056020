/*
 * Reads a small file whole into a string, with the outcome classed as read, missing, not regular
 * or too large, and builds a stamp that changes when a file's volume, index, size or last write
 * time does. Both open the file sharing read, write and delete, so other processes can keep using
 * it meanwhile.
 */
#include "platform/small_file.h"

#include <windows.h>

namespace platform {
namespace {

HANDLE OpenToRead(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

SmallFileResult ReadSmallFile(const std::string& path, size_t most, std::string& text) {
    text.clear();
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return SmallFileResult::kMissing;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return SmallFileResult::kNotRegular;
    }
    const HANDLE file = OpenToRead(path);
    if (file == INVALID_HANDLE_VALUE) {
        return SmallFileResult::kMissing;
    }
    SmallFileResult result = SmallFileResult::kRead;
    LARGE_INTEGER size{};
    // The size is checked before reading and again after each chunk, since the file may grow while
    // it is read; on kTooLarge or a failed read, text keeps what was read so far, which may exceed
    // most.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        result = SmallFileResult::kNotRegular;
    } else if (!GetFileSizeEx(file, &size)) {
        result = SmallFileResult::kMissing;
    } else if (static_cast<unsigned long long>(size.QuadPart) > most) {
        result = SmallFileResult::kTooLarge;
    }
    char chunk[8192];
    DWORD got = 0;
    while (result == SmallFileResult::kRead) {
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            result = SmallFileResult::kMissing;
        } else if (got == 0) {
            break;
        } else {
            text.append(chunk, got);
            result = text.size() > most ? SmallFileResult::kTooLarge : result;
        }
    }
    CloseHandle(file);
    return result;
}

std::string FileStamp(const std::string& path) {
    const HANDLE file = OpenToRead(path);
    if (file == INVALID_HANDLE_VALUE) {
        return "";
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) {
        return "";
    }
    // Seven 32-bit numbers of at most 10 digits each plus six separators take at most 76
    // characters, within the buffer.
    char text[128];
    wsprintfA(text, "%lu:%lu.%lu:%lu.%lu:%lu.%lu", info.dwVolumeSerialNumber, info.nFileIndexHigh,
              info.nFileIndexLow, info.nFileSizeHigh, info.nFileSizeLow,
              info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    return text;
}

}  // namespace platform
