// Linux has no registry, service manager or event log: the stand-ins of our own keep their
// files under one machine-wide root, /var/lib/qavlin, which QAVLIN_ROOT may move (tests,
// try-outs, installs without root rights).
#pragma once

#include <string>

namespace platform {

// The machine's own root, where QAVLIN_ROOT does not move it.
constexpr char kDefaultStandinRoot[] = "/var/lib/qavlin";

// Always an absolute path ("" when a relative QAVLIN_ROOT cannot be resolved).
std::string StandinRoot();

// Creates the root if it is missing. False when it cannot be created.
bool EnsureStandinRoot();

}  // namespace platform
