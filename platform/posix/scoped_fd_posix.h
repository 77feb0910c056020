// Owners of POSIX resources: a file descriptor, a directory stream, an address list.
#pragma once

#include <dirent.h>
#include <netdb.h>
#include <unistd.h>

#include <memory>

#include "platform/scoped_handle.h"

namespace platform {

struct FdTraits {
    using Handle = int;
    static Handle None() { return -1; }
    static void Close(Handle fd) { close(fd); }
};
using ScopedFd = ScopedHandle<FdTraits>;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

struct AddressListFreer {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using ScopedAddressList = std::unique_ptr<addrinfo, AddressListFreer>;

}  // namespace platform
