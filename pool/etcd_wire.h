// What goes to etcd's v3 JSON gateway and what comes back, as plain values: the request
// bodies this server sends, and readers of the answers that accept any bytes. etcd gives
// 64-bit numbers as decimal strings, keys and values in base64, and leaves out every field
// that holds its default (0, false, empty).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pool {

std::string Base64(std::string_view bytes);
// False for text that is not base64.
bool FromBase64(std::string_view text, std::string& bytes);

// The end of the key range that holds every key beginning with `prefix`.
std::string PrefixEnd(std::string prefix);

struct KeyValue {
    std::string key;
    std::string value;
    int64_t mod_revision = 0;
    int64_t lease = 0;
};

// One transaction: compares, then the operations done when all of them hold, or the others.
struct Txn {
    struct Compare {
        std::string key;
        std::string range_end;  // empty: the one key
        // kExists: the key is there (its creation revision is above 0); kAbsent: it is not
        // (its version is 0). Neither uses the revision.
        enum class Test { kModLess, kModEqual, kExists, kAbsent } test = Test::kModEqual;
        int64_t revision = 0;
    };
    struct Op {
        enum class Kind { kRange, kPut, kDelete } kind = Kind::kRange;
        std::string key;
        std::string range_end;  // kRange: the end of the range, empty for the one key
        std::string value;      // kPut
        int64_t lease = 0;      // kPut: 0 for none
        // kRange: answered by the member from what it has, without asking the leader whether
        // that is the latest; only for reads whose revision a later compare checks.
        bool serializable = false;
        int64_t revision = 0;  // kRange: the revision to read at; 0 for the latest
    };
    std::vector<Compare> compares;
    std::vector<Op> ops;
    std::vector<Op> otherwise;  // done when a compare does not hold

    static Op Range(std::string key, std::string range_end, bool serializable = false) {
        return {Op::Kind::kRange, std::move(key), std::move(range_end), "", 0, serializable, 0};
    }
    // What the range held at `revision`, from the cluster's history.
    static Op RangeAt(std::string key, std::string range_end, int64_t revision) {
        return {Op::Kind::kRange, std::move(key), std::move(range_end), "", 0, false, revision};
    }
    static Op Put(std::string key, std::string value, int64_t lease) {
        return {Op::Kind::kPut, std::move(key), "", std::move(value), lease, false, 0};
    }
    static Op Delete(std::string key) {
        return {Op::Kind::kDelete, std::move(key), "", "", 0, false, 0};
    }
};

std::string TxnBody(const Txn& txn);
std::string LeaseGrantBody(int64_t ttl_seconds);
std::string LeaseBody(int64_t id);  // keep-alive and revoke

// True when an HTTP answer is etcd's decision: a JSON object with its header, or its refusal
// of a request it decided on (a lease not found, a bad request). False for anything else: a
// member that says it could not decide (no leader, no quorum, its own time-out, a request it
// cancelled: 5xx, or its error codes for those), and any answer that is not etcd's at all
// (another HTTP server's page, a JSON array, a body cut short). Only a decision tells what
// the cluster did; of a write that got anything else, nobody can say whether it was done.
bool IsEtcdDecision(int status, std::string_view body);

// An answer from the gateway. `error` is etcd's own message where it refused the request
// (a lease not found, for one); empty otherwise.
struct TxnAnswer {
    std::string error;
    bool succeeded = false;
    int64_t revision = 0;
    std::vector<std::vector<KeyValue>> ranges;  // the kvs of each range op that ran, in order
};

// False when `body` is not an answer of that kind.
bool ReadTxnAnswer(std::string_view body, TxnAnswer& answer);
bool ReadLeaseGrant(std::string_view body, int64_t& id, int64_t& ttl, std::string& error);
// `ttl` is 0 when the lease is gone.
bool ReadKeepAlive(std::string_view body, int64_t& ttl);

}  // namespace pool
