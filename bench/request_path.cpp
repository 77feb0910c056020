// The request path as a black box: the seat server in a process of its own, against a bare
// loop in another that only accepts, receives once, sends a fixed reply and closes (4 system
// calls a connection). Load goes to each in turn, alternating, so that both see the same
// machine; the ratio of their throughputs is printed per pair of turns and as a median. Where
// strace is installed, it counts the server's system calls over requests from one client.
//   request_path [turns=6] [seconds_each=3] [client_threads=2]
//   request_path --service PORT PID [turns] [seconds_each] [client_threads]
//   request_path --policy RULES [turns] [seconds_each] [client_threads]
//   request_path --policy-changes RULES [seconds]
//   request_path --versus PORT PID OTHER_PORT OTHER_PID [turns] [seconds_each] [client_threads]
// The second form measures a service that runs already (the real one, started by its service
// manager) instead of a server of the benchmark's own. The third sets a server with a seat
// policy of RULES rules (groups of networks, denials, caps and reservations, a handful of
// them on the model the clients ask for) against the same server without one. The fourth
// times every request of one client to a server with such a policy, first while the policy
// stays, then while a new version of it is saved and applied every 2.5 s (as `qavpolicy
// apply` does), in one run: the longest waits of the two, side by side, tell whether reading,
// parsing, swapping or freeing a large policy holds the requests up. It then times the same
// with a 4 MB policy of one rule naming one group 2,000,000 times, against no policy.
// The fifth sets two services that run already against each other (two builds of the
// server, say), in alternating turns as the server and the bare loop are.
// The benchmark keeps the machine variables in a stand-in root of its own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_client.h"
#include "bench/bench_server.h"
#include "common/codec.h"
#include "common/text.h"
#include "config/lic_para.h"
#include "config/machine_env.h"
#include "config/seat_policy.h"
#include "platform/net.h"
#include "server/policy_gate.h"

namespace {

struct Target {
    int port = 0;
    pid_t pid = 0;
};

// Runs `body` in a child process, which tells its port through a pipe and ends when the
// parent closes its stdin-like pipe.
Target InChild(const std::function<int(std::atomic<bool>&)>& body) {
    int ports[2];
    if (pipe(ports) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ports[0]);
        std::atomic<bool> stop{false};
        const int port = body(stop);
        (void)!write(ports[1], &port, sizeof port);
        pause();  // until the parent ends it
        _exit(0);
    }
    close(ports[1]);
    Target target;
    target.pid = child;
    if (read(ports[0], &target.port, sizeof target.port) != sizeof target.port) {
        target.port = 0;
    }
    close(ports[0]);
    return target;
}

Target StartServer() {
    return InChild([](std::atomic<bool>&) {
        static BenchServer server;  // lives until the process is ended
        return server.Start("INCREMENT MODEL=CAM CK=100000000\n") ? server.port() : 0;
    });
}

// A policy of about `rules` rules: a group a rule, most of them on other models, and every
// kind on CAM, none of which refuses the benchmark's loopback clients.
std::string PolicyText(int rules) {
    std::string text = "GROUP here 127.0.0.0/8\n";
    for (int i = 0; i < rules; ++i) {
        const std::string group = "g" + std::to_string(i);
        text += "GROUP " + group + " 10." + std::to_string(i / 250) + "." +
                std::to_string(i % 250) + ".0/24 192.168." + std::to_string(i % 250) + "." +
                std::to_string(i / 250) + "\n";
        switch (i % 5) {
            case 0:
                text += "DENY MODEL=* GROUPS=" + group + "\n";
                break;
            case 1:
                text += "LIMIT MODEL=M" + std::to_string(i) + " PER_CLIENT=1\n";
                break;
            case 2:
                text += "LIMIT MODEL=" + std::string(i < 20 ? "CAM" : "M" + std::to_string(i)) +
                        " GROUP=" + group + " MAX=3\n";
                break;
            case 3:
                text += "RESERVE MODEL=" + std::string(i < 20 ? "CAM" : "M" + std::to_string(i)) +
                        " GROUP=" + group + " SEATS=1\n";
                break;
            default:
                text += "ALLOW MODEL=" + std::string(i < 20 ? "CAM" : "M" + std::to_string(i)) +
                        " GROUPS=here," + group + "\n";
        }
    }
    return text;
}

// A policy of one rule naming one group `names` times: 2,000,000 makes a file of 4 MB.
std::string RepeatedNamesText(int names) {
    // A name of one letter: two bytes a name, so 2,000,000 of them stay within the 4 MiB a
    // policy file may have.
    std::string text = "GROUP g 127.0.0.0/8\nALLOW MODEL=CAM GROUPS=g";
    text.reserve(text.size() + 2 * static_cast<size_t>(names));
    for (int i = 1; i < names; ++i) {
        text += ",g";
    }
    return text + "\n";
}

// Writes `text` beside `path`, renames it over and applies it, as an administrator replaces a
// policy (`qavpolicy apply`).
bool SavePolicy(const std::string& path, const std::string& text) {
    const std::string next = path + ".next";
    const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return fd >= 0 && close(fd) == 0 && written && rename(next.c_str(), path.c_str()) == 0 &&
           SetMachineEnvVar(kPolicyAppliedVar, qav::policy::VersionStamp(text)) == 0;
}

// The machine variables of this run, where nothing else reads them.
void OwnStandinRoot() {
    static const std::string root = "/tmp/qavbench-root-" + std::to_string(getpid());
    mkdir(root.c_str(), 0700);
    setenv("QAVLIN_ROOT", root.c_str(), 1);
}

Target StartPolicyServerWith(const std::string& text, const std::string& path);

Target StartPolicyServer(int rules, const std::string& path) {
    return StartPolicyServerWith(PolicyText(rules), path);
}

Target StartPolicyServerWith(const std::string& text, const std::string& path) {
    OwnStandinRoot();
    return InChild([text, path](std::atomic<bool>&) {
        static PolicyGate gate([](const std::string&) {});
        std::string why;
        if (!SavePolicy(path, text) || !gate.Load(path, why)) {
            std::fprintf(stderr, "request_path: the policy cannot be used: %s\n", why.c_str());
            return 0;
        }
        gate.Watch();  // as the service does
        static BenchServer server;
        return server.Start("INCREMENT MODEL=CAM CK=100000000\n", nullptr, &gate) ? server.port()
                                                                                  : 0;
    });
}

Target StartBareLoop() {
    return InChild([](std::atomic<bool>&) {
        // The child's own until it ends.
        const platform::Socket listener = platform::TcpSocket().release();
        if (!platform::BindAny(listener, 0) || !platform::Listen(listener, 10)) {
            return 0;
        }
        const int port = platform::LocalPort(listener);
        std::thread([listener] {
            const std::string reply = qav::EncodeText("+CAM+");
            for (;;) {  // blocking accept, receive, send, close: 4 calls a connection
                std::string peer;
                bool would_block = false;
                platform::ScopedSocket socket = platform::Accept(listener, peer, would_block);
                if (socket) {
                    AnswerBare(std::move(socket), reply);
                }
            }
        }).detach();
        return port;
    });
}

// One request, alternately taking and giving back a seat.
bool SeatRequest(int port, char command) {
    return OneRequest(port, qav::EncodeText(command + std::string("PATHBENCH/CAM")));
}

// The time of each request of one client for `seconds`, in milliseconds, sorted; `during` runs
// meanwhile on a thread of its own until the time is up.
std::vector<double> Latencies(int port, int seconds, const std::function<void(int64_t)>& during) {
    const int64_t end = platform::NowMs() + int64_t{seconds} * 1000;
    std::thread meanwhile([&] { during(end); });
    std::vector<double> times;
    for (long long i = 0; platform::NowMs() < end; ++i) {
        const auto start = std::chrono::steady_clock::now();
        SeatRequest(port, i % 2 == 0 ? '+' : '-');
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    meanwhile.join();
    std::sort(times.begin(), times.end());
    return times;
}

int PolicyChanges(int rules, int seconds) {
    const std::string path = "/tmp/qavbench-policy-" + std::to_string(getpid());
    const Target server = StartPolicyServer(rules, path);
    if (server.port == 0) {
        return 1;
    }
    struct stat info {};
    stat(path.c_str(), &info);
    std::printf("a policy of %d rules, %lld bytes\n", rules, static_cast<long long>(info.st_size));
    const auto show = [](const char* what, const std::vector<double>& times) {
        std::printf("%-34s %zu requests, median %.2f ms, 99.9%% %.2f ms, longest %.1f ms\n", what,
                    times.size(), times[times.size() / 2], times[times.size() * 999 / 1000],
                    times.back());
    };
    const std::vector<double> steady = Latencies(server.port, seconds, [](int64_t) {});
    show("the policy as it is:", steady);
    int saved = 0;
    const std::vector<double> changing = Latencies(server.port, seconds, [&](int64_t end) {
        // Long enough apart for each to be looked at and taken (a look a second).
        for (int version = 1; platform::NowMs() + 2500 < end; ++version) {
            platform::SleepMs(2500);
            // A rule more or less: a new text each time, of the same size in bulk.
            saved += SavePolicy(path, PolicyText(rules + version % 2)) ? 1 : 0;
        }
    });
    show("a new version every 2.5 s:", changing);
    std::printf(
        "%d versions saved and applied; longest wait with them %.1f ms, without %.1f ms "
        "(%+.0f%%)\n",
        saved, changing.back(), steady.back(),
        100.0 * (changing.back() - steady.back()) / steady.back());
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    std::remove(path.c_str());

    // A rule that names one group 2,000,000 times costs what naming it once does.
    const Target repeated = StartPolicyServerWith(RepeatedNamesText(2000000), path);
    const Target plain = StartServer();
    if (repeated.port != 0 && plain.port != 0) {
        show("one group named 2,000,000 times:",
             Latencies(repeated.port, seconds / 2 + 1, [](int64_t) {}));
        show("no policy:", Latencies(plain.port, seconds / 2 + 1, [](int64_t) {}));
    }
    for (const Target& target : {repeated, plain}) {
        kill(target.pid, SIGKILL);
        waitpid(target.pid, nullptr, 0);
    }
    std::remove(path.c_str());
    return 0;
}

// Requests per second from `threads` clients for `seconds`.
double Load(int port, int threads, int seconds) {
    std::atomic<long long> done{0};
    const int64_t end = platform::NowMs() + int64_t{seconds} * 1000;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            for (long long i = t; platform::NowMs() < end; ++i) {
                done += SeatRequest(port, i % 2 == 0 ? '+' : '-') ? 1 : 0;
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    return static_cast<double>(done) / seconds;
}

bool HaveStrace() {
    return std::system("command -v strace >/dev/null 2>&1") == 0;
}

// The server's system calls per request over `requests` requests from one client, by name.
std::map<std::string, double> CountCalls(const Target& target, int requests) {
    char out[] = "/tmp/qav-strace.XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0) {
        return {};
    }
    close(fd);
    // Every thread of the process: the server may serve on one other than the first.
    std::vector<std::string> words = {"strace", "-f", "-c", "-q", "-o", out};
    const std::string tasks = "/proc/" + std::to_string(target.pid) + "/task";
    if (DIR* folder = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] != '.') {
                words.push_back("-p");
                words.push_back(entry->d_name);
            }
        }
        closedir(folder);
    }
    std::vector<char*> command;
    for (std::string& word : words) {
        command.push_back(&word[0]);
    }
    command.push_back(nullptr);
    const pid_t tracer = fork();
    if (tracer == 0) {
        // A thread that ended since the list was read cannot be attached: strace says so.
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDERR_FILENO);
        execvp("strace", command.data());
        _exit(127);
    }
    platform::SleepMs(500);  // attached
    for (int i = 0; i < requests; ++i) {
        SeatRequest(target.port, i % 2 == 0 ? '+' : '-');
    }
    platform::SleepMs(200);  // the last one's calls are made
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    std::map<std::string, double> calls;
    std::ifstream report(out);
    std::string line;
    while (std::getline(report, line)) {
        // "% time     seconds  usecs/call     calls    errors syscall"
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        if (words.size() < 5 || words[0].find_first_not_of("0123456789.") != std::string::npos) {
            continue;
        }
        const std::string& name = words.back();
        calls[name] = std::atof(words[3].c_str()) / requests;
        if (words.size() == 6) {  // the calls that failed, as "NAME errors"
            calls[name + " errors"] = std::atof(words[4].c_str()) / requests;
        }
    }
    unlink(out);
    return calls;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Target server;
    bool own_server = true;
    int policy_rules = 0;
    if (args.size() >= 2 && args[0] == "--policy-changes") {
        signal(SIGPIPE, SIG_IGN);
        return PolicyChanges(std::atoi(args[1].c_str()),
                             args.size() > 2 ? std::max(3, std::atoi(args[2].c_str())) : 12);
    }
    if (args.size() >= 2 && args[0] == "--policy") {
        policy_rules = std::atoi(args[1].c_str());
        args.erase(args.begin(), args.begin() + 2);
    }
    Target versus;
    if (args.size() >= 5 && args[0] == "--versus") {
        server = {std::atoi(args[1].c_str()), static_cast<pid_t>(std::atoi(args[2].c_str()))};
        versus = {std::atoi(args[3].c_str()), static_cast<pid_t>(std::atoi(args[4].c_str()))};
        own_server = false;
        args.erase(args.begin(), args.begin() + 5);
    }
    if (args.size() >= 3 && args[0] == "--service") {
        server.port = std::atoi(args[1].c_str());
        server.pid = static_cast<pid_t>(std::atoi(args[2].c_str()));
        own_server = false;
        args.erase(args.begin(), args.begin() + 3);
    }
    const int turns = args.size() > 0 ? std::atoi(args[0].c_str()) : 6;
    const int seconds = args.size() > 1 ? std::atoi(args[1].c_str()) : 3;
    const int threads = args.size() > 2 ? std::atoi(args[2].c_str()) : 2;
    if (turns <= 0 || seconds <= 0 || threads <= 0) {
        std::fprintf(stderr, "usage: %s [--service PORT PID] [turns] [seconds_each] [clients]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (own_server) {
        server = policy_rules > 0 ? StartPolicyServer(policy_rules, "/tmp/qavbench-policy-" +
                                                                        std::to_string(getpid()))
                                  : StartServer();
    }
    // Against the bare loop, or with a policy against the same server without one.
    const bool own_other = versus.port == 0;
    const Target bare = !own_other ? versus : policy_rules > 0 ? StartServer() : StartBareLoop();
    const char* other = !own_other ? "the other" : policy_rules > 0 ? "no policy" : "bare loop";
    if (server.port == 0 || bare.port == 0) {
        std::fprintf(stderr, "request_path: cannot start the server or the bare loop\n");
        return 1;
    }
    std::vector<double> ratios;
    for (int turn = 0; turn < turns; ++turn) {
        const double served = Load(server.port, threads, seconds);
        const double plain = Load(bare.port, threads, seconds);
        ratios.push_back(plain > 0 ? served / plain : 0);
        std::printf("turn %d: server %8.0f req/s, %s %8.0f req/s, ratio %.3f\n", turn + 1, served,
                    other, plain, ratios.back());
        std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio server/%s: %.3f (%d turns of %d s, %d clients)\n", other,
                ratios[ratios.size() / 2], turns, seconds, threads);
    if (HaveStrace()) {
        const int requests = 2000;
        std::map<std::string, double> calls = CountCalls(server, requests);
        std::string line;
        for (const auto& entry : calls) {
            if (entry.first.find(' ') == std::string::npos && entry.first != "total" &&
                entry.second >= 0.01) {
                line += " " + entry.first + qav::Format(" %.2f", entry.second);
            }
        }
        // The serving loop's own calls: waiting for readiness, and the accept that finds the
        // listen queue empty, which is how draining it ends.
        const double loop = calls["poll"] + calls["accept4 errors"];
        std::printf(
            "server system calls per request (strace -c, %d requests, one client): %.2f\n"
            "  serving the request %.2f, the loop's waiting and draining %.2f\n"
            "  by call:%s\n",
            requests, calls["total"], calls["total"] - loop, loop, line.c_str());
    } else {
        std::printf("server system calls per request: strace is not installed\n");
    }
    if (own_server) {
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
    }
    if (own_other) {
        kill(bare.pid, SIGKILL);
        waitpid(bare.pid, nullptr, 0);
    }
    return 0;
}
