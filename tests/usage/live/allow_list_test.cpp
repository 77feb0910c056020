/*
 * Checks that AllowList parses comma-separated IPv4 addresses and CIDR networks and matches
 * addresses against them, IPv4-mapped IPv6 forms included. It also checks the host:port forms
 * ParseListen accepts, and that every rejected entry's error names its option.
 */
#include "usage/live/allow_list.h"

#include <gtest/gtest.h>

namespace {

TEST(AllowListTest, NetworksAllowTheirAddressesOnly) {
    usage::AllowList list;
    std::string error;
    ASSERT_TRUE(list.Parse("10.1.0.0/16, 192.168.4.7,127.0.0.1/32,172.16.5.9/12", error));
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"10.1.0.0", true},
        {"10.1.255.255", true},
        {"10.2.0.1", false},
        {"192.168.4.7", true},
        {"192.168.4.8", false},
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"172.31.0.1", true},
        {"172.32.0.1", false},
        {"::ffff:10.1.2.3", true},
        {"::ffff:10.9.2.3", false},
        {"::1", false},
        {"", false},
        {"10.1.2", false},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(list.Allows(each.address), each.allowed) << each.address;
    }
    EXPECT_TRUE(usage::AllowList().Allows("203.0.113.9"));  // no list: everyone
    // A zero-bit prefix matches every IPv4 address.
    ASSERT_TRUE(list.Parse("0.0.0.0/0", error));
    EXPECT_TRUE(list.Allows("203.0.113.9"));
}

TEST(AllowListTest, BadEntriesAreNamed) {
    // Bad entries in turn: a prefix past 32, three octets, an empty prefix, an octet over 255,
    // letters, an empty entry after a comma, trailing junk, two slashes, and empty input.
    for (const char* bad : {"10.1.0.0/33", "10.1.0", "10.1.0.0/", "256.1.1.1", "a.b.c.d",
                            "10.0.0.1,", "10.0.0.01x", "1.2.3.4/8/8", ""}) {
        usage::AllowList list;
        std::string error;
        EXPECT_FALSE(list.Parse(bad, error)) << bad;
        EXPECT_NE(error.find("--allow"), std::string::npos) << bad;
        EXPECT_TRUE(list.empty());
    }
}

TEST(AllowListTest, ListenAddresses) {
    // A bare port binds to loopback, while ":port" binds every interface. Port 65536 is past
    // uint16_t, and host names and bracketed IPv6 are refused.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:9737", true, "127.0.0.1", 9737},
        {":9100", true, "0.0.0.0", 9100},
        {"9100", true, "127.0.0.1", 9100},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"localhost:80", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"[::1]:80", false, "", 0},
    };
    for (const auto& each : cases) {
        usage::ListenAddress listen;
        std::string error;
        EXPECT_EQ(usage::ParseListen(each.text, listen, error), each.ok) << each.text;
        if (each.ok) {
            EXPECT_EQ(listen.host, each.host);
            EXPECT_EQ(listen.port, each.port);
        } else {
            EXPECT_NE(error.find("--listen"), std::string::npos);
        }
    }
}

}  // namespace
