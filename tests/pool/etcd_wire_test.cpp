/*
 * Checks the helpers that speak etcd's JSON gateway: base64 for keys and values, the upper bound
 * of a key prefix, reading transaction, lease-grant and keep-alive answers, writing a transaction
 * body, and telling etcd's own decisions apart from other replies. Each test feeds fixed texts to
 * one helper and compares what comes back with a hand-written expectation, so a change to the wire
 * format shows up here before it reaches a live cluster.
 */
#include "pool/etcd_wire.h"

#include <gtest/gtest.h>

namespace {

// The cases cover every padding length: inputs of 1, 2, 3 and 4 bytes end in two, one, none and
// two '=' signs. The last case needs '/' and '+' from the standard alphabet, and its embedded zero
// byte needs the explicit size of 3.
TEST(EtcdWire, Base64RoundTripsEveryLength) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
    for (const auto& c : cases) {
        EXPECT_EQ(pool::Base64(c.bytes), c.text);
        std::string back;
        ASSERT_TRUE(pool::FromBase64(c.text, back)) << c.text;
        EXPECT_EQ(back, c.bytes);
    }
    std::string bytes;
    // '!' is outside the alphabet, and a lone "Z" carries only six bits, too few for one byte.
    EXPECT_FALSE(pool::FromBase64("Zm9v!", bytes));
    EXPECT_FALSE(pool::FromBase64("Z", bytes));
}

TEST(EtcdWire, PrefixEndCoversEveryKeyOfThePrefix) {
    // Trailing 0xff bytes are dropped and the last remaining byte goes up by one, so '/' becomes
    // '0' and "a\xff" becomes "b". When every byte is 0xff the result is a single zero byte, which
    // etcd takes as no upper bound.
    EXPECT_EQ(pool::PrefixEnd("a/b/"), "a/b0");
    EXPECT_EQ(pool::PrefixEnd(std::string("a\xff", 2)), "b");
    EXPECT_EQ(pool::PrefixEnd(std::string("\xff\xff", 2)), std::string(1, '\0'));
}

TEST(EtcdWire, ReadsATransactionsRangesAndItsRefusal) {
    pool::TxnAnswer answer;
    // The gateway sends 64-bit numbers as strings and bytes as base64, so "YS9i" is the key "a/b"
    // and "MQ==" is the value "1".
    ASSERT_TRUE(pool::ReadTxnAnswer(
        R"({"header":{"revision":"7"},"succeeded":true,"responses":[
              {"response_range":{"kvs":[{"key":"YS9i","mod_revision":"5","value":"MQ==",
                                         "lease":"4037374215876660746"}],"count":"1"}},
              {"response_put":{}},
              {"response_range":{}}]})",
        answer));
    EXPECT_EQ(answer.error, "");
    EXPECT_TRUE(answer.succeeded);
    EXPECT_EQ(answer.revision, 7);
    // Only range responses add to ranges. Of three responses, the put in between adds nothing,
    // which leaves two ranges, and the empty range response gives an empty list.
    ASSERT_EQ(answer.ranges.size(), 2u);
    ASSERT_EQ(answer.ranges[0].size(), 1u);
    EXPECT_EQ(answer.ranges[0][0].key, "a/b");
    EXPECT_EQ(answer.ranges[0][0].value, "1");
    EXPECT_EQ(answer.ranges[0][0].mod_revision, 5);
    EXPECT_EQ(answer.ranges[0][0].lease, 4037374215876660746);
    EXPECT_TRUE(answer.ranges[1].empty());

    // A failed compare leaves "succeeded" out; a refusal is etcd's own message.
    ASSERT_TRUE(pool::ReadTxnAnswer(R"({"header":{"revision":"9"}})", answer));
    EXPECT_FALSE(answer.succeeded);
    ASSERT_TRUE(pool::ReadTxnAnswer(R"({"error":"etcdserver: requested lease not found","code":5})",
                                    answer));
    EXPECT_EQ(answer.error, "etcdserver: requested lease not found");
}

TEST(EtcdWire, RefusesAnswersThatAreNotEtcds) {
    // Each body breaks the one rule noted beside it. A revision of "0" counts as missing. In the
    // last three, the key is not base64, the entry is not an object, and the lease is neither
    // string nor number.
    const char* bodies[] = {
        "",
        "[]",
        "{",
        R"({"succeeded":true})",                              // no header
        R"({"header":{"revision":"0"}})",                     // no revision
        R"({"header":{"revision":"12x"}})",                   // not a number
        R"({"header":{"revision":"99999999999999999999"}})",  // past 64 bits
        R"({"header":{"revision":7},"succeeded":"yes"})",     // not a boolean
        R"({"header":{"revision":7},"responses":{}})",        // not a list
        R"({"header":{"revision":7},"responses":[{"response_range":{"kvs":[{"key":"%%"}]}}]})",
        R"({"header":{"revision":7},"responses":[{"response_range":{"kvs":[7]}}]})",
        R"({"header":{"revision":7},"responses":[{"response_range":{"kvs":[{"lease":[]}]}}]})",
    };
    for (const char* body : bodies) {
        pool::TxnAnswer answer;
        EXPECT_FALSE(pool::ReadTxnAnswer(body, answer)) << body;
    }
}

TEST(EtcdWire, ReadsLeases) {
    int64_t id = 0;
    int64_t ttl = 0;
    std::string error;
    ASSERT_TRUE(pool::ReadLeaseGrant(R"({"header":{},"ID":"4037374215876660742","TTL":"5"})", id,
                                     ttl, error));
    EXPECT_EQ(id, 4037374215876660742);
    EXPECT_EQ(ttl, 5);
    // Refused: the ID is "0", and the answer has no header either.
    EXPECT_FALSE(pool::ReadLeaseGrant(R"({"ID":"0","TTL":"5"})", id, ttl, error));
    // Alive, and gone: etcd leaves a TTL of 0 out.
    ASSERT_TRUE(pool::ReadKeepAlive(R"({"result":{"ID":"1","TTL":"5"}})"
                                    "\n",
                                    ttl));
    EXPECT_EQ(ttl, 5);
    ASSERT_TRUE(pool::ReadKeepAlive(R"({"result":{"ID":"1"}})", ttl));
    EXPECT_EQ(ttl, 0);
    EXPECT_FALSE(pool::ReadKeepAlive(R"({"error":{"code":14}})", ttl));
}

TEST(EtcdWire, WritesTransactionsAsTheGatewayReadsThem) {
    pool::Txn txn;
    // Each compare lists key, range end, test and number. The expected body shows kModLess on the
    // range h/ to h0 written as target MOD, result LESS, and kAbsent as VERSION EQUAL 0, because a
    // missing key has version 0 in etcd. The otherwise list becomes "failure", and every object's
    // fields come out in sorted order.
    txn.compares.push_back({"h/", "h0", pool::Txn::Compare::Test::kModLess, 8});
    txn.compares.push_back({"k", "", pool::Txn::Compare::Test::kAbsent, 0});
    txn.ops.push_back(pool::Txn::Put("h/1", "2", 77));
    txn.ops.push_back(pool::Txn::Delete("x"));
    txn.otherwise.push_back(pool::Txn::RangeAt("r", "", 41));
    EXPECT_EQ(
        pool::TxnBody(txn),
        R"({"compare":[{"key":"aC8=","mod_revision":"8","range_end":"aDA=","result":"LESS",)"
        R"("target":"MOD"},{"key":"aw==","result":"EQUAL","target":"VERSION","version":"0"}],)"
        R"("failure":[{"request_range":{"key":"cg==","revision":"41"}}],)"
        R"("success":[{"request_put":{"key":"aC8x","lease":"77","value":"Mg=="}},)"
        R"({"request_delete_range":{"key":"eA=="}}]})");
}

// Only etcd's decisions are answers: what it did, or its refusal of what it did not do. A
// member that could not decide, or an answer that is not etcd's, tells nothing of a write.
TEST(EtcdWire, TellsEtcdsDecisionsFromEverythingElse) {
    // Only etcd's own decisions are true: a header or result on success, or an error with a
    // numeric code that refuses the request. A code sent as the string "5" marks an answer as not
    // etcd's.
    const struct {
        int status;
        const char* body;
        bool decision;
    } cases[] = {
        {200, R"({"header":{"revision":"7"},"succeeded":true})", true},
        {200, R"({"header":{"revision":"7"},"ID":"5","TTL":"5"})", true},
        {200,
         R"({"result":{"header":{"revision":"7"},"ID":"5","TTL":"5"}})"
         "\n",
         true},
        {404, R"({"error":"etcdserver: requested lease not found","code":5,"message":"x"})", true},
        {400, R"({"error":"etcdserver: too many operations in txn request","code":3})", true},
        {200, R"({"error":{"grpc_code":5,"http_code":404,"message":"lease not found"}})", true},
        // The member could not decide: a write may still be done.
        {503, R"({"error":"etcdserver: no leader","code":14,"message":"no leader"})", false},
        {504, R"({"error":"etcdserver: request timed out","code":4})", false},
        {408, R"({"error":"context canceled","code":1})", false},
        {409, R"({"error":"aborted","code":10})", false},
        {500, R"({"error":"internal","code":13})", false},
        {404, R"({"error":"not a code","code":"5"})", false},
        // Not etcd at all.
        {404, "<html><body>Not Found</body></html>", false},
        {404, "404 page not found", false},
        {200, "[]", false},
        {200, R"({"header":{"revision":"12","raft_te)", false},
        {200, R"({"status":"ok"})", false},
        {200, R"({"header":"7"})", false},
        {302, R"({"header":{"revision":"7"}})", false},
        {200, "", false},
    };
    for (const auto& c : cases) {
        // The status and body are streamed into the message, so a failing case names itself.
        EXPECT_EQ(pool::IsEtcdDecision(c.status, c.body), c.decision) << c.status << " " << c.body;
    }
}

}  // namespace
