// The model file as every reader opens it: without waiting, a regular file only (a FIFO
// would block whoever opens it, a device could be endless), then its two scans.
#pragma once

#include <string>

#include "platform/file.h"
#include "store/read_license.h"

// Reads the SERVER line and the models of the file at `path` into `store`. kRead when read;
// otherwise why not, with `why` (when given) saying it for people. A file that opens but
// gives nothing but a read error is kError, as it cannot start a server without models.
platform::FileResult ReadModelFile(const std::string& path, CReadLicense& store,
                                   std::string* why = nullptr);
