// The seat pool's part of `now`: the servers in the pool and each model's seats held through
// them, as etcd had them at one revision.
#pragma once

#include <string>

#include "pool/pool_reader.h"

namespace usage {

// For people: the servers, then the models with their count, what is held and through whom.
std::string PoolTable(const std::string& pool_name, const pool::PoolFigures& figures);
// For scripts: {"name", "revision", "servers": [...], "models": [...]}.
std::string PoolJson(const std::string& pool_name, const pool::PoolFigures& figures);
// `now`'s JSON document with the pool's as its last member "pool" (null when it was not read).
std::string WithPoolJson(std::string now_json, const std::string& pool_json);

}  // namespace usage
