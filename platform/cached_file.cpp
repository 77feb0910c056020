/*
 * Reads a file only when it looks new: Look compares the file's identity with the one kept from
 * the last read, returns the cached result when that read can be trusted, and otherwise rereads
 * and hands the outcome to Take, which records whether the result or text differ.
 */
#include "platform/cached_file.h"

#include <algorithm>
#include <utility>

namespace platform {

FileResult CachedFile::Look(const std::string& path, std::string* why) {
    FileIdentity now;
    const FileResult looked = LookAtFile(path, now);
    // Reuse needs both this look and the cached one to be reads, with trusted content and an equal
    // identity.
    const bool same = looked_ && path == path_ && looked == FileResult::kRead &&
                      result_ == FileResult::kRead && trusted_ && now == identity_;
    if (same) {
        changed_ = false;
        return result_;
    }
    std::string text;
    std::string reason;
    FileIdentity read_identity;
    const FileResult read = looked == FileResult::kRead
                                ? ReadWholeFile(path, most_, text, &reason, &read_identity)
                                : looked;
    if (read != FileResult::kRead && reason.empty()) {
        reason = FileResultText(read, most_);
    }
    path_ = path;
    identity_ = read_identity;
    const int64_t last_change = std::max(read_identity.written_ns, read_identity.changed_ns);
    // Content read 1.5 s after the file's last write or status change stays untrusted, so the next
    // Look reads it again.
    trusted_ = read == FileResult::kRead && FileClockNowNs() - last_change >= kUntrustedNs;
    Take(read, std::move(text), reason);
    if (why != nullptr) {
        *why = why_;
    }
    return result_;
}

void CachedFile::Take(FileResult result, std::string text, const std::string& why) {
    // A reread that gives the same result and text leaves changed() false.
    changed_ = !looked_ || result != result_ || text != text_;
    looked_ = true;
    result_ = result;
    text_ = std::move(text);
    why_ = why;
}

}  // namespace platform
