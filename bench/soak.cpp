// Soak run: many client threads send a random mix of takes and give-backs for a few models
// for a fixed time. Then the activity log is replayed from the start-up block's seat counts
// and must agree, line by line, with the seat rules, with the replies the clients received
// and with the server's final counts; no seat may ever be granted beyond a model's count.
// Usage: soak [client_threads=8] [seconds=10]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "client/seat_client.h"
#include "common/text.h"

namespace {

// std::map keeps the models in name order, so both the model text built from it and the names list
// the clients pick from follow that order; these seat counts are what the replay later expects to
// read back from the start-up block.
const std::map<std::string, int> kModels = {{"CAM", 3}, {"CAE", 5}, {"SOLO", 1}, {"WIDE", 40}};

struct Tally {
    long granted_takes = 0, granted_gives = 0, refused = 0, unreachable = 0;
};

struct ModelState {
    int seats = 0;
    int free = 0;
    long takes = 0, gives = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // std::atoi gives 0 for text that is not a number; with 0 threads no request is made, no
    // request line is logged, and the run ends inconsistent.
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    std::string model_text;
    for (const auto& [name, seats] : kModels) {
        // One line per model, such as "INCREMENT MODEL=CAM CK=3", given to the server as its model
        // text.
        model_text += "INCREMENT MODEL=" + name + " CK=" + std::to_string(seats) + "\n";
    }
    CReadLicense store;
    BenchServer server;
    if (!server.Start(model_text, &store)) {
        return 2;
    }
    const int port = server.port();
    const std::string log = server.log_path();

    std::vector<std::string> names;
    for (const auto& entry : kModels) {
        names.push_back(entry.first);
    }
    // Each client thread counts only into its own map, so no lock is needed; the maps are summed
    // only after every thread is joined.
    std::vector<std::map<std::string, Tally>> tallies(threads);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            // A fixed seed per thread (1234, 1235, ...) repeats each thread's sequence of models
            // and commands, though not how the threads interleave at the server.
            std::mt19937 random(1234 + t);
            qavclient::SeatRequest request;
            request.port = port;
            // Far above any answer's time on a loaded machine: a request given up on would
            // count as unreachable and fail the short run the tests make (soak_short).
            request.timeout_ms = 60000;
            while (std::chrono::steady_clock::now() < end) {
                request.model = names[random() % names.size()];
                // A give-back may be sent while all of a model's seats are free; the server must
                // then refuse it, and the replay checks that it did.
                const bool take = random() % 2 == 0;
                const auto result =
                    take ? qavclient::TakeSeat(request) : qavclient::GiveBackSeat(request);
                Tally& tally = tallies[t][request.model];
                if (result == qavclient::SeatResult::kGranted) {
                    ++(take ? tally.granted_takes : tally.granted_gives);
                } else if (result == qavclient::SeatResult::kRefused) {
                    ++tally.refused;
                } else {
                    ++tally.unreachable;
                }
            }
        });
    }
    // All clients are joined before the server is stopped, and the log is read only after that, so
    // every request the clients counted has had its answer before the replay starts.
    for (auto& client : clients) {
        client.join();
    }
    server.Stop();

    // Replay the log.
    std::map<std::string, ModelState> replay;
    std::ifstream in(log);
    std::string line;
    long lines = 0, violations = 0, startup_models = 0;
    bool in_requests = false;
    while (std::getline(in, line)) {
        // A model line of the start-up block: the 13-byte label is right-aligned in a 20-wide
        // column, so it begins at offset 7, and from offset 20 come the name and seat columns,
        // e.g. "CAM" and 3; each model starts with all its seats free.
        if (line.find("Model Name  :") == 7) {
            std::istringstream fields(line.substr(20));
            std::string name;
            int seats = 0;
            fields >> name >> seats;
            replay[name] = {seats, seats, 0, 0};
            ++startup_models;
            continue;
        }
        // A request line is the 20-wide address column, an 11-byte command word or none, the
        // 20-wide name column and the 15-byte outcome, so at least 55 bytes; every other line is
        // skipped.
        const bool request_line =
            line.size() >= 55 && (line.compare(line.size() - 15, 15, "   Successed...") == 0 ||
                                  line.compare(line.size() - 15, 15, "   Failed...   ") == 0);
        if (!request_line) {
            continue;
        }
        in_requests = true;
        ++lines;
        const bool success = line.compare(line.size() - 15, 15, "   Successed...") == 0;
        // Any request line without the take word at offset 20 is replayed as a give-back.
        const bool apply = line.compare(20, 11, "   Apply   ") == 0;
        const std::string name = qav::Trim(line.substr(31, 20));
        ModelState& m = replay[name];
        // A take may succeed only with a seat free, a give-back only while a seat is taken. For
        // CAM with 3 seats, after three granted takes free is 0, so a fourth take must be logged
        // as Failed; a success there counts one violation.
        const bool allowed = apply ? m.free >= 1 : m.free + 1 <= m.seats;
        if (allowed != success) {
            ++violations;
        }
        if (success) {
            apply ? (--m.free, ++m.takes) : (++m.free, ++m.gives);
        }
        if (m.free < 0 || m.free > m.seats) {
            ++violations;  // a seat granted beyond the count, or a count raised above it
        }
    }

    long requests = 0, mismatches = 0, unreachable = 0;
    std::printf("%d client threads for %d s on loopback\n", threads, seconds);
    std::printf("%-6s %5s %9s %9s %9s %9s %9s\n", "model", "seats", "takes", "gives", "refused",
                "free", "server");
    for (const auto& [name, seats] : kModels) {
        Tally sum;
        for (const auto& per_thread : tallies) {
            const auto found = per_thread.find(name);
            if (found != per_thread.end()) {
                sum.granted_takes += found->second.granted_takes;
                sum.granted_gives += found->second.granted_gives;
                sum.refused += found->second.refused;
                sum.unreachable += found->second.unreachable;
            }
        }
        requests += sum.granted_takes + sum.granted_gives + sum.refused + sum.unreachable;
        unreachable += sum.unreachable;
        const ModelState& m = replay[name];
        // Three checks per model: granted takes and give-backs in the log against what the clients
        // were told, and the replayed free count against the server's own count after the run.
        mismatches += (m.takes != sum.granted_takes) + (m.gives != sum.granted_gives) +
                      (m.free != store.GetAvailable(name));
        std::printf("%-6s %5d %9ld %9ld %9ld %9d %9d\n", name.c_str(), seats, sum.granted_takes,
                    sum.granted_gives, sum.refused, m.free, store.GetAvailable(name));
    }
    std::printf("requests %ld (%.0f/s), log lines %ld, unreachable %ld\n", requests,
                static_cast<double>(requests) / seconds, lines, unreachable);
    std::printf("seat rule violations in the log %ld, log/client/server mismatches %ld\n",
                violations, mismatches);
    std::remove(log.c_str());
    // The start-up block must list every model, at least one request line must appear, and, with
    // no request unreachable, each request must have left exactly one log line.
    const bool ok = in_requests && startup_models == static_cast<long>(kModels.size()) &&
                    violations == 0 && mismatches == 0 && unreachable == 0 && lines == requests;
    std::printf("soak: %s\n", ok ? "consistent" : "INCONSISTENT");
    return ok ? 0 : 1;
}
