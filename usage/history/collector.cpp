#include "usage/history/collector.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/file.h"
#include "usage/clock.h"
#include "usage/history/history.h"
#include "usage/history/host_names.h"
#include "usage/history/run_rows.h"
#include "usage/history/targets.h"
#include "usage/local_time.h"
#include "usage/log/log_file.h"
#include "usage/service_state.h"

namespace usage {
namespace {

constexpr size_t kFirstHead = 64 * 1024;
constexpr size_t kLongestHead = 4 * 1024 * 1024;
constexpr int kLongestPauseMs = 30000;

enum class Step { kIdle, kWorked, kRetry, kStop };

class Collector {
  public:
    explicit Collector(const CollectorOptions& options) : options_(options) {
        if (options.resolve) {
            names_ = std::make_unique<HostNames>(options.look_up_host);
        }
    }

    Status Run() {
        const Status status = Loop();
        if (!db_ || watch_id_ == 0) {
            return status;
        }
        // The watch is closed with its last beat; a watch left open ends where its previous
        // beat was, at most a beat's time earlier, so the loop's own failure comes first.
        const Status closed = Beat(*db_, watch_id_, options_.now_ms(), true, caught_up_);
        return status.ok() ? Within("closing the watch", closed) : status;
    }

  private:
    Status Loop() {
        int pause_ms = options_.poll_ms;
        int failures = 0;
        while (!options_.stop()) {
            switch (Poll()) {
                case Step::kStop:
                    return stopped_;
                case Step::kRetry:
                    if (options_.once && ++failures >= kOnceAttempts) {
                        Stop(Failure(Code::kGaveUp, "giving up: the database could not be used " +
                                                        std::to_string(kOnceAttempts) +
                                                        " times in a row"));
                        return stopped_;
                    }
                    // Everything since the last commit is read again after the pause.
                    db_.reset();
                    options_.sleep_ms(pause_ms);
                    pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
                    continue;
                case Step::kWorked:
                    pause_ms = options_.poll_ms;
                    failures = 0;
                    continue;  // more may have come while it was stored
                case Step::kIdle:
                    pause_ms = options_.poll_ms;
                    if (options_.once) {
                        if (names_ && db_) {
                            names_->WaitForAll(kOnceNameWaitMs);
                            StoreNames();
                        }
                        return Ok();
                    }
                    options_.sleep_ms(options_.poll_ms);
                    continue;
            }
        }
        return Ok();
    }

    Step Poll() {
        if (!db_) {
            const Step opened = Connect();
            if (opened != Step::kWorked) {
                return opened;
            }
        }
        // One opened file for the whole poll: what stands at the path may change between two
        // looks at it, and the lines of one file must not be stored as another's.
        platform::ReadableFile log;
        StartupBlock block;
        std::string head;
        BlockResult parsed = BlockResult::kIncomplete;
        const Step found = ReadBlock(log, block, head, parsed);
        if (found != Step::kWorked) {
            return found;
        }
        const platform::FileIdentity& identity = log.identity();
        if (DrainRenamed(identity) == Step::kRetry) {
            return Step::kRetry;
        }
        const int64_t size = static_cast<int64_t>(identity.size);
        const ServiceState service = LookAtService();
        if (parsed != BlockResult::kComplete) {
            const Step went_on = GoOnReplaced(identity, head, service);
            if (went_on != Step::kWorked) {
                return went_on;
            }
        } else if (const std::string hash = BlockHash(std::string_view(head).substr(0, block.size));
                   !state_.found || state_.block_hash != hash || !state_.segment.empty() ||
                   size < state_.read_to) {
            if (ReadKeptEnd(block) == Step::kRetry ||
                !Store([&] { return EndUnseen() && StartRun(block, hash); })) {
                return Step::kRetry;
            }
        } else if (!rows_.started()) {
            if (!rows_.Resume(log, block, static_cast<uint64_t>(state_.read_to))) {
                return Step::kIdle;  // the log went away meanwhile; look again
            }
            if (!Store([&] { return BridgeGap(service); })) {
                return Step::kRetry;
            }
        }
        gap_from_ = -1;
        const Step step = Follow(log);
        if (step != Step::kRetry) {
            reading_ = identity;
            reading_known_ = true;
        }
        if (step == Step::kIdle) {
            catching_up_ = false;
            if (service == ServiceState::kStopped && !Store([&] { return EndStopped(); })) {
                return Step::kRetry;
            }
            if (!StoreNames()) {
                return Step::kRetry;
            }
            BeatWhenDue();
        }
        return step;
    }

    // Host names found since the last transaction; a transaction of their own when no rows
    // came to carry them.
    bool StoreNames() {
        if (!names_) {
            return true;
        }
        for (HostNames::Answer& answer : names_->Answers()) {
            pending_names_.push_back({answer.address, answer.host, answer.seen_ms});
        }
        return pending_names_.empty() || Store([&] {
                   pending_state_ = state_;
                   return true;
               });
    }

    // Each new client address is asked about once; one turned away is asked when next seen.
    void AskName(const std::string& address, int64_t seen_ms) {
        if (names_ && asked_.count(address) == 0 && names_->Ask(address, seen_ms)) {
            asked_.insert(address);
        }
    }

    ServiceState LookAtService() {
        if (options_.service.empty()) {
            return ServiceState::kUnknown;
        }
        const ServiceLook look = usage::LookAtService(options_.service);
        if (look.state == ServiceState::kUnknown && !service_said_) {
            service_said_ = true;
            options_.say("the state of the service cannot be had (" + look.why +
                         "): a stop of the server cannot be seen, and seats held when it stops "
                         "count as in use until its next start");
        }
        return look.state;
    }

    // Ends the run being followed at `at`; one ended already stays as it is. False when the
    // end cannot be stored.
    bool EndFollowedRun(int64_t at, RunEnd how) {
        pending_state_ = state_;
        if (!state_.found || state_.run_ended) {
            return true;
        }
        failure_ = EndRun(*db_, state_.run_id, at, how, state_.read_to);
        pending_state_.run_ended = failure_.ok();
        pending_state_.ended_ms = failure_.ok() ? at : -1;
        return failure_.ok();
    }

    bool RunOpen() const { return state_.found && !state_.run_ended; }

    // A new start found after a time no collector watched: the previous run's end was not
    // seen, so it ends where the last watch ended.
    bool EndUnseen() {
        if (gap_from_ < 0 || !RunOpen()) {
            return true;
        }
        if (!EndFollowedRun(gap_from_, RunEnd::kUnseen)) {
            return false;
        }
        options_.say(
            "the server started again while no collector watched: lines of its "
            "previous run after byte " +
            std::to_string(state_.read_to) + " of the log may be lost");
        return true;
    }

    // The same run after a time no collector watched: its seats in use are unknown for that
    // time, and known again now. A service found stopped stopped in that time.
    bool BridgeGap(ServiceState service) {
        pending_state_ = state_;
        if (gap_from_ < 0 || !RunOpen()) {
            return true;
        }
        if (service == ServiceState::kStopped) {
            return EndFollowedRun(gap_from_, RunEnd::kUnseen);
        }
        failure_ = InsertRequests(*db_, state_.run_id, rows_.GapRows(gap_from_, options_.now_ms()));
        return failure_.ok();
    }

    // A new start found while the run followed had lines left to read: where the server
    // keeps the run before (QAV_LIN_LOGKEEP), they are in NAME.1, and are read from there
    // instead of being lost. The run then ends where the next began, as one seen to start
    // again; its levels are unknown from where the last watch ended, as around any gap.
    Step ReadKeptEnd(const StartupBlock& next) {
        if (!RunOpen() || !state_.segment.empty()) {
            return Step::kIdle;
        }
        const std::string kept = options_.log_path + ".1";
        platform::ReadableFile file;
        std::string head;
        std::string error;
        StartupBlock block;
        if (OpenLog(kept, file, error) != ReadResult::kDone ||
            ReadHead(file, kFirstHead, head, error) != ReadResult::kDone ||
            ParseStartupBlock(head, block) != BlockResult::kComplete ||
            BlockHash(std::string_view(head).substr(0, block.size)) != state_.block_hash) {
            return Step::kIdle;
        }
        if (!rows_.started() && !rows_.Resume(file, block, static_cast<uint64_t>(state_.read_to))) {
            return Step::kIdle;
        }
        const int64_t started = BlockTimeToEpoch(next.time_text);
        int64_t end = started < 0 ? options_.now_ms() : started * 1000;
        end = std::max(end, gap_from_);
        const bool ended = Store([&] {
            if (gap_from_ >= 0) {
                failure_ = InsertRequests(*db_, state_.run_id, rows_.EndedRows(gap_from_));
                if (!failure_.ok()) {
                    return false;
                }
            }
            return EndFollowedRun(end, RunEnd::kRestarted);
        });
        if (!ended) {
            return Step::kRetry;
        }
        const int64_t from = state_.read_to;
        const Step read = Follow(file);
        if (read == Step::kRetry) {
            return read;
        }
        options_.say("the server started again while its run had lines left to read: " +
                     std::to_string(state_.read_to - from) + " bytes of them were read from " +
                     kept + ", where the server kept that run's log");
        return Step::kWorked;
    }

    // The service stopped: the run ends and its seats are given back.
    bool EndStopped() {
        const bool open = RunOpen();
        if (!EndFollowedRun(options_.now_ms(), RunEnd::kStopped)) {
            return false;
        }
        if (open) {
            options_.say("the service " + options_.service +
                         " stopped: the run of the server ends, and its seats with it");
        }
        return true;
    }

    void BeatWhenDue() {
        const int64_t now = options_.now_ms();
        if (now - last_beat_ms_ >= kBeatMs && Beat(*db_, watch_id_, now, false, caught_up_).ok()) {
            last_beat_ms_ = now;
        }
    }

    // The run's log was removed, replaced or emptied while the server ran, and the file at
    // its path begins without a start-up block: that file goes on with the run. Each such file
    // is told by its identity and first line, so that the next one is read from its start.
    Step GoOnReplaced(const platform::FileIdentity& identity, const std::string& head,
                      ServiceState service) {
        const std::string file =
            std::to_string(identity.volume) + ":" + std::to_string(identity.index) + ":";
        const size_t line_end = head.find('\n');
        const std::string segment =
            file + (line_end == std::string::npos
                        ? std::string()
                        : BlockHash(std::string_view(head).substr(0, line_end + 1)));
        if (!rows_.started()) {
            // The lines before are in files gone: the seats stand as the stored rows left them.
            RunLevels levels;
            const Status loaded = LoadRunLevels(*db_, state_.run_id, levels);
            if (!loaded.ok()) {
                options_.say("cannot read from " + SafeTarget(options_.target) + ": " +
                             loaded.message + "; trying again");
                return Step::kRetry;
            }
            rows_.Resume(levels);
            if (!Store([&] { return BridgeGap(service); })) {
                return Step::kRetry;
            }
            if (!RunOpen()) {
                return Step::kIdle;
            }
        }
        // The same file as before, or the emptied one whose first line has come since.
        const bool same =
            state_.segment == segment || (state_.segment == file && state_.read_to == 0);
        if (same && static_cast<int64_t>(identity.size) >= state_.read_to) {
            state_.segment = segment;  // stored with the next lines
            return Step::kWorked;
        }
        const bool stored = Store([&] {
            pending_state_ = state_;
            pending_state_.segment = segment;
            pending_state_.read_to = 0;
            failure_ = SaveCollectorState(*db_, options_.server, options_.log_path, pending_state_);
            return failure_.ok();
        });
        if (!stored) {
            return Step::kRetry;
        }
        options_.say("the log " + options_.log_path +
                     " was removed, replaced or emptied while the server ran, and goes on "
                     "without a start-up block: its lines go on with the server's run");
        return Step::kWorked;
    }

    // The first connection of this collector begins its watch; one after a fault of the
    // database goes on with it.
    Status Watch() {
        const int64_t now = options_.now_ms();
        if (watch_id_ != 0) {
            return Beat(*db_, watch_id_, now, false, caught_up_);
        }
        int64_t last_end = -1;
        Status status = LastWatchEnd(*db_, options_.server, last_end);
        const std::string service =
            LookAtService() == ServiceState::kUnknown ? std::string() : options_.service;
        if (status.ok()) {
            status = BeginWatch(*db_, options_.server, service, now, watch_id_);
        }
        if (!status.ok()) {
            watch_id_ = 0;
            return status;
        }
        last_beat_ms_ = now;
        if (names_) {
            std::vector<std::string> known;
            status = LoadHostAddresses(*db_, options_.server, known);
            asked_.insert(known.begin(), known.end());
            if (!status.ok()) {
                return status;
            }
        }
        // However short, a time no collector watched is one whose levels and stops are not
        // known: the server may have started again in it, and the lines of its run lost.
        if (last_end >= 0 && now > last_end) {
            gap_from_ = last_end;
            catching_up_ = true;
            options_.say("no collector watched " + options_.server + " from " +
                         LocalStamp(last_end) + " to " + LocalStamp(now) +
                         ": reports show that time as no data, and the lines written meanwhile "
                         "are stored with the time they are read now");
        }
        return Ok();
    }

    Step Connect() {
        Status status;
        db_ = OpenDatabase(options_.target, false, status, options_.busy_wait_ms);
        if (db_) {
            status = PrepareHistory(*db_, true);
        }
        if (status.ok()) {
            status = LoadCollectorState(*db_, options_.server, state_);
        }
        if (status.ok()) {
            status = Watch();
        }
        if (status.code == Code::kNewerHistory) {
            return Stop(Within(SafeTarget(options_.target), status));
        }
        if (!status.ok()) {
            options_.say("cannot use the database " + SafeTarget(options_.target) + ": " +
                         status.message + "; trying again");
            db_.reset();
            return Step::kRetry;
        }
        rows_.Forget();
        if (!following_said_) {
            following_said_ = true;
            options_.say("following " + options_.log_path + " into " + SafeTarget(options_.target) +
                         " as server " + options_.server);
        }
        return Step::kWorked;
    }

    // Says why the collector stops, and keeps it for the caller.
    Step Stop(Status status) {
        options_.say(status.message);
        stopped_ = std::move(status);
        return Step::kStop;
    }

    // The block at the start of the log, or (`parsed` kNoBlock, or kIncomplete with an empty
    // head) a log that goes on with the run being followed.
    Step ReadBlock(platform::ReadableFile& log, StartupBlock& block, std::string& head,
                   BlockResult& parsed) {
        std::string error;
        const ReadResult opened = OpenLog(options_.log_path, log, error);
        for (size_t want = kFirstHead;; want *= 4) {
            ReadResult read = opened;
            if (opened == ReadResult::kDone) {
                read = ReadHead(log, want, head, error);
                error = options_.log_path + ": " + error;
            }
            if (read == ReadResult::kNotRegular || (read == ReadResult::kError && options_.once)) {
                return Stop(Failure(Code::kForeignLog, "cannot read the activity log: " + error));
            }
            if (read != ReadResult::kDone) {
                SayOnce(read == ReadResult::kNoFile
                            ? "waiting for the activity log " + options_.log_path
                            : "cannot read the activity log: " + error);
                return Step::kIdle;
            }
            parsed = ParseStartupBlock(head, block);
            const bool goes_on = parsed == BlockResult::kNoBlock ||
                                 (parsed == BlockResult::kIncomplete && head.empty());
            if (parsed == BlockResult::kComplete || (goes_on && RunOpen())) {
                said_.clear();
                return Step::kWorked;
            }
            if (parsed == BlockResult::kNoBlock) {
                // Its lines cannot be told apart from requests for unknown names without the
                // table; the server's next start writes one.
                SayOnce(options_.log_path +
                        " does not begin with a start-up block: the server's table is unknown, "
                        "so its lines are not stored; waiting for the server's next start");
                return Step::kIdle;
            }
            if (parsed == BlockResult::kForeign) {
                return Stop(Failure(Code::kForeignLog, options_.log_path +
                                                           " is not an activity log: it does not "
                                                           "begin with a start-up block"));
            }
            if (head.size() < want || want >= kLongestHead) {
                return Step::kIdle;  // a block still being written
            }
        }
    }

    bool StartRun(const StartupBlock& block, const std::string& hash) {
        RunRecord run;
        run.server = options_.server;
        run.log_path = options_.log_path;
        run.block = block;
        run.seen_ms = options_.now_ms();
        const int64_t started = BlockTimeToEpoch(block.time_text);
        run.started_ms = started < 0 ? run.seen_ms : started * 1000;
        CollectorState next;
        next.found = true;
        next.block_hash = hash;
        next.read_to = static_cast<int64_t>(block.size);
        if (!(failure_ = BeginRun(*db_, run, next.run_id)).ok() ||
            !(failure_ = SaveCollectorState(*db_, options_.server, options_.log_path, next)).ok()) {
            return false;
        }
        pending_state_ = next;
        rows_.Start(block);
        options_.say("a new run of the server, started " + block.time_text + " on " +
                     block.computer + " with " + std::to_string(block.models.size()) + " models");
        return true;
    }

    // A log renamed away by a rotation may hold lines of the run written after the last read:
    // they are stored from where the file went, before the file now at the path (`now`) is.
    // Tried once; lines a failed store leaves there are lost, as those of a deleted log are.
    Step DrainRenamed(const platform::FileIdentity& now) {
        if (!reading_known_ || !rows_.started() || !RunOpen() ||
            (now.volume == reading_.volume && now.index == reading_.index)) {
            return Step::kIdle;
        }
        reading_known_ = false;
        platform::ReadableFile file;
        if (!OpenRenamed(options_.log_path, reading_.volume, reading_.index, file)) {
            return Step::kIdle;
        }
        return Follow(file);
    }

    // A file that went on with the run is told by its first line as read here: its head,
    // looked at before, may be gone by now (emptied and written again), and with it the lines
    // read here would be stored again at the next poll.
    Step Follow(platform::ReadableFile& file) {
        bool first = state_.read_to == 0 && !state_.segment.empty();
        std::vector<RequestRow> batch;
        RequestLine request;
        uint64_t batch_end = static_cast<uint64_t>(state_.read_to);
        bool failed = false;
        auto flush = [&]() {
            if (batch_end == static_cast<uint64_t>(state_.read_to)) {
                return true;
            }
            const bool stored = Store([&] {
                CollectorState next = state_;
                next.read_to = static_cast<int64_t>(batch_end);
                if (!(failure_ = InsertRequests(*db_, state_.run_id, batch)).ok() ||
                    !(failure_ = SaveCollectorState(*db_, options_.server, options_.log_path, next))
                         .ok()) {
                    return false;
                }
                pending_state_ = next;
                return true;
            });
            batch.clear();
            return stored;
        };
        uint64_t end = 0;
        std::string error;
        const ReadResult read = ForEachLine(
            file, static_cast<uint64_t>(state_.read_to),
            [&](std::string_view line, uint64_t next) {
                if (first) {
                    state_.segment.erase(state_.segment.rfind(':') + 1);  // the file's identity
                    state_.segment += BlockHash(std::string(line) + "\n");
                    first = false;
                }
                if (ParseLogLine(line, request) == LineKind::kRequest) {
                    caught_up_ += catching_up_ ? 1 : 0;
                    RequestRow row = rows_.Row(request);
                    row.seen_ms = SeenAt();
                    AskName(row.client, row.seen_ms);
                    batch.push_back(std::move(row));
                }
                batch_end = next;
                if (batch.size() >= options_.batch_lines && !flush()) {
                    failed = true;
                    return false;
                }
                return true;
            },
            end, error);
        const uint64_t start = static_cast<uint64_t>(state_.read_to);
        if (failed || !flush()) {
            return Step::kRetry;
        }
        if (read != ReadResult::kDone) {
            return Step::kIdle;  // the log went away meanwhile; look again
        }
        return batch_end > start ? Step::kWorked : Step::kIdle;
    }

    // The time a line read now is stored with. A run that ended while no collector watched
    // (its service found stopped) ended where the last watch did: the lines of it read now
    // were written before that end was known, and are stored at it, so that every row of a
    // run lies inside the run.
    int64_t SeenAt() const {
        const int64_t now = options_.now_ms();
        return state_.run_ended && state_.ended_ms >= 0 ? std::min(now, state_.ended_ms) : now;
    }

    // One transaction; the state it wrote counts only once it is committed. `work` keeps
    // the status of a failed write in `failure_`. The watch beats in it too, so that every
    // row stored lies inside the time watched.
    template <typename Work>
    bool Store(Work work) {
        const int64_t now = options_.now_ms();
        failure_ = BeginWrite(*db_);
        if (failure_.ok() && work() &&
            (failure_ = StoreHostNames(*db_, options_.server, pending_names_)).ok() &&
            (failure_ = Beat(*db_, watch_id_, now, false, caught_up_)).ok() &&
            (failure_ = Commit(*db_)).ok()) {
            state_ = pending_state_;
            last_beat_ms_ = now;
            pending_names_.clear();
            return true;
        }
        options_.say("cannot store in " + SafeTarget(options_.target) + ": " + failure_.message +
                     "; trying again");
        Rollback(*db_);
        rows_.Forget();  // the counts are rebuilt from what the database holds
        return false;
    }

    void SayOnce(const std::string& text) {
        if (text != said_) {
            options_.say(text);
            said_ = text;
        }
    }

    const CollectorOptions& options_;
    std::unique_ptr<Database> db_;
    CollectorState state_;
    CollectorState pending_state_;
    RunRows rows_;
    int64_t watch_id_ = 0;
    int64_t last_beat_ms_ = 0;
    int64_t gap_from_ = -1;           // where the last watch before this one ended, until bridged
    platform::FileIdentity reading_;  // the file the run's lines were last read from
    bool reading_known_ = false;
    bool catching_up_ = false;  // reading what was written while no collector watched
    int64_t caught_up_ = 0;
    bool service_said_ = false;
    bool following_said_ = false;  // once the database took the first connection
    std::unique_ptr<HostNames> names_;
    std::unordered_set<std::string> asked_;
    std::vector<HostRow> pending_names_;  // found, not yet stored
    std::string said_;
    Status failure_;  // of the last write that failed
    Status stopped_;  // why the run stopped
};

}  // namespace

Status RunCollector(const CollectorOptions& options) {
    return Collector(options).Run();
}

void UseRealTime(CollectorOptions& options) {
    options.now_ms = WallClockMs;
    // In slices, so that a stop ends even the longest pause at once. `options` outlives the
    // run that uses it.
    options.sleep_ms = [&options](int ms) {
        constexpr int kSlice = 50;
        for (int left = ms; left > 0 && !(options.stop && options.stop()); left -= kSlice) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kSlice)));
        }
    };
}

}  // namespace usage
