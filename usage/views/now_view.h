// The `now` view: the seats in use since the server's last start, replayed from the activity
// log, as a table for people or as JSON for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usage/log/log_lines.h"
#include "usage/log/replay.h"
#include "usage/service_state.h"
#include "usage/status.h"

namespace usage {

// Where `now` looks: the log, the model file, and the service to ask whether the server runs
// ("" when no service on this machine writes the log).
struct NowSources {
    std::string log_path;
    std::string model_path;
    std::string service_name = kServiceName;
    bool pooled = false;  // the server takes its seats from a seat pool (QAV_LIN_POOL is set)
};

struct NowSummary {
    std::string log_path;
    std::string model_path;
    std::string service_name;
    ServiceLook service;
    int64_t log_written_ms = -1;  // when the log was last written, where that can be had
    bool log_found = false;
    bool block_found = false;  // false: no log yet, a start still being written, or a log
                               // without a start-up block
    bool lines_read = false;   // the replay is the log's, not the model file's table
    StartupBlock block;
    SeatReplay replay;
    int64_t requests = 0;
    int64_t network_failures = 0;  // the server stopped after one
    int64_t not_understood = 0;    // lines that fit no layout of the log
    // The last time the log was removed, replaced or emptied while the run was followed (-1:
    // never), and which; the figures went on from what was read before.
    int64_t log_replaced_ms = -1;
    std::string log_replaced_how;  // "removed", "replaced" or "emptied"
    std::vector<std::string> notes;
};

// Where reading the log has got to, so that the next read goes on from there.
struct LogPosition {
    bool following = false;  // a run's lines are being read
    int runs = 0;            // runs begun, to tell a new one by
    std::string block;       // the run's start-up block as read, to tell a new start by
    // The file read: the one the run began (it begins with `block`), or one that took its
    // place while the server ran (`continued`: it begins with `first_line`, "" while it is
    // empty), told apart from the next by its identity.
    bool continued = false;
    bool removed = false;  // no file stands at the path: the next one to come goes on
    std::string first_line;
    uint64_t volume = 0;
    uint64_t index = 0;
    uint64_t read_to = 0;  // the byte after the last whole line read
};

// Brings the log's part of `summary` (all but the model file's and the service's) up to date
// with the lines written since `position`. Only a new start-up block begins a new run, whose
// replay starts from nothing. A log removed, replaced or emptied while a run is followed,
// that begins without a start-up block, goes on with the same run: its lines are added to
// the figures read before, and the summary says when that happened. kForeignLog when the log
// is not an activity log, kFailed when it cannot be read; the summary then stays as it was.
Status FollowLog(const std::string& log_path, int64_t now_ms, NowSummary& summary,
                 LogPosition& position);

// Adds the model file's and the service's parts to a summary whose log part is read: the
// table from the file where no log told it, a note where the file changed, and no seats in
// use where the service is stopped. kNoInput when neither the log nor the file tells anything.
Status CompleteNow(const NowSources& sources, NowSummary& summary);

// kNoInput when neither the log nor the model file can tell anything, kForeignLog when the
// log is not an activity log, kFailed when it cannot be read.
// A stopped service holds no seats: the replay's seats in use are dropped.
Status SummariseNow(const NowSources& sources, NowSummary& summary);

// Seats of the model a client could take now: none while the service is stopped, since
// nobody can take a seat then, whatever the table says.
int64_t SeatsFree(const NowSummary& summary, const ModelUsage& model);

// What differs between the model file and the table the server runs with, for a note.
std::string TableChanges(const std::vector<BlockModel>& file, const std::vector<BlockModel>& run);

std::string NowTable(const NowSummary& summary);
std::string NowJson(const NowSummary& summary);

}  // namespace usage
