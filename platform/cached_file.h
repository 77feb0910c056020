// A file read again only when it changed: one look at its identity per use, and a read only
// for a new version. A version whose times lie within a short window of the moment it was read
// may still be changing within one tick of the file system's clock (coarse on some file
// systems and kernels), where a second edit of the same size would keep the identity: such a
// content is not trusted, and is read again at the next look until it is old enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

namespace platform {

class CachedFile {
  public:
    // Files larger than `most` bytes are refused (kTooLarge).
    explicit CachedFile(size_t most) : most_(most) {}

    // Looks at `path` and reads it when needed. Returns how the file stands: kRead with
    // text() its content, or why there is none (then text() is empty and `why`, when given,
    // says what, for people).
    FileResult Look(const std::string& path, std::string* why = nullptr);

    const std::string& text() const { return text_; }
    // Whether the last look found something else than the look before it: another result
    // or another text. The first look always does.
    bool changed() const { return changed_; }

    // Content read less than this after the file's last change is read again.
    static constexpr int64_t kUntrustedNs = 2000000000;

  private:
    void Take(FileResult result, std::string text, const std::string& why);

    const size_t most_;
    bool looked_ = false;
    bool trusted_ = false;  // the identity held tells every later change
    bool changed_ = false;
    std::string path_;
    FileIdentity identity_;
    FileResult result_ = FileResult::kMissing;
    std::string text_;
    std::string why_;
};

}  // namespace platform
