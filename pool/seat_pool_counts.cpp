// What the servers of a pool count and hold of each model, as each server tells it: when it
// joins (its own file's counts beside the pool's, and seats a previous run of it left held),
// and when the pool's count of a model falls below what is held, which refuses every take of
// it until enough are given back.
#include <map>

#include "pool/seat_pool.h"

namespace pool {
namespace {

constexpr int kNamedAtMost = 10;  // models named in one event

struct ModelCounts {
    int64_t smallest = INT64_MAX;
    bool any = false;
    int64_t held = 0;
};

// The counts and holdings of every model, by the model's name in hexadecimal.
std::map<std::string, ModelCounts> CountsOf(const PoolKeys& keys,
                                            const std::vector<KeyValue>& seats,
                                            const std::vector<KeyValue>& held) {
    std::map<std::string, ModelCounts> counts;
    const std::string seats_part = keys.Prefix() + "seats/";
    for (const KeyValue& kv : seats) {
        const std::string rest = kv.key.substr(seats_part.size());
        ModelCounts& model = counts[rest.substr(0, rest.find('/'))];
        model.smallest = std::min(model.smallest, SeatsOf(kv.value));
        model.any = true;
    }
    for (const KeyValue& kv : held) {
        const std::string rest = kv.key.substr(keys.AllHeld().size());
        counts[rest.substr(0, rest.find('/'))].held += HoldingOf(kv.value);
    }
    return counts;
}

std::string OverText(const std::string& pool, const std::string& model, int64_t seats,
                     int64_t held) {
    return "the seat pool " + pool + " now counts fewer seats of " + model +
           " than are held: " + std::to_string(seats) + " in the pool, " + std::to_string(held) +
           " held; takes of it are refused until fewer than " + std::to_string(seats) + " are held";
}

}  // namespace

// The pool counts the smallest of its servers' counts of a model; a server whose file says
// otherwise says so once, when it joins, with what is held of it (a smaller count can leave
// more held than the pool now has).
void SeatPool::CheckSeatCounts(EtcdClient& client) {
    const std::string seats = keys_.Prefix() + "seats/";
    Txn txn;
    txn.ops.push_back(Txn::Range(seats, PrefixEnd(seats)));
    txn.ops.push_back(Txn::Range(keys_.AllHeld(), PrefixEnd(keys_.AllHeld())));
    txn.ops.push_back(Txn::Range(keys_.Servers(), PrefixEnd(keys_.Servers())));
    TxnAnswer read;
    if (!Read(client, txn, read) || read.ranges.size() != 3) {
        return;
    }
    const std::map<std::string, ModelCounts> counts =
        CountsOf(keys_, read.ranges[0], read.ranges[1]);
    std::string differ;
    int differing = 0;
    for (const SharedModel& model : models_) {
        const auto found = counts.find(Hex(model.name));
        if (found == counts.end()) {
            continue;
        }
        const int64_t mine = static_cast<int32_t>(model.seats);
        const int64_t smallest = std::min(mine, found->second.smallest);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            over_[model.name] = found->second.held > smallest;  // told here, not again
        }
        bool same = true;
        const std::string prefix = keys_.Seats(model.name);
        for (const KeyValue& kv : read.ranges[0]) {
            if (kv.key.compare(0, prefix.size(), prefix) == 0) {
                same = same && SeatsOf(kv.value) == mine;
            }
        }
        if (!same && ++differing <= kNamedAtMost) {
            differ += (differing > 1 ? "; " : "") + model.name + ": " + std::to_string(mine) +
                      " here, " + std::to_string(smallest) + " in the pool, " +
                      std::to_string(found->second.held) + " held";
        }
    }
    if (differing > 0 && report_) {
        report_("this server's model file and other servers of the seat pool " + setting_.name +
                " count the seats of " + std::to_string(differing) +
                " models differently, and the pool counts the smallest: " + differ +
                (differing > kNamedAtMost ? "; ..." : ""));
    }
    // A record under this server's own name but another lease is a previous run of it that
    // ended without giving its lease up (killed, or its machine lost power): what it held
    // stays held until that lease ends.
    const std::string me = keys_.Record(fence_.lease());
    for (const KeyValue& record : read.ranges[2]) {
        if (record.value != label_ || record.key == me) {
            continue;
        }
        const int64_t held =
            HeldUnderLease(read.ranges[1], record.key.substr(keys_.Servers().size()));
        if (held > 0 && report_) {
            report_("the seat pool " + setting_.name + " still holds " + std::to_string(held) +
                    " seats through a previous run of this server that ended without giving "
                    "them back; they are freed for the other servers when its lease ends, within " +
                    std::to_string(kLeaseSeconds) + " seconds");
        }
    }
}

// Told once each time a model's holdings go beyond the pool's count of it.
void SeatPool::NoteCounts(const std::string& model, int64_t seats, int64_t held) {
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool& told = over_[model];
        tell = held > seats && !told;
        told = held > seats;
    }
    if (tell && report_) {
        report_(OverText(setting_.name, model, seats, held));
    }
}

// The keep-alive thread's look at every model of this server, so that a count that fell
// below the holdings is told without waiting for a take of the model.
void SeatPool::Look(EtcdClient& client) {
    const std::string seats = keys_.Prefix() + "seats/";
    Txn txn;
    txn.ops.push_back(Txn::Range(seats, PrefixEnd(seats), true));
    txn.ops.push_back(Txn::Range(keys_.AllHeld(), PrefixEnd(keys_.AllHeld()), true));
    TxnAnswer read;
    if (!Read(client, txn, read) || read.ranges.size() != 2) {
        return;
    }
    const std::map<std::string, ModelCounts> counts =
        CountsOf(keys_, read.ranges[0], read.ranges[1]);
    for (const SharedModel& model : models_) {
        const auto found = counts.find(Hex(model.name));
        if (found != counts.end() && found->second.any) {
            NoteCounts(model.name, found->second.smallest, found->second.held);
        }
    }
}

}  // namespace pool
