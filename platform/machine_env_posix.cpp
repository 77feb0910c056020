// The Linux stand-in for the registry's Environment key: a text table under the stand-in
// root. Readers read the whole file; writers replace it atomically (new file, flush, rename)
// under an exclusive lock, so a reader sees the old table or the new one, never a part, and
// two writers at once lose neither change. A damaged table is never overwritten.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/env_table_posix.h"
#include "platform/machine_env.h"
#include "platform/standin_root_posix.h"

namespace platform {
namespace {

std::string TablePath() {
    return StandinRoot() + "/machine-env";
}

// Reads the whole file: 1 read, 0 missing, -1 unreadable.
int ReadWholeFile(const std::string& path, std::string& text) {
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    // Every log entry reads this table, so a small table takes a single read: a regular
    // file gives less than was asked for only at its end.
    char chunk[8192];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
        if (static_cast<size_t>(got) < sizeof chunk) {
            break;
        }
    }
    close(fd);
    return got < 0 ? -1 : 1;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put <= 0) {
            break;
        }
        done += static_cast<size_t>(put);
    }
    const bool ok = done == text.size() && fsync(fd) == 0;
    if (close(fd) != 0 || !ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Runs `change` on the current table under the writers' lock and stores the result. The
// change returns false to leave the table as it is.
bool ChangeTable(const std::function<bool(EnvTable&)>& change) {
    if (!EnsureStandinRoot()) {
        return false;
    }
    const std::string path = TablePath();
    const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) {
        return false;
    }
    bool ok = false;
    if (flock(lock, LOCK_EX) == 0) {
        std::string text;
        EnvTable table;
        ok = ReadWholeFile(path, text) >= 0 && ParseEnvTable(text, table) && change(table) &&
             WriteWholeFile(path, FormatEnvTable(table));
    }
    close(lock);  // also releases the lock
    return ok;
}

}  // namespace

bool QueryMachineEnv(const std::string& name, char* buffer, uint32_t capacity, uint32_t& size) {
    std::string text;
    EnvTable table;
    if (ReadWholeFile(TablePath(), text) <= 0 || !ParseEnvTable(text, table)) {
        return false;
    }
    const int index = FindEnvEntry(table, name);
    if (index < 0) {
        return false;
    }
    // Stored as a text with its terminating zero byte, as the registry keeps it.
    const std::string& value = table[index].second;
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
