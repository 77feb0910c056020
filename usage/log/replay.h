// Replays the request lines of one run of the server (the lines after a start-up block) to
// the seats in use, per model and per client address, as the server counted them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "usage/log/log_lines.h"

namespace usage {

// What a request line did. The numbers are stored in the usage history.
enum class Outcome : int {
    kTook = 1,             // a seat taken
    kRefused = 2,          // a take refused: no seat of a known model was free
    kGaveBack = 3,         // a seat given back
    kGiveBackRefused = 4,  // a give-back refused: no seat of that model was in use
    kUnknownName = 5,      // a take or give-back for a name the table does not hold
    kNoCommand = 6,        // a request without a command word (always refused)
    // Kept by the usage history only, around a time no collector watched the log: the
    // seats in use are unknown from kWatchEnded (stored as none) until kWatchResumed, which
    // carries them as the log's replay gives them once a collector watches again.
    kWatchEnded = 7,
    kWatchResumed = 8,
    // A take refused while a seat of the model was free: the server's seat policy refused it
    // (a refusal looks the same on the wire and in the log either way).
    kRefusedByPolicy = 9,
    // The same for a server in a seat pool, whose own table always has its seats free: the
    // pool refused it (none free in the pool, or the pool could not be reached), or the seat
    // policy beside it did. Only the live figures (now, serve) tell it; the usage history
    // keeps it as kRefusedByPolicy.
    kRefusedByPool = 10,
};

struct ModelUsage {
    std::string name;
    uint32_t seats = 0;
    bool seats_known = true;  // false for a model only the requests of a log told of
    int64_t in_use = 0;
    int64_t peak = 0;
    int64_t taken = 0;
    int64_t refused = 0;            // for want of a free seat
    int64_t refused_by_policy = 0;  // while a seat was free
    int64_t refused_by_pool = 0;    // while a seat was free, by a server in a seat pool
    int64_t given_back = 0;
    int64_t give_back_refused = 0;
};

// The seats a client holds of one model: taken less given back by its address.
struct HeldSeats {
    int model = 0;  // index in the table
    int64_t seats = 0;
};

struct ClientUsage {
    std::string address;
    // Only the models the client asked for, in the table's order, so that an office of
    // thousands of clients and models keeps what each holds and not a table of them all.
    std::vector<HeldSeats> held;
    int64_t refusals = 0;  // every answer that refused it: no seat free, none to give back, a
                           // name the table does not hold, no command word
    int64_t requests = 0;

    // The seats of the model at `model`: none where the client never asked for it.
    int64_t Held(int model) const;
};

struct Applied {
    Outcome outcome = Outcome::kNoCommand;
    int model = -1;      // index in the table, -1 for a name it does not hold
    int64_t in_use = 0;  // the model's seats in use after the request
    int64_t held = 0;    // the client's seats of the model after the request
};

class SeatReplay {
  public:
    // A new run with the block's table (names as the block shows them) and nothing in use.
    void Start(const std::vector<BlockModel>& models);
    // A run of a log without a start-up block: the table is unknown. A name becomes a model
    // once a request for it succeeded; until then its requests count as for names the table
    // does not hold, since a refusal cannot tell a model with no seat free from a name the
    // server does not know.
    void StartWithoutTable();
    bool table_known() const { return table_known_; }
    // The server takes its seats from a seat pool: a take refused while its own table has a
    // seat free is the pool's refusal (kRefusedByPool), not its policy's. Kept across runs.
    void SetPooled(bool pooled) { pooled_ = pooled; }
    bool pooled() const { return pooled_; }
    // `request.model` as the request line shows it.
    Applied Apply(const RequestLine& request);
    // Where the lines before are gone (a collector resuming a run whose log was replaced):
    // the seats of a model in use, and those a client holds, as stored. `model` as the table
    // names it; false for a name it does not hold.
    bool RestoreInUse(const std::string& model, int64_t in_use);
    bool RestoreHeld(const std::string& client, const std::string& model, int64_t held);
    // The server stopped: it holds no seat any more, and no client holds one. The counts of
    // the run stay.
    void EndRun();

    const std::vector<ModelUsage>& models() const { return models_; }
    // Sorted by address.
    std::vector<ClientUsage> Clients() const;
    int64_t unknown_name_requests() const { return unknown_name_; }
    int64_t requests_without_command() const { return no_command_; }

  private:
    ClientUsage& Client(std::string_view address);
    int AddModel(const std::string& logged_name, const std::string& name, uint32_t seats,
                 bool seats_known);

    std::vector<ModelUsage> models_;
    std::unordered_map<std::string, int> index_;
    std::unordered_map<std::string, ClientUsage> clients_;
    int64_t unknown_name_ = 0;
    int64_t no_command_ = 0;
    bool table_known_ = true;
    bool pooled_ = false;
};

}  // namespace usage
