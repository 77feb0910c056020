// The Linux stand-in for the registry's Environment key: a text table under the stand-in
// root. Readers read the whole file; writers replace it atomically (new file, flush, rename)
// under an exclusive lock, so a reader sees the old table or the new one, never a part, and
// two writers at once lose neither change. A damaged table is never overwritten.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/immortal.h"
#include "platform/cached_file.h"
#include "platform/file.h"
#include "platform/machine_env.h"
#include "platform/posix/env_table_posix.h"
#include "platform/posix/files_posix.h"
#include "platform/posix/standin_root_posix.h"

namespace platform {
namespace {

std::string TablePath() {
    return StandinRoot() + "/machine-env";
}

// Runs `change` on the current table under the writers' lock and stores the result. The
// change returns false to leave the table as it is.
bool ChangeTable(const std::function<bool(EnvTable&)>& change) {
    if (!EnsureStandinRoot()) {
        return false;
    }
    const std::string path = TablePath();
    const ScopedFd lock = LockFile(path + ".lock");
    std::string text;
    EnvTable table;
    const FileResult read = ReadWholeFile(path, kMaxStandinFileBytes, text);
    return lock && (read == FileResult::kRead || read == FileResult::kMissing) &&
           ParseEnvTable(text, table) && change(table) && ReplaceFile(path, FormatEnvTable(table));
}

// The table as last read. The log's path is read before every entry: one look tells whether
// the file is still the version read, and only a changed table is read again.
struct TableCache {
    std::mutex mutex;  // the service thread and, in tests, others
    CachedFile file{kMaxStandinFileBytes};
};

TableCache& Cache() {
    static qav::Immortal<TableCache> cache;  // used until the process ends
    return *cache;
}

// A table kept elsewhere through a link whose target is gone (a file system not mounted, a
// file moved) is not the same as no table: it says nothing of what is set, and must not read
// as "nothing is configured". True, with `why` saying where it points, for such a link.
bool DanglingLink(const std::string& path, std::string& why) {
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return false;
    }
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    why = "it is a link to " +
          (length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string("a file")) +
          ", which is not there";
    return true;
}

// 1 found, 0 not there (or no table), -1 the table cannot be read or its text is damaged
// (`why` says which).
int LookUpInTable(const std::string& name, std::string& value, std::string& why) {
    TableCache& cache = Cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const FileResult read = cache.file.Look(TablePath(), &why);
    if (read == FileResult::kMissing && DanglingLink(TablePath(), why)) {
        return -1;
    }
    if (read != FileResult::kRead) {
        return read == FileResult::kMissing ? 0 : -1;  // no table: no variable is set
    }
    const int found = LookupEnvTable(cache.file.text(), name, value);
    if (found < 0) {
        why = "damaged: a line is not NAME=VALUE or holds a bad escape";
        return -1;
    }
    return found;
}

}  // namespace

std::string MachineEnvTableName() {
    return TablePath();
}

bool QueryMachineEnv(const std::string& name, char* buffer, uint32_t capacity, uint32_t& size,
                     std::string* trouble) {
    std::string value;
    std::string why;
    const int found = LookUpInTable(name, value, why);
    if (trouble != nullptr) {
        *trouble = found < 0 ? why : "";
    }
    if (found != 1) {
        return false;
    }
    // Stored as a text with its terminating zero byte, as the registry keeps it.
    if (value.size() + 1 > capacity) {
        return false;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    size = static_cast<uint32_t>(value.size() + 1);
    return true;
}

bool WriteMachineEnv(const std::string& name, const std::string& text) {
    return ChangeTable([&](EnvTable& table) {
        const int index = FindEnvEntry(table, name);
        if (index < 0) {
            table.emplace_back(name, text);
        } else {
            table[index].second = text;  // the name keeps the case it was created with
        }
        return true;
    });
}

bool DeleteMachineEnv(const std::string& name) {
    return ChangeTable([&](EnvTable& table) {
        const int index = FindEnvEntry(table, name);
        if (index < 0) {
            return false;
        }
        table.erase(table.begin() + index);
        return true;
    });
}

}  // namespace platform
