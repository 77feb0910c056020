/*
 * Simulates an office's seat traffic over a span of days and writes it as usage history. Office
 * first queues every planned arrival, restart and collector gap by time, then pops them one at a
 * time, settling each request against a SeatReplay of the model table before batching it as a row.
 * Requests that lead to more (a give-back after a grant, a retry after a refusal) push new events
 * into the same queue. Everything is written inside one write that is committed at the end or
 * rolled back at the first failing step.
 */
#include "tests/usage/sample_history.h"

#include <ctime>
#include <queue>
#include <random>
#include <vector>

#include "usage/history/history.h"
#include "usage/history/run_rows.h"
#include "usage/log/replay.h"

namespace qavtest {
namespace {

// Times are in milliseconds, like start_ms; kDay is 86,400,000.
constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
// Rows go to the database once this many are batched, and also at each restart, at each gap edge
// and at the end.
constexpr size_t kBatch = 20000;

// Index 0 is CAM with 5 seats, 1 is CAE with 2, and 2 is VIEWER with 10; Event::model indexes both
// this table and replay_.models().
const std::vector<usage::BlockModel> kTable = {{"CAM", 5}, {"CAE", 2}, {"VIEWER", 10}};

enum class Kind { kRestart, kWant, kLeave, kTypo, kGapStart, kGapEnd };

// For kGapStart, client holds the index of the gap's end in gap_ends_; tries counts the earlier
// refusals of the same want.
struct Event {
    int64_t at;
    Kind kind;
    int client;
    int model;
    int tries;
    // Lets std::greater make the priority queue a min-heap, so the earliest event comes out first;
    // events with equal times come out in no set order.
    bool operator>(const Event& other) const { return at > other.at; }
};

class Office {
  public:
    Office(usage::Database& db, const SampleOptions& options)
        : db_(db), options_(options), random_(options.seed) {}

    // The whole plan is queued before any event runs, and the watch begins at start_ms, before the
    // day-0 restart opens the first run; rows is set even when a step fails.
    usage::Status Run(int64_t& rows) {
        Plan();
        usage::Status status = usage::PrepareHistory(db_, true);
        if (status.ok()) {
            status = usage::BeginWrite(db_);
        }
        if (status.ok()) {
            status = usage::BeginWatch(db_, options_.server, "QavlinServer", options_.start_ms,
                                       watch_id_);
        }
        while (status.ok() && !events_.empty()) {
            const Event event = events_.top();
            events_.pop();
            status = Handle(event);
        }
        if (status.ok()) {
            status = Flush();
        }
        if (status.ok()) {
            // The last beat closes the watch at the end of the span and passes the rows it caught
            // up on.
            status = usage::Beat(db_, watch_id_, options_.start_ms + options_.days * kDay, true,
                                 caught_up_);
        }
        if (status.ok()) {
            status = usage::Commit(db_);
        }
        if (!status.ok()) {
            usage::Rollback(db_);
        }
        rows = rows_;
        return status;
    }

  private:
    // Both bounds are included, so Uniform(0, 9) gives one of ten values.
    int Uniform(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random_);
    }

    // Each working day every client wants one or two models; at weekends a few come in. In a
    // month, the collector is down one night, the second Monday's start follows a stop, and
    // the fourth Monday's start comes while no collector watches, so the run before it ends
    // unseen.
    void Plan() {
        // The first gap runs from day 10 at 18:00 to day 11 at 09:00, and only when the span
        // reaches day 11.
        if (options_.days >= 12) {
            Gap(options_.start_ms + 10 * kDay + 18 * kHour,
                options_.start_ms + 11 * kDay + 9 * kHour);
        }
        // The second gap spans day 21 at 03:00, which is the fourth Monday's restart when start_ms
        // is a Monday, so that restart runs while in_gap_ is set.
        if (options_.days >= 22) {
            Gap(options_.start_ms + 20 * kDay + 23 * kHour,
                options_.start_ms + 21 * kDay + 8 * kHour);
        }
        for (int day = 0; day < options_.days; ++day) {
            const int64_t midnight = options_.start_ms + day * kDay;
            const std::time_t seconds = static_cast<std::time_t>(midnight / 1000);
            const int weekday = (std::localtime(&seconds)->tm_wday + 6) % 7;  // Monday 0
            // Day 0 always restarts, so a run exists before the first request at 07:00.
            if (weekday == 0 || day == 0) {
                events_.push({midnight + 3 * kHour, Kind::kRestart, 0, 0, 0});
            }
            const bool weekend = weekday >= 5;
            for (int client = 0; client < options_.clients; ++client) {
                // At weekends only a draw of 0 out of 0..9 lets a client in, so one in ten comes.
                if (weekend && Uniform(0, 9) > 0) {
                    continue;
                }
                const int64_t arrive = midnight + 7 * kHour + Uniform(0, 180) * kMinute;
                // Six in ten first wants are for CAM (index 0); the rest are for VIEWER (index 2).
                events_.push({arrive, Kind::kWant, client, Uniform(0, 9) < 6 ? 0 : 2, 0});
                // One client in three also wants CAE (index 1), one to six hours after arriving.
                if (Uniform(0, 2) == 0) {
                    events_.push({arrive + Uniform(60, 360) * kMinute, Kind::kWant, client, 1, 0});
                }
                if (Uniform(0, 40) == 0) {
                    events_.push({arrive + Uniform(0, 300) * kMinute, Kind::kTypo, client, 0, 0});
                }
            }
        }
    }

    // Event has no second time field, so the end is kept here and the start event carries its
    // index.
    void Gap(int64_t from, int64_t to) {
        gap_ends_.push_back(to);
        events_.push({from, Kind::kGapStart, static_cast<int>(gap_ends_.size() - 1), 0, 0});
        events_.push({to, Kind::kGapEnd, 0, 0, 0});
    }

    usage::Status Handle(const Event& event) {
        if (event.kind == Kind::kRestart) {
            if (in_gap_) {
                // The start emptied the log before a collector read these lines: they are lost.
                caught_up_ -= static_cast<int64_t>(batch_.size());
                batch_.clear();
            }
            // Rows batched before the restart are written under the old run before Restart changes
            // run_id_.
            const usage::Status flushed = Flush();
            return !flushed.ok() ? flushed : Restart(event.at);
        }
        if (event.kind == Kind::kGapStart) {
            // What a collector that starts again stores: the seats drop to none where the
            // watch ended and come back where the next one begins.
            in_gap_ = true;
            gap_from_ = event.at;
            gap_end_ = gap_ends_[static_cast<size_t>(event.client)];
            const std::vector<usage::RequestRow> marks =
                usage::GapRows(replay_, event.at, gap_end_);
            batch_.insert(batch_.end(), marks.begin(), marks.end());
            const usage::Status flushed = Flush();
            const int64_t caught_up = caught_up_;  // by the watch that ends here
            caught_up_ = 0;
            // The beat at the gap's start ends the current watch with its caught-up count; the
            // gap's own rows are counted from zero.
            return !flushed.ok() ? flushed : usage::Beat(db_, watch_id_, event.at, true, caught_up);
        }
        if (event.kind == Kind::kGapEnd) {
            in_gap_ = false;
            // Writes the gap's rows, each stamped as seen at the gap's end, before the next watch
            // begins.
            const usage::Status flushed = Flush();
            return !flushed.ok() ? flushed
                                 : usage::BeginWatch(db_, options_.server, "QavlinServer", event.at,
                                                     watch_id_);
        }
        usage::RequestLine request;
        const std::string address = "192.168." + std::to_string(10 + event.client / 200) + "." +
                                    std::to_string(11 + event.client % 200);
        request.address = address;
        // A typo keeps model 0, so the check below reads CAM's counts, but a typo is refused
        // anyway.
        request.model = event.kind == Kind::kTypo ? std::string_view("CMA")
                                                  : std::string_view(kTable[event.model].name);
        request.command =
            event.kind == Kind::kLeave ? usage::Command::kGiveBack : usage::Command::kTake;
        const usage::ModelUsage& model = replay_.models()[event.model];
        // The answer is decided from the replay's counts before Apply: a take succeeds while seats
        // are free, a give-back while any are in use, and a typo never does.
        request.success = event.kind == Kind::kWant    ? model.in_use < model.seats
                          : event.kind == Kind::kLeave ? model.in_use > 0
                                                       : false;
        const usage::Applied applied = replay_.Apply(request);
        // A granted want schedules its give-back 30 to 420 minutes later. A refused want retries 5
        // to 30 minutes later, with tries rising from 0 to at most 3, so there are four attempts
        // at most.
        if (event.kind == Kind::kWant && request.success) {
            events_.push({event.at + Uniform(30, 420) * kMinute, Kind::kLeave, event.client,
                          event.model, 0});
        } else if (event.kind == Kind::kWant && event.tries < 3) {
            events_.push({event.at + Uniform(5, 30) * kMinute, Kind::kWant, event.client,
                          event.model, event.tries + 1});
        }
        usage::RequestRow row;
        row.seen_ms = in_gap_ ? gap_end_ : event.at;  // read when a collector watches again
        // Rows made during a gap are owed to the next watch, which reads them when it begins.
        caught_up_ += in_gap_ ? 1 : 0;
        row.client = address;
        row.command = static_cast<char>(request.command);
        row.model = std::string(request.model);
        row.outcome = static_cast<int>(applied.outcome);
        // A row whose name the replay matched to no model leaves these counts unset.
        if (applied.model >= 0) {
            row.in_use = applied.in_use;
            row.held = applied.held;
        }
        batch_.push_back(std::move(row));
        return batch_.size() >= kBatch ? Flush() : usage::Ok();
    }

    usage::Status Restart(int64_t at) {
        // Only the second restart and a restart during a gap end the run before them; the first
        // restart has no run to end.
        if (++restarts_ == 2 || in_gap_) {
            // A stop seen an hour before; or, while no collector watched, an end nobody saw.
            const usage::Status ended =
                in_gap_ ? usage::EndRun(db_, run_id_, gap_from_, usage::RunEnd::kUnseen, 4096)
                        : usage::EndRun(db_, run_id_, at - kHour, usage::RunEnd::kStopped, 0);
            if (!ended.ok()) {
                return ended;
            }
        }
        usage::RunRecord run;
        run.server = options_.server;
        run.log_path = "/var/log/qavlin/activity.log";
        run.block.computer = "DESIGN-01";
        char text[32];
        const std::time_t seconds = static_cast<std::time_t>(at / 1000);
        // The start-up block's time text comes from local time; 32 bytes leave room for this
        // format's fields.
        std::strftime(text, sizeof text, "%Y-%m-%d-%a%H:%M:%S", std::localtime(&seconds));
        run.block.time_text = text;
        run.block.models = kTable;
        run.started_ms = at;
        run.seen_ms = at;
        // The replay starts again from kTable with each run, just as a restarted server reads its
        // table again.
        replay_.Start(kTable);
        return usage::BeginRun(db_, run, run_id_);
    }

    // Counts the batch into rows_ and empties it, whatever the insert returned.
    usage::Status Flush() {
        const usage::Status status =
            batch_.empty() ? usage::Ok() : usage::InsertRequests(db_, run_id_, batch_);
        rows_ += static_cast<int64_t>(batch_.size());
        batch_.clear();
        return status;
    }

    usage::Database& db_;
    const SampleOptions& options_;
    std::mt19937 random_;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    usage::SeatReplay replay_;
    std::vector<usage::RequestRow> batch_;
    int64_t run_id_ = 0;
    int64_t rows_ = 0;
    int64_t watch_id_ = 0;
    int restarts_ = 0;
    std::vector<int64_t> gap_ends_;
    int64_t gap_from_ = 0;
    int64_t gap_end_ = 0;
    bool in_gap_ = false;
    // Counts rows written while no collector watched; the watch that starts at the gap's end reads
    // them, and the beat that ends that watch reports them.
    int64_t caught_up_ = 0;
};

}  // namespace

// A fresh Office is built for each call, so the same options give the same plan.
usage::Status WriteSampleHistory(usage::Database& db, const SampleOptions& options, int64_t& rows) {
    return Office(db, options).Run(rows);
}

}  // namespace qavtest
