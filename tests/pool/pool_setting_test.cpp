/*
 * Checks the pool setting parser on a text of the form name@endpoints. A good text gives 0, the
 * name and each endpoint's host and port; a bad one gives -1 and a reason. Each refused case is
 * matched on part of that reason, so rewording the parser's messages breaks these tests unless
 * those parts stay.
 */
#include "pool/pool_setting.h"

#include <gtest/gtest.h>

namespace {

TEST(PoolSetting, ReadsNameAndEndpoints) {
    pool::PoolSetting setting;
    std::string why;
    // The text shows that spaces around the name are dropped, a trailing slash is accepted, and
    // brackets are taken off an IPv6 host.
    ASSERT_EQ(pool::ParsePoolSetting(
                  " office @ http://10.0.0.5:2379, http://etcd-b.example:2379/,http://[::1]:23790",
                  setting, why),
              0)
        << why;
    EXPECT_EQ(setting.name, "office");
    ASSERT_EQ(setting.endpoints.size(), 3u);
    EXPECT_EQ(setting.endpoints[0].host, "10.0.0.5");
    EXPECT_EQ(setting.endpoints[0].port, 2379);
    EXPECT_EQ(setting.endpoints[1].host, "etcd-b.example");
    EXPECT_EQ(setting.endpoints[2].host, "::1");
    EXPECT_EQ(setting.endpoints[2].port, 23790);
}

TEST(PoolSetting, RefusesWhatCannotNameAPoolOrAMember) {
    std::string many = "p@";
    // Builds 17 endpoints, one more than the 16 the refusal names, with a comma before each one
    // but the first.
    for (int i = 0; i < 17; ++i) {
        many += (i ? "," : "") + std::string("http://h:1");
    }
    const struct {
        std::string text;
        const char* why;  // a part of what it says
    } cases[] = {
        {"http://10.0.0.5:2379", "no pool name"},
        {"@http://10.0.0.5:2379", "1 to 64"},
        {std::string(65, 'p') + "@http://h:1", "1 to 64"},
        {"of/fice@http://h:1", "may hold only"},
        {"office@", "does not begin with http://"},
        {"office@https://h:1", "does not begin with http://"},
        {"office@http://h:1,", "does not begin with http://"},
        {"office@http://h", "no host and port"},
        {"office@http://:2379", "no host and port"},
        {"office@http://h:0", "not a port"},
        {"office@http://h:65536", "not a port"},
        {"office@http://h:99999999999", "not a port"},
        {"office@http://h:23a", "not a port"},
        {"office@http://h/x:1", "not a host name"},
        {"office@http://[::1:1", "not an address in brackets"},
        {many, "more than 16"},
    };
    for (const auto& c : cases) {
        pool::PoolSetting setting;
        std::string why;
        EXPECT_EQ(pool::ParsePoolSetting(c.text, setting, why), -1) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

}  // namespace
