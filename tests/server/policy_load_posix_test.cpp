// The seat policy changed several times while two clients, from loopback addresses of their
// own, take and give back seats without a pause: every request is answered, and the log,
// read in the server's order, shows each take decided by one whole policy, switching only
// where the server took a new version.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/lic_para.h"
#include "config/machine_env.h"
#include "server/policy_gate.h"
#include "tests/server/server_fixture.h"

namespace {

// One request from `source`; the decoded reply, "" when none came.
std::string AskFrom(const char* source, int port, const std::string& encoded) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    std::string reply;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        send(fd, encoded.data(), encoded.size(), 0) == static_cast<ssize_t>(encoded.size())) {
        reply = qavtest::ReadUntilClosed(static_cast<platform::Socket>(fd), qavtest::kPatienceMs);
    }
    if (fd >= 0) {
        close(fd);
    }
    return qav::DecodeText(reply);
}

// Replaces the policy file whole, as an editor that saves by rename does, and applies it.
void WritePolicy(const std::string& path, const char* denied) {
    const std::string next = path + ".next";
    const std::string text =
        std::string("GROUP denied ") + denied + "\nDENY MODEL=CAM GROUPS=denied\n";
    qavtest::WriteFileBytes(next, text);
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    ASSERT_EQ(SetMachineEnvVar(kPolicyAppliedVar, qav::policy::VersionStamp(text)), 0);
}

TEST(PolicyUnderLoad, EachRequestIsDecidedByOneWholePolicy) {
    const std::string log = qavtest::TestFile(".log");
    std::remove(log.c_str());
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log), 0);
    const std::string policy = qavtest::TestFile(".policy");
    WritePolicy(policy, "127.0.0.1");  // version A: .1 is denied, .2 may take
    std::atomic<int> taken_versions{0};
    PolicyGate gate([&taken_versions](const std::string& text) {
        taken_versions += text.find(" changed: ") != std::string::npos ? 1 : 0;
    });
    std::string why;
    ASSERT_TRUE(gate.Load(policy, why)) << why;
    {
        // The file is looked at only when the test looks, as the policy's thread would.
        qavtest::RunningServer server("INCREMENT MODEL=CAM CK=1000\n", 5000,
                                      [&](ServeOptions& options) { options.policy = &gate; });
        ASSERT_NE(server.port(), 0);
        std::atomic<bool> done{false};
        std::atomic<int> unanswered{0};
        std::atomic<int> asked{0};
        std::vector<std::thread> clients;
        for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
            clients.emplace_back([&, source] {
                for (int i = 0; !done && i < 1000000; ++i) {
                    const char command = i % 2 == 0 ? '+' : '-';
                    ++asked;
                    unanswered +=
                        AskFrom(source, server.port(), qavtest::Encoded(command, "CAM")).empty()
                            ? 1
                            : 0;
                }
            });
        }
        // Each version decides a few hundred requests before the next is written; a version
        // is taken at the first request after the look that made it ready.
        const auto serve_a_while = [&asked] {
            const int until = asked + 400;
            for (const int64_t end = platform::NowMs() + qavtest::kPatienceMs;
                 asked < until && platform::NowMs() < end;) {
                platform::SleepMs(1);
            }
        };
        serve_a_while();
        for (int change = 1; change <= 4; ++change) {
            WritePolicy(policy, change % 2 == 1 ? "127.0.0.2" : "127.0.0.1");
            gate.LookOnce();
            serve_a_while();
        }
        done = true;
        for (std::thread& client : clients) {
            client.join();
        }
        EXPECT_EQ(unanswered, 0);
        EXPECT_GT(asked, 2000);
    }
    DeleteMachineEnvVar("QAV_LIN_LOGFILE");
    DeleteMachineEnvVar(kPolicyAppliedVar);

    // Which version each take was decided by: A denies .1 and lets .2 take; B the opposite.
    std::string versions;
    const std::string text = qavtest::ReadFileBytes(log);
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find("   Apply   ") == std::string::npos) {
            continue;
        }
        const bool first = line.find("127.0.0.1   Apply") != std::string::npos;
        const bool granted = line.find("Successed") != std::string::npos;
        const char version = (first != granted) ? 'A' : 'B';
        if (versions.empty() || versions.back() != version) {
            versions += version;
        }
    }
    EXPECT_EQ(taken_versions, 4);
    EXPECT_EQ(versions, "ABABA") << text.substr(0, 400);  // switches only where taken
}

}  // namespace
