/*
 * Tests the seat policy parser and the take decision: groups of IPv4 networks, ALLOW, DENY, LIMIT
 * and RESERVE rules per model, the text each rule prints back as, and the first bad line with its
 * reason. ByEveryLine decides by walking rules in order and is checked against DecideTake, which
 * works from rules filed per model (every_model and by_model), over random policies and holdings.
 */
#include "config/seat_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using qav::policy::Decision;
using qav::policy::Holdings;
using qav::policy::ParseError;
using qav::policy::Policy;

// A text the parser refuses is reported as a failure and gives 0, so the test goes on with that
// address instead of stopping.
uint32_t Ip(const char* text) {
    uint32_t ip = 0;
    EXPECT_TRUE(qav::policy::ParseAddress(text, ip)) << text;
    return ip;
}

// A parse failure is reported with the line and reason the parser gave, and the policy is returned
// as it stands.
Policy Parse(const std::string& text) {
    Policy policy;
    ParseError error;
    EXPECT_TRUE(qav::policy::ParsePolicy(text, policy, error))
        << "line " << error.line << ": " << error.what;
    return policy;
}

TEST(SeatPolicyFile, ReadsGroupsAndRulesInTheFilesOrder) {
    const Policy policy = Parse(
        "# the design floor and the guests\n"
        "GROUP design 192.168.10.0/24 192.168.11.7\n"
        "group guests 10.99.0.0/16   # lower case keywords too\r\n"
        "GROUP design 172.16.1.9/8\n"
        "\n"
        "ALLOW MODEL=CAE GROUPS=design\n"
        "DENY MODEL=* GROUPS=guests,design\n"
        "LIMIT MODEL=VIEWER PER_CLIENT=1\n"
        "LIMIT MODEL=CAM GROUP=design MAX=3\n"
        "RESERVE model=CAM group=guests seats=2\n");
    ASSERT_EQ(policy.groups.size(), 2u);
    ASSERT_EQ(policy.groups[0].networks.size(), 3u);
    EXPECT_EQ(qav::policy::NetworkText(policy.groups[0].networks[2]), "172.0.0.0/8");
    ASSERT_EQ(policy.rules.size(), 5u);
    EXPECT_EQ(policy.rules[0].line, 6);
    const char* const understood[] = {
        "ALLOW MODEL=CAE GROUPS=design", "DENY MODEL=* GROUPS=guests,design",
        "LIMIT MODEL=VIEWER PER_CLIENT=1", "LIMIT MODEL=CAM GROUP=design MAX=3",
        "RESERVE MODEL=CAM GROUP=guests SEATS=2"};
    for (size_t i = 0; i < policy.rules.size(); ++i) {
        EXPECT_EQ(qav::policy::RuleText(policy, policy.rules[i]), understood[i]);
    }
    EXPECT_TRUE(policy.InGroup(0, Ip("192.168.10.200")));
    EXPECT_TRUE(policy.InGroup(0, Ip("192.168.11.7")));
    EXPECT_FALSE(policy.InGroup(0, Ip("192.168.11.8")));
    // The DENY with MODEL=* is the one rule filed for every model; the two CAM rules are filed
    // under CAM.
    EXPECT_EQ(policy.every_model.size(), 1u);
    EXPECT_EQ(policy.by_model.at("CAM").size(), 2u);
}

TEST(SeatPolicyFile, TheFirstWrongLineIsNamed) {
    // Each case holds the line the parser must name and a part of its message. A group must be
    // defined on an earlier line, and an octet past 255, a prefix past 32 or MODEL=* in a RESERVE
    // is refused.
    const struct {
        const char* text;
        int line;
        const char* what;
    } cases[] = {
        {"GROUP a 10.0.0.1\nALOW MODEL=CAM GROUPS=a\n", 2, "unknown keyword \"ALOW\""},
        {"ALLOW MODEL=CAM GROUPS=a\n", 1, "no group \"a\" is defined above this line"},
        {"GROUP a 10.0.0.256\n", 1, "\"10.0.0.256\" is not an IPv4 address or network"},
        {"GROUP a 10.0.0.0/33\n", 1, "is not an IPv4 address or network"},
        {"GROUP a\n", 1, "GROUP wants a name and at least one address"},
        {"GROUP a/b 10.0.0.1\n", 1, "is not a group name"},
        {"GROUP a 10.0.0.1\nLIMIT MODEL=CAM PER_CLIENT=-1\n", 2, "PER_CLIENT= wants a whole"},
        {"GROUP a 10.0.0.1\nLIMIT MODEL=CAM GROUP=a\n", 2, "MAX= is missing"},
        {"GROUP a 10.0.0.1\nRESERVE MODEL=* GROUP=a SEATS=1\n", 2, "MODEL=* is for ALLOW"},
        {"GROUP a 10.0.0.1\nDENY MODEL=CAM GROUPS=a SEATS=1\n", 2, "SEATS= does not belong"},
        {"GROUP a 10.0.0.1\nDENY MODEL=CAM MODEL=CAE GROUPS=a\n", 2, "MODEL is given twice"},
        {"GROUP a 10.0.0.1\nDENY MODEL=CAM GROUPS=a, \n", 2, "no group \"\""},
        {"GROUP a 10.0.0.1\nDENY CAM\n", 2, "\"CAM\" is not KEY=VALUE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Policy policy;
        ParseError error;
        EXPECT_FALSE(qav::policy::ParsePolicy(c.text, policy, error));
        EXPECT_EQ(error.line, c.line);
        EXPECT_NE(error.what.find(c.what), std::string::npos) << error.what;
    }
    Policy policy;
    ParseError error;
    EXPECT_FALSE(qav::policy::ParsePolicy(std::string("GROUP a 10.0.0.1\nDENY\0 MODEL=CAM\n", 33),
                                          policy, error));
    EXPECT_EQ(error.line, 2);
}

// The order in which rules apply, as docs/policy.md gives it, one row a combination.
TEST(SeatPolicyOrder, FollowsTheDocumentedTable) {
    // night lies inside design, and staff covers design's network as well, so one address can be
    // in several groups. The lines run from 1 to 11, and each row names the line that must refuse.
    const Policy policy = Parse(
        "GROUP design 10.1.0.0/16\n"
        "GROUP guests 10.9.0.0/16\n"
        "GROUP night 10.1.5.0/24\n"  // inside design
        "GROUP staff 10.1.0.0/16 10.2.0.0/16\n"
        "ALLOW MODEL=* GROUPS=staff,guests\n"
        "DENY MODEL=* GROUPS=guests\n"
        "ALLOW MODEL=CAE GROUPS=design\n"
        "ALLOW MODEL=CAE GROUPS=guests\n"
        "LIMIT MODEL=VIEWER PER_CLIENT=1\n"
        "LIMIT MODEL=CAM GROUP=design MAX=3\n"
        "RESERVE MODEL=CAM GROUP=night SEATS=2\n");
    const struct {
        const char* case_name;
        const char* address;
        const char* model;
        int64_t held;
        int64_t design_held;
        int64_t night_held;
        int64_t free_seats;
        bool allowed;
        int rule_line;  // 0 when none refused
    } table[] = {
        {"deny wins over allow", "10.9.0.1", "CAE", 0, 0, 0, 5, false, 6},
        {"not in the every-model allow", "10.3.0.1", "VIEWER", 0, 0, 0, 5, false, 5},
        {"in both allows", "10.1.0.1", "CAE", 0, 0, 0, 5, true, 0},
        {"every-model allow, not the model's", "10.2.0.1", "CAE", 0, 0, 0, 5, false, 7},
        {"no rule for the model", "10.2.0.1", "OTHER", 0, 0, 0, 5, true, 0},
        {"under the per-client cap", "10.2.0.1", "VIEWER", 0, 0, 0, 5, true, 0},
        {"at the per-client cap", "10.2.0.1", "VIEWER", 1, 0, 0, 5, false, 9},
        {"group under its cap", "10.1.0.1", "CAM", 0, 2, 0, 5, true, 0},
        {"group at its cap", "10.1.0.1", "CAM", 0, 3, 0, 5, false, 10},
        {"cap before reservation", "10.1.5.1", "CAM", 0, 3, 0, 1, false, 10},
        {"outsider, reserved seats only", "10.2.0.1", "CAM", 0, 0, 0, 2, false, 11},
        {"outsider, one seat beyond", "10.2.0.1", "CAM", 0, 0, 0, 3, true, 0},
        {"outsider, reservation used", "10.2.0.1", "CAM", 0, 0, 2, 1, true, 0},
        {"member uses its reservation", "10.1.5.1", "CAM", 0, 0, 0, 1, true, 0},
        {"no seat free: the store says", "10.2.0.1", "CAM", 0, 0, 0, 0, true, 0},
    };
    const int design = policy.GroupIndex("design");
    const int night = policy.GroupIndex("night");
    for (const auto& row : table) {
        SCOPED_TRACE(row.case_name);
        // Only design and night get held counts; every other group is missing from the map, which
        // ByEveryLine reads as holding 0.
        const std::unordered_map<int, int64_t> group_held = {{design, row.design_held},
                                                             {night, row.night_held}};
        Holdings holdings;
        holdings.held = row.held;
        holdings.group_held = &group_held;
        holdings.free_seats = row.free_seats;
        const Decision decision =
            qav::policy::DecideTake(policy, Ip(row.address), row.model, holdings);
        EXPECT_EQ(decision.allowed, row.allowed) << decision.reason;
        // A rule index below 0 means no rule refused; otherwise its line is compared, so each row
        // checks which line refused as well as whether one did.
        EXPECT_EQ(decision.rule < 0 ? 0 : policy.rules[decision.rule].line, row.rule_line);
    }
}

TEST(SeatPolicyFile, AddressesAndNetworks) {
    qav::policy::Network network;
    EXPECT_TRUE(qav::policy::ParseNetwork("0.0.0.0/0", network));
    EXPECT_TRUE(network.Holds(Ip("203.0.113.9")));
    EXPECT_TRUE(qav::policy::ParseNetwork("10.1.2.3/16", network));
    EXPECT_EQ(qav::policy::NetworkText(network), "10.1.0.0/16");
    uint32_t ip = 0;
    // Refused: too few or too many octets, text after the digits, a negative octet, a leading
    // blank, an empty, non-numeric or too large prefix, and an IPv6 address.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4x", "1.2.3.-4", " 1.2.3.4",
                            "1.2.3.4/", "1.2.3.4/a", "1.2.3.4/100", "::1"}) {
        EXPECT_FALSE(qav::policy::ParseNetwork(bad, network)) << bad;
    }
    // ParseAddress takes one address only; a prefix makes it fail.
    EXPECT_FALSE(qav::policy::ParseAddress("1.2.3.4/8", ip));
}

}  // namespace

namespace {

// The server keeps the model file's names in upper case, so a rule may write a model as the
// model file does: "cae" is CAE. A rule naming a model the model file lacks is told.
TEST(SeatPolicyFile, ModelNamesAreReadAsTheModelFileReadsThem) {
    const Policy policy = Parse(
        "GROUP design 10.0.1.0/24\n"
        "ALLOW MODEL=cae GROUPS=design\n"
        "DENY MODEL=Viewer GROUPS=design\n"
        "LIMIT MODEL=plotter PER_CLIENT=1\n");
    EXPECT_EQ(qav::policy::RuleText(policy, policy.rules[0]), "ALLOW MODEL=CAE GROUPS=design");
    Holdings holdings;
    holdings.free_seats = 5;
    EXPECT_EQ(qav::policy::DecideTake(policy, Ip("10.0.2.1"), "CAE", holdings).rule, 0);
    EXPECT_EQ(qav::policy::DecideTake(policy, Ip("10.0.1.1"), "VIEWER", holdings).rule, 1);
    // The callback is asked about each rule's model, and the rules it rejects are named by line
    // and upper-cased model.
    const auto known = [](const std::string& model) { return model == "CAE" || model == "VIEWER"; };
    EXPECT_EQ(qav::policy::RulesOfUnknownModels(policy, known), "line 4 (PLOTTER)");
}

}  // namespace

namespace {

// A byte-order mark that an editor put in front of a UTF-8 file is not a line of its own.
TEST(SeatPolicyFile, AByteOrderMarkIsNoRule) {
    const Policy policy = Parse("\xEF\xBB\xBFGROUP a 10.0.0.0/8\nDENY MODEL=CAM GROUPS=a\n");
    ASSERT_EQ(policy.groups.size(), 1u);
    EXPECT_EQ(policy.groups[0].name, "a");
    Policy elsewhere;
    ParseError error;
    EXPECT_FALSE(qav::policy::ParsePolicy("GROUP a 10.0.0.0/8\n\xEF\xBB\xBFGROUP b 10.0.0.1\n",
                                          elsewhere, error));
    EXPECT_EQ(error.line, 2);  // only at the very start
}

}  // namespace

namespace {

// A model's name may hold blanks (the model file reader keeps them inside a name): a rule
// writes such a name in double quotes, which also keep a "#" from starting a comment.
TEST(SeatPolicyFile, AQuotedModelNameKeepsItsBlanks) {
    // Inside quotes a blank and a # belong to the name, which is still upper-cased, and RuleText
    // quotes a name holding a blank when it prints it back.
    const Policy policy = Parse(
        "GROUP a 10.0.0.0/8\n"
        "DENY MODEL=\"my cad\" GROUPS=a   # a comment\n"
        "DENY MODEL=\"NO#1\" GROUPS=a\n");
    ASSERT_EQ(policy.rules.size(), 2u);
    EXPECT_EQ(policy.rules[0].model, "MY CAD");
    EXPECT_EQ(policy.rules[1].model, "NO#1");
    EXPECT_EQ(qav::policy::RuleText(policy, policy.rules[0]), "DENY MODEL=\"MY CAD\" GROUPS=a");
    Policy broken;
    ParseError error;
    // An opening quote with no closing one on its line fails that line with its own message.
    EXPECT_FALSE(qav::policy::ParsePolicy("GROUP a 10.0.0.0/8\nDENY MODEL=\"MY CAD GROUPS=a\n",
                                          broken, error));
    EXPECT_EQ(error.line, 2);
    EXPECT_EQ(error.what, "a quote is not closed");
}

}  // namespace

namespace {

// Seats kept for a group that the same policy denies the model are kept for nobody.
TEST(SeatPolicyFile, AReservationForADeniedGroupIsForNobody) {
    const Policy policy = Parse(
        "GROUP night 10.0.1.128/25\n"
        "GROUP guests 10.0.9.0/24\n"
        "DENY MODEL=* GROUPS=guests\n"
        "DENY MODEL=CAE GROUPS=night\n"
        "RESERVE MODEL=CAM GROUP=night SEATS=1\n"
        "RESERVE MODEL=CAE GROUP=night SEATS=1\n"
        "RESERVE MODEL=VIEWER GROUP=guests SEATS=2\n");
    const std::vector<std::string> expected = {
        "line 6: the seats kept for night are for nobody: line 4 denies night the model CAE",
        "line 7: the seats kept for guests are for nobody: line 3 denies guests the model VIEWER"};
    EXPECT_EQ(qav::policy::ReservationsForNobody(policy), expected);
}

}  // namespace

namespace {

using qav::policy::Kind;
using qav::policy::Rule;

// A name given twice in a rule is one group, a network given twice in a group one network:
// the file is understood, and printed back, as if each were given once.
TEST(SeatPolicyFile, NamesAndNetworksGivenTwiceAreFolded) {
    // The GROUPS= list holds a 1001 times and b 1000 times, and must fold to a and b, in the order
    // first seen.
    std::string names = "a";
    for (int i = 0; i < 1000; ++i) {
        names += ",a,b";
    }
    const Policy policy = Parse(
        "GROUP a 10.0.0.1 10.0.0.1 10.0.0.0/8 10.0.0.0/8\n"
        "GROUP b 10.1.0.0/16\n"
        "GROUP a 10.0.0.1\n"
        "ALLOW MODEL=CAM GROUPS=" +
        names + "\n");
    ASSERT_EQ(policy.groups[0].networks.size(), 2u);
    ASSERT_EQ(policy.rules[0].groups.size(), 2u);
    EXPECT_EQ(qav::policy::RuleText(policy, policy.rules[0]), "ALLOW MODEL=CAM GROUPS=a,b");
    EXPECT_EQ(policy.GroupsOf(Ip("10.0.0.1")), std::vector<int>{0});
    EXPECT_EQ(policy.GroupsOf(Ip("10.1.2.3")), (std::vector<int>{0, 1}));
}

// The decision as the order of rules gives it, one line after another in the file's order:
// what the folded rules must always agree with.
Decision ByEveryLine(const Policy& policy, uint32_t ip, const std::string& model,
                     const Holdings& holdings) {
    const auto in_any = [&](const Rule& rule) {
        for (int group : rule.groups) {
            if (policy.InGroup(group, ip)) {
                return true;
            }
        }
        return false;
    };
    // A group missing from the map, or no map at all, holds no seats.
    const auto group_held = [&](int group) {
        if (holdings.group_held == nullptr || holdings.group_held->count(group) == 0) {
            return int64_t{0};
        }
        return holdings.group_held->at(group);
    };
    const auto own = policy.by_model.find(model);
    const std::vector<int> none;
    const std::vector<int>& rules = own == policy.by_model.end() ? none : own->second;
    // The index of the first rule in the list for which `refuses` is true, taken in the list's
    // order, or -1.
    const auto first = [&](const std::vector<int>& lines,
                           const std::function<bool(const Rule&)>& refuses) {
        for (int index : lines) {
            if (refuses(policy.rules[static_cast<size_t>(index)])) {
                return index;
            }
        }
        return -1;
    };
    const auto denies = [&](const Rule& r) { return r.kind == Kind::kDeny && in_any(r); };
    // Deny comes first: an every-model DENY covering the address wins over one for the model, and
    // either one ends the decision.
    int deny = first(policy.every_model, denies);
    deny = deny >= 0 ? deny : first(rules, denies);
    if (deny >= 0) {
        return {false, deny, ""};
    }
    // Each list in turn: when it holds any ALLOW, some ALLOW of that list must cover the address,
    // or the list's first ALLOW refuses. A list without ALLOW lets everyone pass, as the OTHER row
    // shows.
    for (const std::vector<int>* lines : {&policy.every_model, &rules}) {
        const auto allow = [](const Rule& r) { return r.kind == Kind::kAllow; };
        const auto admits = [&](const Rule& r) { return allow(r) && in_any(r); };
        if (first(*lines, allow) >= 0 && first(*lines, admits) < 0) {
            return {false, first(*lines, allow), ""};
        }
    }
    // A group cap counts only when the address is in the capped group and that group already holds
    // MAX or more; a client cap counts when the client holds PER_CLIENT or more.
    const int cap = first(rules, [&](const Rule& r) {
        return (r.kind == Kind::kClientLimit && holdings.held >= r.count) ||
               (r.kind == Kind::kGroupLimit && policy.InGroup(r.groups[0], ip) &&
                group_held(r.groups[0]) >= r.count);
    });
    // A client cap comes before any group cap, whatever their lines.
    const int client_cap = first(rules, [&](const Rule& r) {
        return r.kind == Kind::kClientLimit && holdings.held >= r.count;
    });
    if (client_cap >= 0 || cap >= 0) {
        return {false, client_cap >= 0 ? client_cap : cap, ""};
    }
    // Seats still kept for groups the address is outside of: each such RESERVE adds SEATS minus
    // what its group holds, never below 0, and the first of them is the one named when it refuses.
    int64_t kept = 0;
    int keeper = -1;
    for (int index : rules) {
        const Rule& r = policy.rules[static_cast<size_t>(index)];
        if (r.kind == Kind::kReserve && !policy.InGroup(r.groups[0], ip)) {
            kept += std::max<int64_t>(0, r.count - group_held(r.groups[0]));
            keeper = keeper < 0 ? index : keeper;
        }
    }
    // Refused when some seat is free but no more than are kept: SEATS=2 with nothing held and 2
    // free refuses (2 <= 2), 3 free allows, and 0 free is left to the store.
    if (keeper >= 0 && holdings.free_seats > 0 && holdings.free_seats <= kept) {
        return {false, keeper, ""};
    }
    return {};
}

// Random policies, their rules and names repeated at random, and random takes: the folded
// rules decide as the lines do, refused by the same line.
TEST(SeatPolicyOrder, FoldedRulesDecideAsEveryLineDoes) {
    // A fixed seed and a linear congruential step build the same 300 policies on every run; the
    // low 8 bits are dropped before the modulo.
    uint32_t random = 46;
    const auto next = [&random](uint32_t below) {
        random = random * 1103515245u + 12345u;
        return (random >> 8) % below;
    };
    const char* models[] = {"CAM", "CAE", "*"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int groups = 1 + static_cast<int>(next(5));
        for (int g = 0; g < groups; ++g) {
            for (int n = 0; n <= static_cast<int>(next(3)); ++n) {
                // Networks are 10.{0,1}.{0,1}.0 with a prefix of 8, 16 or 24, so groups overlap
                // often and the random addresses below fall into several.
                text += "GROUP g" + std::to_string(g) + " 10." + std::to_string(next(2)) + "." +
                        std::to_string(next(2)) + ".0/" + std::to_string(8 + 8 * next(3)) + "\n";
            }
        }
        const auto group = [&] {
            return "g" + std::to_string(next(static_cast<uint32_t>(groups)));
        };
        for (int r = 0, rules = static_cast<int>(next(12)); r < rules; ++r) {
            const std::string model = models[next(3)];
            // LIMIT and RESERVE rules name CAM when * was drawn, as MODEL=* is refused for
            // RESERVE.
            const std::string own = model == "*" ? "CAM" : model;
            switch (next(5)) {
                case 0:
                case 1: {
                    std::string names = group();
                    for (int n = static_cast<int>(next(4)); n > 0; --n) {
                        names += "," + group();
                    }
                    // Group names are drawn with repeats allowed, so the folding of names given
                    // twice is exercised.
                    text += (next(2) == 0 ? "ALLOW" : "DENY") + std::string(" MODEL=") + model +
                            " GROUPS=" + names + "\n";
                    break;
                }
                case 2:
                    text += "LIMIT MODEL=" + own + " PER_CLIENT=" + std::to_string(next(4)) + "\n";
                    break;
                case 3:
                    text += "LIMIT MODEL=" + own + " GROUP=" + group() +
                            " MAX=" + std::to_string(next(4)) + "\n";
                    break;
                default:
                    text += "RESERVE MODEL=" + own + " GROUP=" + group() +
                            " SEATS=" + std::to_string(next(4)) + "\n";
            }
        }
        const Policy policy = Parse(text);
        for (int take = 0; take < 40; ++take) {
            const uint32_t ip = (10u << 24) | (next(2) << 16) | (next(2) << 8) | next(3);
            std::unordered_map<int, int64_t> group_held;
            for (int g = 0; g < groups; ++g) {
                // Random counts held per group and per client, and free seats from 0 to 5, land on
                // both sides of each cap and reservation.
                group_held[g] = next(4);
            }
            Holdings holdings;
            holdings.held = next(4);
            holdings.group_held = &group_held;
            holdings.free_seats = next(6);
            // Takes are of CAM or CAE only; * is not drawn as the model of a take.
            const std::string model = models[next(2)];
            const Decision folded = qav::policy::DecideTake(policy, ip, model, holdings);
            const Decision lines = ByEveryLine(policy, ip, model, holdings);
            // The verdict and the refusing rule must both match; on a mismatch the policy text,
            // model and address are printed.
            ASSERT_EQ(folded.allowed, lines.allowed) << text << "take of " << model << " by " << ip;
            ASSERT_EQ(folded.rule, lines.rule) << text << "take of " << model << " by " << ip;
        }
    }
}

}  // namespace
