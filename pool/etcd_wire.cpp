/*
 * Builds the JSON bodies sent to etcd's v3 gateway and reads its answers without throwing: every
 * field is found through Field and type-checked first, and any mismatch makes a reader return
 * false. Numbers go out as decimal strings and keys and values as base64; absent fields read as
 * their defaults. IsEtcdDecision sorts raw HTTP answers into decisions and non-decisions before
 * the Read functions take a body apart.
 */
#include "pool/etcd_wire.h"

#include <nlohmann/json.hpp>

namespace pool {
namespace {

using Json = nlohmann::json;

// The standard base64 alphabet; index n is the character for sextet value n.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, also accepting the URL-safe '-' and '_' as 62 and 63; any other character,
// '=' included, gives -1.
int SextetOf(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

// The gateway's readers never throw: every field is looked at before it is read.
const Json* Field(const Json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// A 64-bit number as etcd writes it (a decimal string), or as a plain JSON number. An absent
// field is 0; anything else is not a number.
bool Int64Field(const Json& object, const char* name, int64_t& out) {
    out = 0;
    const Json* field = Field(object, name);
    if (field == nullptr) {
        return true;
    }
    if (field->is_number_integer()) {
        out = field->get<int64_t>();
        return true;
    }
    if (!field->is_string()) {
        return false;
    }
    const std::string& text = field->get_ref<const std::string&>();
    // Twenty characters is the longest a 64-bit value needs, a sign plus 19 digits; longer text is
    // refused before any arithmetic.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    bool negative = false;
    size_t i = 0;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        // The bound is 922337203685477580: at or below it, times ten plus a digit stays below
        // 2^64, so the accumulator never wraps; the INT64_MAX test below then rejects anything too
        // big, the most negative int64 included.
        if (text[i] < '0' || text[i] > '9' || value > (UINT64_C(1) << 62) / 5) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    // After the loop i is 1 only for a lone '-', which has no digits.
    if (value > static_cast<uint64_t>(INT64_MAX) || (i == 1 && negative)) {
        return false;
    }
    out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
}

bool Base64Field(const Json& object, const char* name, std::string& out) {
    out.clear();
    const Json* field = Field(object, name);
    if (field == nullptr) {
        return true;
    }
    return field->is_string() && FromBase64(field->get_ref<const std::string&>(), out);
}

bool BoolField(const Json& object, const char* name, bool& out) {
    out = false;
    const Json* field = Field(object, name);
    if (field == nullptr) {
        return true;
    }
    if (!field->is_boolean()) {
        return false;
    }
    out = field->get<bool>();
    return true;
}

// etcd's own refusal: {"error": "...", "code": N, "message": "..."}.
bool ErrorOf(const Json& answer, std::string& error) {
    // error wins when both fields are there; an empty or non-string text becomes a fixed phrase,
    // so a refusal never leaves the error text empty.
    const Json* field = Field(answer, "error");
    if (field == nullptr) {
        field = Field(answer, "message");
    }
    if (field == nullptr) {
        return false;
    }
    error = field->is_string() ? field->get<std::string>() : "an error without a text";
    if (error.empty()) {
        error = "an error without a text";
    }
    return true;
}

bool ReadKvs(const Json& range, std::vector<KeyValue>& kvs) {
    // An absent kvs is an empty range; every item's key, value, mod_revision and lease must read
    // cleanly or the whole range is refused.
    const Json* list = Field(range, "kvs");
    if (list == nullptr) {
        return true;
    }
    if (!list->is_array()) {
        return false;
    }
    for (const Json& item : *list) {
        KeyValue kv;
        if (!item.is_object() || !Base64Field(item, "key", kv.key) ||
            !Base64Field(item, "value", kv.value) ||
            !Int64Field(item, "mod_revision", kv.mod_revision) ||
            !Int64Field(item, "lease", kv.lease)) {
            return false;
        }
        kvs.push_back(std::move(kv));
    }
    return true;
}

// gRPC's codes for a request etcd decided on and refused, so that nothing of it was done: an
// invalid argument, a lease or key not found, already there, not permitted, a failed
// precondition, too many requests, out of range, not implemented, not authenticated. The
// others (cancelled, unknown, past its deadline, aborted, internal, unavailable) leave a
// write's outcome open: etcd may still commit a proposal it gave up waiting for.
bool DecidedRefusal(int64_t code) {
    switch (code) {
        case 3:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 11:
        case 12:
        case 16:
            return true;
        default:
            return false;
    }
}

Json Revision(int64_t revision) {
    return std::to_string(revision);
}

Json OpsOf(const std::vector<Txn::Op>& list) {
    Json ops = Json::array();
    for (const Txn::Op& op : list) {
        Json request = {{"key", Base64(op.key)}};
        switch (op.kind) {
            case Txn::Op::Kind::kRange:
                // Fields at their defaults are left out: no range_end for a single key, no
                // serializable flag when false, no revision for the latest.
                if (!op.range_end.empty()) {
                    request["range_end"] = Base64(op.range_end);
                }
                if (op.serializable) {
                    request["serializable"] = true;
                }
                if (op.revision != 0) {
                    request["revision"] = Revision(op.revision);
                }
                ops.push_back({{"request_range", std::move(request)}});
                break;
            case Txn::Op::Kind::kPut:
                request["value"] = Base64(op.value);
                if (op.lease != 0) {
                    request["lease"] = Revision(op.lease);
                }
                ops.push_back({{"request_put", std::move(request)}});
                break;
            case Txn::Op::Kind::kDelete:
                ops.push_back({{"request_delete_range", std::move(request)}});
                break;
        }
    }
    return ops;
}

}  // namespace

std::string Base64(std::string_view bytes) {
    std::string text;
    // Four characters per started group of three bytes: 4 bytes reserve (4+2)/3*4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        text += kAlphabet[n >> 18];
        text += kAlphabet[n >> 12 & 63];
        text += kAlphabet[n >> 6 & 63];
        text += kAlphabet[n & 63];
    }
    // One byte remaining gives two characters and "==", two give three characters and '='.
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                           (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
        text += kAlphabet[n >> 18];
        text += kAlphabet[n >> 12 & 63];
        text += two ? kAlphabet[n >> 6 & 63] : '=';
        text += '=';
    }
    return text;
}

bool FromBase64(std::string_view text, std::string& bytes) {
    bytes.clear();
    // Padding is dropped in any amount, so decoding works from the sextets alone; a leftover of
    // one character cannot hold a byte, hence the size check.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    if (text.size() % 4 == 1) {
        return false;
    }
    uint32_t n = 0;
    int bits = 0;
    for (const char c : text) {
        const int sextet = SextetOf(c);
        if (sextet < 0) {
            return false;
        }
        // n keeps only its last 24 bits; whenever 8 or more bits have gathered, the top 8 become a
        // byte. Three characters give 18 bits, so two bytes, and the 2 left over are dropped.
        n = (n << 6 | static_cast<uint32_t>(sextet)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>(n >> bits & 0xFF);
        }
    }
    return true;
}

std::string PrefixEnd(std::string prefix) {
    // Trailing 0xFF bytes are dropped and the last remaining byte incremented: "a\xFF" becomes
    // "b".
    while (!prefix.empty()) {
        if (static_cast<unsigned char>(prefix.back()) < 0xFF) {
            prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    return std::string(1, '\0');  // etcd's "every key"
}

std::string TxnBody(const Txn& txn) {
    Json body = Json::object();
    Json compares = Json::array();
    for (const Txn::Compare& c : txn.compares) {
        Json compare = {{"key", Base64(c.key)}};
        switch (c.test) {
            // kExists checks create_revision above 0 and kAbsent checks version equal to 0, both
            // zeros sent as strings like any 64-bit number.
            case Txn::Compare::Test::kModLess:
            case Txn::Compare::Test::kModEqual:
                compare["target"] = "MOD";
                compare["result"] = c.test == Txn::Compare::Test::kModLess ? "LESS" : "EQUAL";
                compare["mod_revision"] = Revision(c.revision);
                break;
            case Txn::Compare::Test::kExists:
                compare["target"] = "CREATE";
                compare["result"] = "GREATER";
                compare["create_revision"] = "0";
                break;
            case Txn::Compare::Test::kAbsent:
                compare["target"] = "VERSION";
                compare["result"] = "EQUAL";
                compare["version"] = "0";
                break;
        }
        if (!c.range_end.empty()) {
            compare["range_end"] = Base64(c.range_end);
        }
        compares.push_back(std::move(compare));
    }
    // Empty compare and failure lists are left out; success is sent even when empty.
    if (!compares.empty()) {
        body["compare"] = std::move(compares);
    }
    body["success"] = OpsOf(txn.ops);
    if (!txn.otherwise.empty()) {
        body["failure"] = OpsOf(txn.otherwise);
    }
    return body.dump();
}

std::string LeaseGrantBody(int64_t ttl_seconds) {
    return Json({{"TTL", std::to_string(ttl_seconds)}}).dump();
}

std::string LeaseBody(int64_t id) {
    return Json({{"ID", std::to_string(id)}}).dump();
}

bool IsEtcdDecision(int status, std::string_view body) {
    // A 4xx can still be a decision when its body is a refusal etcd decided on; below 200 or from
    // 500 up never is.
    if (status < 200 || status >= 500) {
        return false;
    }
    // The keep-alive's answer is a stream of objects, one a line: the first is the answer.
    const Json json = Json::parse(body.substr(0, body.find('\n')), nullptr, false);
    if (!json.is_object()) {
        return false;
    }
    const Json* error = Field(json, "error");
    if (error == nullptr) {
        const Json* result = Field(json, "result");
        // Without an error, the header is looked for at top level or, in a stream line, under
        // result, and only a 2xx counts.
        const Json* header = Field(result != nullptr ? *result : json, "header");
        return status < 300 && header != nullptr && header->is_object();
    }
    // {"error": "...", "code": N, "message": "..."}; in a stream {"error": {"grpc_code": N}}.
    const Json* code = error->is_object() ? Field(*error, "grpc_code") : Field(json, "code");
    return code != nullptr && code->is_number_integer() && DecidedRefusal(code->get<int64_t>());
}

bool ReadTxnAnswer(std::string_view body, TxnAnswer& answer) {
    answer = TxnAnswer();
    const Json json = Json::parse(body, nullptr, false);
    if (!json.is_object()) {
        return false;
    }
    // A refusal returns true with only error set; otherwise a header revision above 0 is required.
    if (ErrorOf(json, answer.error)) {
        return true;
    }
    const Json* header = Field(json, "header");
    if (header == nullptr || !Int64Field(*header, "revision", answer.revision) ||
        answer.revision <= 0 || !BoolField(json, "succeeded", answer.succeeded)) {
        return false;
    }
    const Json* responses = Field(json, "responses");
    if (responses == nullptr) {
        return true;
    }
    if (!responses->is_array()) {
        return false;
    }
    // Only range responses are kept, so ranges lines up with the range ops that ran, not with all
    // responses.
    for (const Json& response : *responses) {
        const Json* range = Field(response, "response_range");
        if (range == nullptr) {
            continue;  // a put's or a delete's answer says nothing the pool uses
        }
        answer.ranges.emplace_back();
        if (!ReadKvs(*range, answer.ranges.back())) {
            return false;
        }
    }
    return true;
}

bool ReadLeaseGrant(std::string_view body, int64_t& id, int64_t& ttl, std::string& error) {
    id = ttl = 0;
    error.clear();
    const Json json = Json::parse(body, nullptr, false);
    if (!json.is_object()) {
        return false;
    }
    if (ErrorOf(json, error)) {
        return true;
    }
    // A grant reads as valid only with a nonzero ID and a positive TTL; a refusal returns true
    // with error set and both left 0.
    return Int64Field(json, "ID", id) && Int64Field(json, "TTL", ttl) && id != 0 && ttl > 0;
}

bool ReadKeepAlive(std::string_view body, int64_t& ttl) {
    ttl = 0;
    // The gateway streams keep-alive answers: one JSON object per line, each in "result".
    const size_t end = body.find('\n');
    // Only the first line is parsed; a body that is not an object makes Field return null, so this
    // returns false without throwing, and an absent TTL reads as 0.
    const Json json = Json::parse(body.substr(0, end), nullptr, false);
    const Json* result = Field(json, "result");
    return result != nullptr && result->is_object() && Int64Field(*result, "TTL", ttl) && ttl >= 0;
}

}  // namespace pool
