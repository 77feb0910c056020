// The result of an operation of the usage layer: a code from one enumeration and, where it
// did not succeed, a message for people. Only the program turns a status into an exit code.
#pragma once

#include <string>
#include <utility>

namespace usage {

enum class Code {
    kOk,
    kRetry,         // busy, locked or unreachable: the same work may succeed later
    kFailed,        // the database or a file cannot be used
    kNoInput,       // there is nothing to read: no log and no model file
    kForeignLog,    // the file is not an activity log, or cannot be read as one
    kNewerHistory,  // the usage history was written by a newer version
    kOlderHistory,  // the usage history must be brought up to date, which takes a writer
    kGaveUp,        // the database could not be used after the tries allowed
};

// A status is never dropped unseen: ignoring one takes a cast to void and a reason.
struct [[nodiscard]] Status {
    Code code = Code::kOk;
    std::string message;

    bool ok() const { return code == Code::kOk; }
};

inline Status Ok() {
    return {};
}

inline Status Failure(Code code, std::string message) {
    return {code, std::move(message)};
}

// The same status with `context` and ": " in front of its message.
inline Status Within(const std::string& context, Status status) {
    if (!status.ok()) {
        status.message = context + ": " + status.message;
    }
    return status;
}

}  // namespace usage
