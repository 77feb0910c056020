// The usage history: runs of the server (one per start-up block), the request lines of each
// run with the time the collector saw them, and where each collector has read to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "usage/history/database.h"
#include "usage/log/log_lines.h"

namespace usage {

constexpr int kSchemaVersion = 4;

// What a database without a usage history (an empty one, or a SQLite file that is missing)
// is told by.
constexpr const char kNoHistory[] = "the database holds no usage history (run the collector first)";

// Creates what is missing and brings an older history up to date (`create`), or only checks:
// then kOlderHistory for a history that needs bringing up to date. kNewerHistory for a
// history written by a newer version.
Status PrepareHistory(Database& db, bool create);

Status BeginWrite(Database& db);
Status Commit(Database& db);
void Rollback(Database& db);

struct CollectorState {
    bool found = false;
    int64_t run_id = 0;
    bool run_ended = false;  // the run's end is on record: nothing more belongs to it
    int64_t ended_ms = -1;   // where it ended, when it has
    std::string block_hash;  // of the start-up block the run began with
    // "" while the log read is the file the run began; else the file that took its place
    // while the server ran (emptied, or replaced by one without a start-up block), as the
    // collector tells one such file from the next.
    std::string segment;
    int64_t read_to = 0;  // byte offset in that file: everything before it is stored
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
// How a run of the server ended (qav_runs.ended_how).
enum class RunEnd : int {
    kStopped = 1,    // a collector saw the service stop
    kRestarted = 2,  // a collector saw the next start's block
    kUnseen = 3,     // while no collector watched: it ends where the last watch ended, and
                     // lines after the offset read to may be lost (each start empties the log)
};

// Records a new run with its model table; the server's previous run, where it has not ended
// yet, ends at its start as restarted.
Status BeginRun(Database& db, const RunRecord& run, int64_t& run_id);
// Ends a run that has not ended yet; `read_to` is the offset of the log read when it ended.
Status EndRun(Database& db, int64_t run_id, int64_t at_ms, RunEnd how, int64_t read_to);

// A collector's watch over a server's log: from its start to its last beat (once a minute,
// and when it stops). Reports show the time outside every watch as "no data".
constexpr int64_t kBeatMs = 60000;
// `service` is the service asked about stops, "" where its state cannot be had.
Status BeginWatch(Database& db, const std::string& server, const std::string& service,
                  int64_t at_ms, int64_t& watch_id);
// `caught_up`: lines read at the watch's start that were written while no collector watched.
Status Beat(Database& db, int64_t watch_id, int64_t at_ms, bool closing, int64_t caught_up);
// Where the server's latest watch ended; -1 when none is on record.
Status LastWatchEnd(Database& db, const std::string& server, int64_t& end_ms);

struct RequestRow;

// A run's model table and the seats in use as its stored rows leave them: the last row of
// each model, and of each client and model.
struct RunLevels {
    std::vector<BlockModel> models;                       // names as stored
    std::vector<std::pair<std::string, int64_t>> in_use;  // model, seats in use
    std::vector<RequestRow> held;                         // client, model, held
};
Status LoadRunLevels(Database& db, int64_t run_id, RunLevels& levels);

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

// Host names of client addresses, as they were when a collector first saw each address.
Status LoadHostAddresses(Database& db, const std::string& server, std::vector<std::string>& known);
struct HostRow {
    std::string address;
    std::string host;  // "" when the name service gave none
    int64_t seen_ms = 0;
};
// An address that has its row already keeps it.
Status StoreHostNames(Database& db, const std::string& server, const std::vector<HostRow>& rows);

// Texts from the log go into the database as valid UTF-8: a byte that is not part of a UTF-8
// character is written as \xHH, the log's own escape form.
std::string ToStoredText(std::string_view text);

// A model's name as the history stores it: the form every output shows (see ShownName), in
// which no two names are alike, and which UnloggedName reads back to the name's bytes.
std::string StoredName(std::string_view name);

// The hash that tells one start-up block from another.
std::string BlockHash(std::string_view block);

}  // namespace usage
