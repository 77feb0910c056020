// The model file as every reader opens it: without waiting, a regular file only (a FIFO
// would block whoever opens it, a device could be endless), then its two scans.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file.h"
#include "store/read_license.h"

// A model file larger than this is refused unread. An office's file is a few kilobytes, and
// 100,000 models (the store benchmark's largest) take 3.5 MB; a file of gigabytes would keep
// a server starting for minutes with nothing to show for it.
constexpr size_t kLongestModelFile = size_t{64} << 20;

// Reads the SERVER line and the models of the file at `path` into `store`. kRead when read;
// otherwise why not, with `why` (when given) saying it for people: kTooLarge past
// kLongestModelFile, and kError for a file that opens but gives nothing but a read error, as
// it cannot start a server without models.
platform::FileResult ReadModelFile(const std::string& path, CReadLicense& store,
                                   std::string* why = nullptr);
