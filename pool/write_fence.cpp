#include "pool/write_fence.h"

#include <algorithm>
#include <string>

namespace pool {
namespace {

// etcd refuses a write bound to a lease it no longer has with this text.
bool LeaseNotFound(const std::string& error) {
    return error.find("lease not found") != std::string::npos;
}

}  // namespace

void WriteFence::Start(int64_t lease) {
    lease_ = lease;
    revision_ = 0;
}

uint64_t WriteFence::Guard(Txn& txn) {
    const std::string key = keys_.Fence(lease_);
    txn.compares.push_back({key, "", Txn::Compare::Test::kModEqual, revision_});
    txn.ops.push_back(Txn::Put(key, std::to_string(++next_), lease_));
    return next_;
}

WriteFence::Found WriteFence::Resolve(EtcdClient& client, uint64_t number,
                                      std::chrono::steady_clock::time_point deadline) {
    std::vector<std::string> fences;  // the numbers of the fences written here
    while (std::chrono::steady_clock::now() < deadline) {
        // Read as the cluster has it now, not from one member's copy.
        Txn read;
        read.ops.push_back(Txn::Range(keys_.Fence(lease_), ""));
        std::string body;
        TxnAnswer state;
        if (client.Post("/v3/kv/txn", TxnBody(read), Repeat::kMay, body) != Posted::kAnswered ||
            !ReadTxnAnswer(body, state) || !state.error.empty() || state.ranges.size() != 1) {
            return Found::kUnresolved;
        }
        if (state.ranges[0].empty()) {
            if (revision_ != 0) {
                return Found::kLeaseGone;  // the key went with the lease
            }
        } else {
            const KeyValue& there = state.ranges[0][0];
            if (there.value == std::to_string(number)) {
                revision_ = there.mod_revision;
                return Found::kDone;
            }
            if (std::find(fences.begin(), fences.end(), there.value) != fences.end()) {
                revision_ = there.mod_revision;
                return Found::kNotDone;
            }
            if (there.mod_revision != revision_) {
                return Found::kLeaseGone;  // a number this server never wrote: not its to trust
            }
        }
        // Not done yet: a fence over the old revision makes sure it never is.
        Txn fence;
        fences.push_back(std::to_string(Guard(fence)));
        const Posted posted = client.Post("/v3/kv/txn", TxnBody(fence), Repeat::kNever, body);
        if (posted == Posted::kUnreachable) {
            return Found::kUnresolved;
        }
        if (posted == Posted::kUnknown) {
            continue;  // the fence, the write or neither: the next read tells
        }
        TxnAnswer written;
        if (!ReadTxnAnswer(body, written)) {
            return Found::kUnresolved;
        }
        if (!written.error.empty()) {
            return LeaseNotFound(written.error) ? Found::kLeaseGone : Found::kUnresolved;
        }
        if (written.succeeded) {
            revision_ = written.revision;
            return Found::kNotDone;
        }
        // The compare failed: the write got there first. The next read says so.
    }
    return Found::kUnresolved;
}

}  // namespace pool
