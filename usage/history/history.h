// The usage history: runs of the server (one per start-up block), the request lines of each
// run with the time the collector saw them, and where each collector has read to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usage/history/database.h"
#include "usage/log/log_lines.h"

namespace usage {

constexpr int kSchemaVersion = 1;

// Creates what is missing (`create`), or only checks. kNewerHistory for a history written by
// a newer version.
Status PrepareHistory(Database& db, bool create);

Status BeginWrite(Database& db);
Status Commit(Database& db);
void Rollback(Database& db);

struct CollectorState {
    bool found = false;
    int64_t run_id = 0;
    std::string block_hash;  // of the start-up block the run began with
    int64_t read_to = 0;     // byte offset in the log: everything before it is stored
};
Status LoadCollectorState(Database& db, const std::string& server, CollectorState& state);
Status SaveCollectorState(Database& db, const std::string& server, const std::string& log_path,
                          const CollectorState& state);

struct RunRecord {
    std::string server;
    std::string log_path;
    StartupBlock block;
    int64_t started_ms = 0;  // the block's time, or when it was seen if that cannot be read
    int64_t seen_ms = 0;
};
// Records a new run with its model table; the server's previous run ends at its start.
Status BeginRun(Database& db, const RunRecord& run, int64_t& run_id);

struct RequestRow {
    int64_t seen_ms = 0;
    std::string client;
    char command = ' ';  // '+', '-' or ' '
    std::string model;
    int outcome = 0;      // an Outcome
    int64_t in_use = -1;  // the model's seats in use after it; -1 for an unknown name
    int64_t held = -1;    // the client's seats of that model after it
};
Status InsertRequests(Database& db, int64_t run_id, const std::vector<RequestRow>& rows);

// Texts from the log go into the database as valid UTF-8: a byte that is not part of a UTF-8
// character is written as \xHH, the log's own escape form.
std::string ToStoredText(std::string_view text);

// The hash that tells one start-up block from another.
std::string BlockHash(std::string_view block);

}  // namespace usage
