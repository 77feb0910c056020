// Reading a file an administrator names (the model file, the seat policy, the activity log,
// the stand-ins' tables). Such a path may name anything: a FIFO would block whoever opens it,
// a device could be endless, a huge file could fill memory, and what stands at the path may be
// swapped between two looks. So a file is opened without blocking, judged by the handle that
// was opened (never by a second look at the path), and read through that same handle, up to a
// limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/scoped_file.h"

namespace platform {

enum class FileResult {
    kRead,        // opened (or read) whole
    kMissing,     // nothing stands at the path
    kNotRegular,  // a folder, a FIFO, a device: never read
    kTooLarge,    // larger than the reader's limit
    kError,       // it cannot be opened or read (no right, an I/O error)
};

// What tells one version of a file from another without reading it. The change time also
// moves when the file is rewritten with its old modification time put back (cp -p, touch -r)
// or when its rights change; Windows has no change time at this level and keeps the file's
// attributes instead. Times are in nanoseconds since 1970.
struct FileIdentity {
    uint64_t volume = 0, index = 0, size = 0;
    int64_t written_ns = 0, changed_ns = 0;
    uint32_t mode = 0;
    bool operator==(const FileIdentity& other) const {
        return volume == other.volume && index == other.index && size == other.size &&
               written_ns == other.written_ns && changed_ns == other.changed_ns &&
               mode == other.mode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// One regular file opened to read. Move-only; closed when it goes.
class ReadableFile {
  public:
    ReadableFile() = default;
    ~ReadableFile();
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    // Opens `path` (links followed) without blocking; anything but a regular file is closed
    // again and refused. On anything but kRead, `why` (when given) says what, for people.
    FileResult Open(const std::string& path, std::string* why = nullptr);
    bool is_open() const { return handle_ != kNone; }
    // Of the file opened, from the same look that judged it.
    const FileIdentity& identity() const { return identity_; }

    // The rest of the file, up to `most` bytes in all: kTooLarge when there is more (the
    // file grew while it was read, say), kError on a read error.
    FileResult ReadAll(size_t most, std::string& text, std::string* why = nullptr);
    // Up to `size` bytes at the current place; `got` 0 at the end. False on a read error.
    bool Read(char* buffer, size_t size, size_t& got);
    // Moves to byte `offset` from the start. False when it cannot.
    bool Seek(uint64_t offset);
    // Hands the file over to a C stream in text mode; the file is then the stream's to close.
    qav::ScopedFile ToStream();

  private:
    static constexpr intptr_t kNone = -1;
    void Close();  // each platform's side

    intptr_t handle_ = kNone;
    FileIdentity identity_;
};

// Opens `path` and reads all of it, up to `most` bytes. `identity`, when given, is that of
// what was read.
FileResult ReadWholeFile(const std::string& path, size_t most, std::string& text,
                         std::string* why = nullptr, FileIdentity* identity = nullptr);

// The identity of what stands at `path`, with one look and without opening it: kRead, or
// kMissing, or kError.
FileResult LookAtFile(const std::string& path, FileIdentity& identity);

// The other entries of the folder that holds `path` (not "." and ".."), each as a path that
// can be looked at; false when the folder cannot be listed.
bool ListSiblings(const std::string& path, std::vector<std::string>& siblings);

// Now, by the clock that file times are kept by: nanoseconds since 1970.
int64_t FileClockNowNs();

// "not a regular file", "larger than 8388608 bytes" and the like, for a result that is not
// kRead; `most` is the limit the reader had.
std::string FileResultText(FileResult result, size_t most);

}  // namespace platform
