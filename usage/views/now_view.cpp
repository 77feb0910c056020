/*
 * Builds the live view of seat use from the activity log, the model file and the service manager.
 * FollowLog opens the log once per poll and, with a LogPosition kept between polls, reads on,
 * starts a new run at a start-up block, or carries the run through a file that was emptied,
 * replaced, renamed or removed; each request line goes to the summary's replay. CompleteNow then
 * adds the model file, the service state and notes, and NowTable and NowJson render the result.
 * SummariseNow does one read from the start followed by CompleteNow.
 */
#include "usage/views/now_view.h"

#include "usage/views/outputs.h"
#include "usage/views/terminal_text.h"

#include <cstdio>
#include <memory>

#include "common/text.h"
#include "platform/file.h"
#include "store/model_file.h"
#include "store/read_license.h"
#include "usage/clock.h"
#include "usage/local_time.h"
#include "usage/log/log_file.h"
#include "usage/utf8.h"

namespace usage {
namespace {

// Start-up blocks are small; this leaves room for some thousands of models.
constexpr size_t kLongestBlock = 1 << 20;

// Appends the file's models in file order, keeping repeated names; returns false and appends
// nothing when the file cannot be read.
bool ReadModelsOf(const std::string& path, std::vector<BlockModel>& models) {
    CReadLicense store;
    if (ReadModelFile(path, store) != platform::FileResult::kRead) {
        return false;
    }
    for (int i = 0; i < store.GetModelCount(); ++i) {
        BlockModel model;
        store.GetModelName(i, model.name);
        model.seats = static_cast<uint32_t>(store.GetSeatCount(model.name));
        models.push_back(model);
    }
    return true;
}

// A linear search returning the first model of that name, or nullptr, so a later record of the
// same name is never found.
const BlockModel* Find(const std::vector<BlockModel>& models, const std::string& name) {
    for (const BlockModel& model : models) {
        if (model.name == name) {
            return &model;  // the server keeps the first record of a name
        }
    }
    return nullptr;
}

// The log's last write, in milliseconds since 1970; -1 when it cannot be had.
int64_t LastWriteMs(const std::string& path) {
    platform::FileIdentity identity;
    if (platform::LookAtFile(path, identity) != platform::FileResult::kRead) {
        return -1;
    }
    // Nanoseconds to milliseconds, truncated.
    return identity.written_ns / 1000000;
}

// LookAtService gives kStopped with a reason only when the service is not installed; otherwise the
// log's last write bounds when it stopped.
std::string StoppedText(const NowSummary& summary) {
    if (!summary.service.why.empty()) {
        return summary.service.why + ": it holds no seats";  // not installed
    }
    std::string text = "the service " + summary.service_name + " is stopped";
    if (summary.log_written_ms >= 0) {
        text += " (it stopped after " + LocalStamp(summary.log_written_ms) +
                ", when its log was last written)";
    }
    return text + ": it holds no seats";
}

// The first whole line of a head, "" when it has none yet.
std::string FirstLine(const std::string& head) {
    // Without a newline the first line is not yet whole, so nothing is returned; the newline
    // itself is left out.
    const size_t end = head.find('\n');
    return end == std::string::npos ? std::string() : head.substr(0, end);
}

// The start of a run: the log's start-up block (or its absence) tells the table the server
// runs with.
Status StartRun(platform::ReadableFile& file, NowSummary& summary, LogPosition& position) {
    std::string head;
    std::string error;
    if (ReadHead(file, kLongestBlock, head, error) != ReadResult::kDone) {
        // A head that cannot be read fails the run, and FollowFromStart then keeps the figures
        // already shown.
        return Failure(Code::kFailed, summary.log_path + ": " + error);
    }
    // Set as soon as the head can be read, even when it holds no usable block, so CompleteNow
    // knows a log exists.
    summary.log_found = true;
    const BlockResult block = ParseStartupBlock(head, summary.block);
    if (block == BlockResult::kForeign) {
        return Failure(Code::kForeignLog, summary.log_path +
                                              " is not an activity log: it does "
                                              "not begin with a start-up block");
    }
    // Returns Ok with following still false, so the next poll starts from the beginning again;
    // lines_read stays false, and CompleteNow then takes the table from the model file.
    if (block == BlockResult::kIncomplete) {
        summary.notes.push_back(
            head.empty() ? "the log is empty: the server is starting, or the log was emptied "
                           "while it ran (then the seats taken before are not counted here; "
                           "qavusage serve and the collector, following the log, carry them on)"
                         : "the server is writing its start-up block");
        return Ok();
    }
    if (block == BlockResult::kNoBlock) {
        summary.replay.StartWithoutTable();
        summary.notes.push_back(
            "the log does not begin with a start-up block (it was replaced or emptied while "
            "the server ran, the server's log was pointed at it, or the start could not be "
            "written): the server's table is unknown, the models are those a seat of was "
            "taken or given back in it, and seats taken before its first line are not "
            "counted");
        // With no block the run goes on from an unknown start: reading begins at byte 0, and the
        // file's first line is kept to recognise it at the next poll.
        position.continued = true;
        position.first_line = FirstLine(head);
        position.read_to = 0;
    } else {
        summary.block_found = true;
        summary.replay.Start(summary.block.models);
        // The block's bytes are kept so SameHead can tell this run's file at the next poll, and
        // reading resumes just after them.
        position.block = head.substr(0, summary.block.size);
        position.read_to = summary.block.size;
    }
    summary.lines_read = true;
    position.following = true;
    return Ok();
}

// Whether the file still begins as the one being read did: with the run's block, or with the
// first line of the file that took its place.
bool SameHead(platform::ReadableFile& file, const LogPosition& position) {
    // For a continued run one byte more than the kept first line is read, and that byte must be a
    // newline: a kept "abc" matches a file starting "abc\n" but not one starting "abcd\n".
    const std::string& expected = position.continued ? position.first_line : position.block;
    if (expected.empty()) {
        return false;  // an emptied log: whatever it begins with now is looked at afresh
    }
    std::string head;
    std::string error;
    return ReadHead(file, expected.size() + (position.continued ? 1 : 0), head, error) ==
               ReadResult::kDone &&
           head.compare(0, expected.size(), expected) == 0 &&
           (!position.continued || (head.size() > expected.size() && head.back() == '\n'));
}

// A file that took the run's place is known by its first line as this read finds it: the
// file may have been emptied and written again since its head was looked at, and a first line
// taken from that look would have its lines read a second time at the next poll.
Status ReadLines(platform::ReadableFile& file, NowSummary& summary, LogPosition& position) {
    RequestLine request;
    std::string error;
    // Only a continued run read from byte 0 records its first line; clearing it first means an
    // empty file leaves it empty, which SameHead and FollowReplaced take for an emptied log.
    bool first = position.continued && position.read_to == 0;
    if (first) {
        position.first_line.clear();
    }
    // read_to is given both as where to start and as the last argument, which is how the next poll
    // resumes past the lines read now.
    const ReadResult read = ForEachLine(
        file, position.read_to,
        [&summary, &request, &position, &first](std::string_view line, uint64_t) {
            if (first) {
                position.first_line = std::string(line);
                first = false;
            }
            // Only request lines change the replay; failure lines and lines not understood are
            // only counted, and empty lines are skipped.
            switch (ParseLogLine(line, request)) {
                case LineKind::kRequest:
                    ++summary.requests;
                    summary.replay.Apply(request);
                    break;
                case LineKind::kFailure:
                    ++summary.network_failures;
                    break;
                case LineKind::kNotUnderstood:
                    ++summary.not_understood;
                    break;
                case LineKind::kEmpty:
                    break;
            }
            // Always true, so every line of the file is read.
            return true;
        },
        position.read_to, error);
    return read == ReadResult::kDone ? Ok()
                                     : Failure(Code::kFailed, summary.log_path + ": " + error);
}

// Reads the log from its start as a run of its own.
Status FollowFromStart(platform::ReadableFile& file, const std::string& log_path,
                       NowSummary& summary, LogPosition& position) {
    // What was shown stays when the log cannot be read, so a passing failure does not look
    // like a restart.
    NowSummary fresh;
    fresh.log_path = log_path;
    // The replay that takes over keeps the pooled setting the earlier one was given.
    fresh.replay.SetPooled(summary.replay.pooled());
    LogPosition from_start;
    Status status = StartRun(file, fresh, from_start);
    if (status.ok() && from_start.following) {
        status = ReadLines(file, fresh, from_start);
    }
    if (status.ok()) {
        // runs counts the runs read from a start; a start that was incomplete adds none. The
        // file's identity is kept so the next poll can tell whether the path still names this
        // file.
        from_start.runs = position.runs + (from_start.following ? 1 : 0);
        from_start.volume = file.identity().volume;
        from_start.index = file.identity().index;
        summary = std::move(fresh);
        position = std::move(from_start);
    }
    return status;
}

// The run being followed, in a file that is not the one read so far (or was emptied): a new
// start-up block begins a new run; a file of request lines, or an empty one, goes on with it.
Status FollowReplaced(platform::ReadableFile& file, const std::string& log_path, int64_t now_ms,
                      bool same_file, NowSummary& summary, LogPosition& position) {
    std::string head;
    std::string error;
    if (ReadHead(file, kLongestBlock, head, error) != ReadResult::kDone) {
        return Failure(Code::kFailed, log_path + ": " + error);
    }
    StartupBlock block;
    const BlockResult parsed = ParseStartupBlock(head, block);
    // A whole new block begins a new run; a file that is not a log also goes through
    // FollowFromStart, which reports it and keeps the old figures.
    if (parsed == BlockResult::kComplete || parsed == BlockResult::kForeign) {
        return FollowFromStart(file, log_path, summary, position);
    }
    // An incomplete head that is empty is an emptied file, which goes on with the run below.
    if (parsed == BlockResult::kIncomplete && !head.empty()) {
        return Ok();  // a start-up block being written: the new run is read once it is whole
    }
    // An emptied file found again before its first line was whole is the same file, and the
    // first file after a removal was told of with the removal.
    const bool known =
        position.removed || (position.continued && position.first_line.empty() && same_file);
    // Only a change not yet told of is stamped, so one replacement gives one time in the note.
    if (!known) {
        summary.log_replaced_ms = now_ms;
        summary.log_replaced_how = same_file ? "emptied" : "replaced";
    }
    // From here the new file carries the run on: it is read from its start, and its first line
    // identifies it at the next poll.
    position.continued = true;
    position.removed = false;
    position.first_line = FirstLine(head);
    position.volume = file.identity().volume;
    position.index = file.identity().index;
    position.read_to = 0;
    return ReadLines(file, summary, position);
}

// A log renamed away by a rotation may hold lines written after the last read: they are read
// where it went, before the file that takes its place.
void ReadRenamedRest(const std::string& log_path, NowSummary& summary,
                     const LogPosition& position) {
    // Nothing to read when the log was already gone at the last poll, or when no file identity was
    // ever recorded (volume and index both zero).
    if (position.removed || (position.volume == 0 && position.index == 0)) {
        return;
    }
    platform::ReadableFile file;
    if (!OpenRenamed(log_path, position.volume, position.index, file)) {
        return;
    }
    // A copy, so the position kept for the file at the path is not moved by reading the renamed
    // one, while the lines read there still count in summary.
    LogPosition rest = position;
    if (SameHead(file, position)) {
        static_cast<void>(ReadLines(file, summary, rest));  // what cannot be read is lost
    }
}

// Padded by the columns the text takes, so that a name in UTF-8 lines up like any other.
std::string Pad(const std::string& text, size_t width) {
    // Text already as wide as width is left as it is, so an overlong name widens its row rather
    // than being cut.
    const size_t columns = DisplayWidth(text);
    return columns >= width ? text : text + std::string(width - columns, ' ');
}

std::string Num(int64_t value, int width) {
    // Right-aligned in `width` columns.
    return qav::Format("%*lld", width, static_cast<long long>(value));
}

}  // namespace

// A stopped service leaves nothing to take, so free is 0; otherwise seats minus seats in use,
// floored at 0: 5 seats with 7 in use shows 0.
int64_t SeatsFree(const NowSummary& summary, const ModelUsage& model) {
    if (summary.service.state == ServiceState::kStopped) {
        return 0;
    }
    const int64_t free = static_cast<int64_t>(model.seats) - model.in_use;
    return free < 0 ? 0 : free;
}

// Lists by name how the model file differs from the table the server runs with: new models,
// changed seat counts, models gone. CompleteNow calls it only when the two lists differ, so with
// no change by name the difference is a repeated name (the sizes differ) or the order. At most
// five changes are written, then a count of the rest: eight changes give five and "and 3 more
// changes".
std::string TableChanges(const std::vector<BlockModel>& file, const std::vector<BlockModel>& run) {
    std::vector<std::string> changes;
    for (const BlockModel& model : file) {
        const BlockModel* running = Find(run, model.name);
        if (running == nullptr) {
            changes.push_back(ShownName(model.name) + " is new in the file");
        } else if (running->seats != model.seats) {
            changes.push_back(ShownName(model.name) + " has " + std::to_string(model.seats) +
                              " seats in the file and " + std::to_string(running->seats) +
                              " in the server");
        }
    }
    for (const BlockModel& model : run) {
        if (Find(file, model.name) == nullptr) {
            changes.push_back(ShownName(model.name) + " is no longer in the file");
        }
    }
    if (changes.empty() && file.size() != run.size()) {
        changes.push_back("the file names a model twice");
    } else if (changes.empty()) {
        changes.push_back("the models are listed in another order");
    }
    constexpr size_t kShown = 5;
    std::string text;
    for (size_t i = 0; i < changes.size() && i < kShown; ++i) {
        text += (i ? "; " : "") + changes[i];
    }
    if (changes.size() > kShown) {
        text += "; and " + std::to_string(changes.size() - kShown) + " more changes";
    }
    return text;
}

// Each poll reads one opened file throughout: what stands at the path may change between two
// looks at it, and lines of one file must not be read as if they were another's.
Status FollowLog(const std::string& log_path, int64_t now_ms, NowSummary& summary,
                 LogPosition& position) {
    platform::ReadableFile file;
    std::string error;
    // The log is opened once and that file serves the whole poll.
    const ReadResult opened = OpenLog(log_path, file, error);
    // Before any run is followed, any opened log is read from its start; once following, the kept
    // position decides what the file at the path is.
    if (!position.following) {
        // A log that is not there is not an error: the server may not have started yet.
        if (opened != ReadResult::kDone) {
            return opened == ReadResult::kNoFile ? Ok() : Failure(Code::kFailed, error);
        }
        return FollowFromStart(file, log_path, summary, position);
    }
    if (opened == ReadResult::kNoFile) {
        // Removed while the server ran: it writes a new one with its next line, which goes
        // on with the run; meanwhile the figures stay.
        if (!position.removed) {
            // The renamed log's rest is read only on the first poll that finds the log gone;
            // removed then marks the change as told, so it is not stamped again.
            ReadRenamedRest(log_path, summary, position);
            summary.log_replaced_ms = now_ms;
            summary.log_replaced_how = "removed";
            position.continued = true;
            position.removed = true;
            position.first_line.clear();
            position.read_to = 0;
        }
        return Ok();
    }
    // Something at the path that is not a regular file is reported as a foreign log.
    if (opened == ReadResult::kNotRegular) {
        return Failure(Code::kForeignLog, log_path + ": it cannot be looked at");
    }
    if (opened != ReadResult::kDone) {
        return Failure(Code::kFailed, error);
    }
    const platform::FileIdentity& identity = file.identity();
    const bool same_file = identity.volume == position.volume && identity.index == position.index;
    // Same file, not shorter than what was read, and still starting as the run did: read on from
    // read_to. A shorter file or a changed head means it was emptied or rewritten.
    if (same_file && identity.size >= position.read_to && SameHead(file, position)) {
        return ReadLines(file, summary, position);
    }
    // Another file stands at the path: the old one may have been renamed by a rotation, so its
    // tail is read before the new file.
    if (!same_file) {
        ReadRenamedRest(log_path, summary, position);
    }
    return FollowReplaced(file, log_path, now_ms, same_file, summary, position);
}

// Runs after the log has been followed; it needs a log that was found or a readable model file.
// The model file gives the table only when no log lines were read, and a stopped service ends the
// replay's run last.
Status CompleteNow(const NowSources& sources, NowSummary& summary) {
    const std::string& log_path = sources.log_path;
    const std::string& model_path = sources.model_path;
    summary.log_path = log_path;
    summary.model_path = model_path;
    summary.service_name = sources.service_name;
    std::vector<BlockModel> file_models;
    // An empty path reads no model file, and a file that cannot be read counts as none.
    const bool model_file = !model_path.empty() && ReadModelsOf(model_path, file_models);
    // kNoInput only when neither source gives anything to show.
    if (!summary.log_found && !model_file) {
        return Failure(Code::kNoInput, log_path.empty()
                                           ? "no activity log is named (QAV_LIN_LOGFILE) and no "
                                             "model file can be read"
                                           : "there is no activity log at " + log_path +
                                                 " and no model file can be read");
    }
    // The service is asked only once there is something to show.
    summary.service = LookAtService(sources.service_name);
    if (!summary.log_found) {
        summary.notes.push_back(
            "there is no activity log" + (log_path.empty() ? std::string() : " at " + log_path) +
            (summary.service.state == ServiceState::kRunning
                 ? ": the server has logged nothing since its start, or the log was removed "
                   "while it ran and nothing has been logged since"
                 : " yet: no request has been logged"));
    }
    // A stamp of zero or more means FollowLog or FollowReplaced saw the log change while it was
    // followed.
    if (summary.log_replaced_ms >= 0) {
        summary.notes.push_back(
            "the log was " + summary.log_replaced_how + " at " +
            LocalStamp(summary.log_replaced_ms) +
            " while the server ran: the figures go on from what was read before, and the "
            "lines of the log that took its place are added to them");
    }
    // With no log lines read the model file is the table; once a block was read the model file is
    // only compared with it for a note, and never replaces it.
    if (!summary.lines_read) {
        summary.replay.Start(file_models);
    } else if (summary.block_found && model_file && file_models != summary.block.models) {
        summary.notes.push_back("the model file has changed since the server started (" +
                                TableChanges(file_models, summary.block.models) +
                                "); these are the models the server runs with");
    }
    if (summary.service.state == ServiceState::kStopped) {
        // The server writes nothing when it stops, so the log's last write stands for when it
        // stopped; -1 when there is no log.
        summary.log_written_ms = summary.log_found ? LastWriteMs(log_path) : -1;
        summary.replay.EndRun();
    }
    return Ok();
}

// A new position each call, so the log is always read from its start; a log that cannot be read
// returns before CompleteNow.
Status SummariseNow(const NowSources& sources, NowSummary& summary) {
    summary.replay.SetPooled(sources.pooled);
    if (!sources.log_path.empty()) {
        LogPosition position;
        const Status replayed = FollowLog(sources.log_path, WallClockMs(), summary, position);
        if (!replayed.ok()) {
            return replayed;
        }
    }
    return CompleteNow(sources, summary);
}

// Text from files, the log or the system goes through ForTerminal; model names go through
// ShownName first, so their odd bytes are escaped before any control byte could reach the
// terminal.
std::string NowTable(const NowSummary& summary) {
    std::string out;
    switch (summary.service.state) {
        case ServiceState::kRunning:
            out += "The service " + ForTerminal(summary.service_name) + " is running.\n";
            break;
        case ServiceState::kStopped:
            out += "Stopped: " + ForTerminal(StoppedText(summary)) + ".\n";
            break;
        case ServiceState::kUnknown:
            out += "State unknown: " + ForTerminal(summary.service.why) +
                   "; seats are shown as the log leaves them.\n";
            break;
    }
    if (summary.block_found) {
        out += "Since the start at " + ForTerminal(summary.block.time_text) + " on " +
               ForTerminal(summary.block.computer) + " (" + ForTerminal(summary.log_path) + ")\n\n";
    }
    out +=
        qav::Format("%-20s %8s %8s %8s %8s %8s %8s %9s %10s %14s\n", "model", "seats", "in use",
                    "free", "peak", "taken", "no seat", "by policy", "returned", "return refused");
    // A model whose seat count is not known shows a right-aligned ? in its seats and free columns.
    for (const ModelUsage& model : summary.replay.models()) {
        out += Pad(ForTerminal(ShownName(model.name)), 20) + " " +
               (model.seats_known ? Num(model.seats, 8) : Pad("", 7) + "?") + " " +
               Num(model.in_use, 8) + " " +
               (model.seats_known ? Num(SeatsFree(summary, model), 8) : Pad("", 7) + "?") + " " +
               Num(model.peak, 8) + " " + Num(model.taken, 8) + " " +
               Num(model.refused + model.refused_by_pool, 8) + " " +
               Num(model.refused_by_policy, 9) + " " + Num(model.given_back, 10) + " " +
               Num(model.give_back_refused, 14) + "\n";
    }
    out += "\nrequests: " + std::to_string(summary.requests) +
           ", for names the table does not hold: " +
           std::to_string(summary.replay.unknown_name_requests()) + ", without a command word: " +
           std::to_string(summary.replay.requests_without_command()) + "\n";
    const std::vector<ClientUsage> clients = summary.replay.Clients();
    if (!clients.empty()) {
        out += qav::Format("\n%-20s %8s  %s\n", "client address", "refusals", "seats held");
        const auto& models = summary.replay.models();
        for (const ClientUsage& client : clients) {
            std::vector<std::pair<std::string, int64_t>> held;
            // Each holding names its model by index into the replay's models.
            for (const HeldSeats& seats : client.held) {
                held.emplace_back(ForTerminal(ShownName(models[seats.model].name)), seats.seats);
            }
            out += Pad(ForTerminal(client.address), 20) + " " + Num(client.refusals, 8) + "  " +
                   HeldList(held) + "\n";
        }
    }
    // Network failures get one sentence, not a count.
    if (summary.network_failures > 0) {
        out += "\nthe server's network set-up failed after this start; it is not serving\n";
    }
    if (summary.not_understood > 0) {
        out += "\n" + std::to_string(summary.not_understood) +
               " lines of the log were not understood and are left out\n";
    }
    for (const std::string& note : summary.notes) {
        out += "\nnote: " + ForTerminal(note) + "\n";
    }
    return out;
}

// Built by hand in a fixed key order, with each string through JsonString and each model name
// through ShownName. seats and free are null when not known, and stopped_after appears only for a
// stopped service.
std::string NowJson(const NowSummary& summary) {
    std::string out =
        "{\n  \"log\": " + JsonString(summary.log_path) + ",\n  \"started\": " +
        (summary.block_found ? JsonString(summary.block.time_text) : "null") +
        ",\n  \"computer\": " +
        (summary.block_found ? JsonString(summary.block.computer) : "null") +
        ",\n  \"service\": {\"name\": " + JsonString(summary.service_name) + ", \"state\": \"" +
        StateWord(summary.service.state) + "\"" +
        (!summary.service.why.empty() ? ", \"why\": " + JsonString(summary.service.why)
                                      : std::string()) +
        (summary.service.state == ServiceState::kStopped
             ? ", \"stopped_after\": " + (summary.log_written_ms >= 0
                                              ? JsonString(LocalStamp(summary.log_written_ms))
                                              : std::string("null"))
             : std::string()) +
        "}" + ",\n  \"table_known\": " + (summary.replay.table_known() ? "true" : "false") +
        ",\n  \"models\": [";
    const auto& models = summary.replay.models();
    for (size_t i = 0; i < models.size(); ++i) {
        const ModelUsage& m = models[i];
        out += std::string(i ? "," : "") + "\n    {\"name\": " + JsonString(ShownName(m.name)) +
               ", \"seats\": " + (m.seats_known ? std::to_string(m.seats) : "null") +
               ", \"in_use\": " + std::to_string(m.in_use) +
               ", \"free\": " + (m.seats_known ? std::to_string(SeatsFree(summary, m)) : "null") +
               ", \"peak\": " + std::to_string(m.peak) + ", \"taken\": " + std::to_string(m.taken) +
               ", \"refused\": " + std::to_string(m.refused) +
               ", \"refused_by_policy\": " + std::to_string(m.refused_by_policy) +
               ", \"refused_by_pool\": " + std::to_string(m.refused_by_pool) +
               ", \"given_back\": " + std::to_string(m.given_back) +
               ", \"give_backs_refused\": " + std::to_string(m.give_back_refused) + "}";
    }
    out += "\n  ],\n  \"clients\": [";
    const std::vector<ClientUsage> clients = summary.replay.Clients();
    for (size_t c = 0; c < clients.size(); ++c) {
        out += std::string(c ? "," : "") + "\n    {\"address\": " + JsonString(clients[c].address) +
               ", \"refusals\": " + std::to_string(clients[c].refusals) + ", \"held\": {";
        bool first = true;
        for (const HeldSeats& seats : clients[c].held) {
            // Only holdings other than zero are written, so a client whose seats all went back
            // shows an empty object.
            if (seats.seats != 0) {
                out += std::string(first ? "" : ", ") +
                       JsonString(ShownName(models[seats.model].name)) + ": " +
                       std::to_string(seats.seats);
                first = false;
            }
        }
        out += "}}";
    }
    out += "\n  ],\n  \"requests\": " + std::to_string(summary.requests) +
           ",\n  \"unknown_name_requests\": " +
           std::to_string(summary.replay.unknown_name_requests()) +
           ",\n  \"requests_without_command\": " +
           std::to_string(summary.replay.requests_without_command()) +
           ",\n  \"network_failures\": " + std::to_string(summary.network_failures) +
           ",\n  \"lines_not_understood\": " + std::to_string(summary.not_understood) +
           ",\n  \"notes\": [";
    for (size_t i = 0; i < summary.notes.size(); ++i) {
        out += std::string(i ? ", " : "") + JsonString(summary.notes[i]);
    }
    // Closes the notes array and the outer object.
    return out + "]\n}\n";
}

}  // namespace usage
