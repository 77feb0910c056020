// Entries of a text file for people (the activity log): each goes in whole or not at all.
#pragma once

#include <string>

namespace platform {

enum class EntryMode {
    kAppend,   // after what the file holds; the file is created when missing
    kReplace,  // the file is emptied (or created) first
};

// Called by a process that writes entries, before its first: from then on a write past the
// process's file-size limit fails like a full disk instead of ending the process.
void PrepareEntryWrites();

// Writes `text`, whose lines end in "\n", stored with this platform's text line end ("\r\n"
// on Windows). Nothing of the entry stays in the file when it could not be written whole
// (a full disk, a size limit): the file is cut back to where the entry began. On failure
// returns false and `error` says why, for people.
bool WriteTextEntry(const std::string& path, const std::string& text, EntryMode mode,
                    std::string& error);

// Keeps the file at `path` as `path`.1, after moving `path`.1 to `path`.2 and so on up to
// `path`.`count`, whose file is dropped. Only a regular file is kept: where `path` holds none,
// there is nothing to keep and nothing moves. False with `error` (for people) when a move
// failed; what moved before it stays moved.
bool KeepPreviousFile(const std::string& path, int count, std::string& error);

}  // namespace platform
