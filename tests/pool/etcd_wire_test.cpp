#include "pool/etcd_wire.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_FALSE(pool::FromBase64("Zm9v!", bytes));
    EXPECT_FALSE(pool::FromBase64("Z", bytes));
}

TEST(EtcdWire, PrefixEndCoversEveryKeyOfThePrefix) {
    EXPECT_EQ(pool::PrefixEnd("a/b/"), "a/b0");
    EXPECT_EQ(pool::PrefixEnd(std::string("a\xff", 2)), "b");
    EXPECT_EQ(pool::PrefixEnd(std::string("\xff\xff", 2)), std::string(1, '\0'));
}

TEST(EtcdWire, ReadsATransactionsRangesAndItsRefusal) {
    pool::TxnAnswer answer;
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
    txn.compares.push_back({"h/", "h0", pool::Txn::Compare::Test::kModLess, 8});
    txn.ops.push_back(pool::Txn::Put("h/1", "2", 77));
    txn.ops.push_back(pool::Txn::Delete("x"));
    EXPECT_EQ(
        pool::TxnBody(txn),
        R"({"compare":[{"key":"aC8=","mod_revision":"8","range_end":"aDA=","result":"LESS",)"
        R"("target":"MOD"}],"success":[{"request_put":{"key":"aC8x","lease":"77","value":"Mg=="}},)"
        R"({"request_delete_range":{"key":"eA=="}}]})");
}

}  // namespace
