/*
 * Builds licence-server scenarios from an arbitrary byte string, serves them through the server's
 * request handler, writes the log the server would write, and checks that replaying that log gives
 * the same outcomes and final seat counts. ScenarioFromBytes turns the bytes into a model file and
 * a list of requests. Serve loads the model file into a CReadLicense store and handles each
 * request, recording what was served. LogOf renders a start-up block and one request line per
 * served request. CompareReplay parses that log and replays it, returning an empty string on
 * agreement or a message naming the first difference. Scenarios whose cut names read alike are
 * skipped.
 */
#include "tests/usage/round_trip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "common/codec.h"
#include "common/log_layout.h"
#include "common/scoped_file.h"
#include "common/text.h"
#include "server/request.h"
#include "usage/log/log_lines.h"
#include "usage/log/replay.h"

namespace qavtest {
namespace {

namespace layout = qav::layout;

// Reads the input one byte at a time. Past the end it yields zero, so any input, even an empty
// one, gives a complete scenario.
class Bytes {
  public:
    explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
    unsigned char Next() {
        return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_++]) : 0;
    }
    std::string Text(size_t length) {
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            text += static_cast<char>(Next());
        }
        return text;
    }
    // Mostly short, now and then long enough to be cut in the log.
    size_t Length() {
        const unsigned char b = Next();
        // Bytes 250 to 255 give 200 to 1000 (251 gives 360), and any other byte gives 0 to 23 (30
        // gives 6).
        return b >= 250 ? 200 + (b - 250) * 160u : b % 24u;
    }

  private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

// Maps what the server did to the outcome the replay should count. A line with neither take nor
// give-back counts as no command, whether or not its name is known.
usage::Outcome Expected(const Served& served) {
    if (served.command != layout::kTake && served.command != layout::kGiveBack) {
        return usage::Outcome::kNoCommand;
    }
    if (!served.known) {
        return usage::Outcome::kUnknownName;
    }
    if (served.command == layout::kTake) {
        return served.success ? usage::Outcome::kTook : usage::Outcome::kRefused;
    }
    return served.success ? usage::Outcome::kGaveBack : usage::Outcome::kGiveBackRefused;
}

// Whether the name's logged form is one that a cut can give: "..." at the end of a text
// within four bytes of the longest (the cut leaves room for the dots, and an escape is four
// bytes long).
bool CutLength(const std::string& logged) {
    // For example, a name of up to four bytes less than the longest, ending in "...", counts as a
    // possible cut.
    return logged.size() + 4 > layout::kLongestName &&
           logged.compare(logged.size() - 3, 3, "...") == 0;
}

// Whether the log's bound on a line's length makes two names of this scenario read alike: a
// long name is cut, and two names cut alike cannot be told apart by anyone reading the log.
bool CutAlike(const std::vector<Served>& served, const CReadLicense& store) {
    // Names that are cut to the same logged form within the table make this true. So does an
    // unknown requested name whose cut form equals a table name's. In either case CompareReplay
    // skips the scenario.
    std::set<std::string> table;
    for (int i = 0; i < store.GetModelCount(); ++i) {
        std::string name;
        store.GetModelName(i, name);
        const std::string logged = layout::LoggedName(name);
        if (CutLength(logged) && !table.insert(logged).second) {
            return true;
        }
    }
    for (const Served& s : served) {
        const std::string logged = layout::LoggedName(s.model);
        if (!s.known && CutLength(logged) && table.count(logged) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

Scenario ScenarioFromBytes(std::string_view bytes) {
    Bytes in(bytes);
    Scenario scenario;
    std::vector<std::string> names;
    // Up to 8 models, each written as a line in the form ReadModels reads, with a random name.
    for (int models = in.Next() % 9; models > 0; --models) {
        names.push_back(in.Text(in.Length()));
        scenario.model_file +=
            "INCREMENT MODEL=" + names.back() + " CK=" + std::to_string(in.Next() % 4) + "\n";
    }
    for (int requests = in.Next() % 65; requests > 0; --requests) {
        Scenario::Request request;
        // Addresses fall in 10.0.0-2.x, so different requests often share an address.
        request.address = "10.0." + std::to_string(in.Next() % 3) + "." + std::to_string(in.Next());
        std::string plain(1, static_cast<char>(in.Next()));
        plain += in.Next() % 2 ? "QAVCLI/1.0" : in.Text(10);
        const unsigned char how = in.Next();
        // Even bytes pick a table name, trimmed and upper-cased. When the byte is a multiple of 8,
        // that many plus one blanks lead the name, as 1 + how / 64; for example, 128 gives 3
        // blanks.
        if (how % 2 == 0 && !names.empty()) {
            // A model's name as the table holds it, now and then with blanks in front.
            plain += std::string(how % 8 == 0 ? 1 + how / 64 : 0, ' ') +
                     qav::ToUpperAscii(qav::Trim(names[how / 2 % names.size()]));
        } else {
            plain += in.Text(in.Length());
        }
        // Capped at the size the server receives.
        plain.resize(std::min<size_t>(plain.size(), layout::kReceiveSize));
        const std::string sent = qav::EncodeText(plain);
        // The encoded text may contain a zero byte, and only what comes before it is kept as
        // received.
        request.received = sent.substr(0, std::strlen(sent.c_str()));  // ends at a zero byte
        scenario.requests.push_back(std::move(request));
    }
    return scenario;
}

std::vector<Served> Serve(const Scenario& scenario, CReadLicense& store,
                          const std::function<void(const CReadLicense&)>& on_table,
                          const std::function<void(const Served&)>& on_served) {
    // If no temporary file can be made, the store reads no model file and every request meets an
    // empty table.
    const qav::ScopedFile file(std::tmpfile());
    if (file) {
        std::fwrite(scenario.model_file.data(), 1, scenario.model_file.size(), file.get());
        std::rewind(file.get());
        store.ReadModels(file.get());
    }
    if (on_table) {
        on_table(store);
    }
    std::vector<Served> served;
    for (const Scenario::Request& request : scenario.requests) {
        // Known is decided from the store after handling, by whether the name returned in the
        // outcome is found there.
        const RequestOutcome outcome = HandleRequest(store, request.received);
        served.push_back({request.address, outcome.model, outcome.command, outcome.success,
                          store.FindModel(outcome.model) >= 0});
        if (on_served) {
            on_served(served.back());
        }
    }
    return served;
}

// The start-up block's header values are fixed. Each model's seat count is taken from the store.
std::string LogOf(const CReadLicense& store, const std::vector<Served>& served) {
    std::vector<std::pair<std::string, int>> models;
    for (int i = 0; i < store.GetModelCount(); ++i) {
        std::string name;
        store.GetModelName(i, name);
        models.emplace_back(name, store.GetSeatCount(name));
    }
    std::string log;
    for (const std::string& line :
         layout::StartupBlockLines({"DESIGN-01", "SYSTEM", "2026-12-08-Tue09:30:00"}, models)) {
        log += line + "\n";
    }
    log += "\n\n";
    for (const Served& s : served) {
        log += layout::RequestLine(s.address, s.command, s.model, s.success) + "\n";
    }
    return log;
}

std::string CompareReplay(std::string_view log, const std::vector<Served>& served,
                          const CReadLicense& store) {
    // An empty string means agreement, so skipped scenarios pass.
    if (CutAlike(served, store)) {
        return "";
    }
    usage::StartupBlock block;
    if (usage::ParseStartupBlock(log, block) != usage::BlockResult::kComplete) {
        return "the start-up block is not read";
    }
    if (block.models.size() != static_cast<size_t>(store.GetModelCount())) {
        return "the block holds " + std::to_string(block.models.size()) + " models, the table " +
               std::to_string(store.GetModelCount());
    }
    usage::SeatReplay replay;
    replay.Start(block.models);
    // Request lines are read from just past the parsed block, one per served request, in the same
    // order.
    size_t start = block.size;
    for (size_t i = 0; i < served.size(); ++i) {
        const size_t end = log.find('\n', start);
        if (end == std::string_view::npos) {
            return "line " + std::to_string(i) + " is missing";
        }
        usage::RequestLine request;
        const std::string_view line = log.substr(start, end - start);
        start = end + 1;
        const std::string where = "line " + std::to_string(i) + " \"" + std::string(line) + "\"";
        if (usage::ParseLogLine(line, request) != usage::LineKind::kRequest) {
            return where + " is not read as a request";
        }
        if (request.address != served[i].address || request.success != served[i].success) {
            return where + ": address or outcome read wrong";
        }
        const usage::Applied applied = replay.Apply(request);
        if (applied.outcome != Expected(served[i])) {
            return where + ": counted as outcome " +
                   std::to_string(static_cast<int>(applied.outcome)) + ", the server's was " +
                   std::to_string(static_cast<int>(Expected(served[i])));
        }
    }
    // The replay's models are compared by index with the store's, so both must list the models in
    // the table's order.
    for (int i = 0; i < store.GetModelCount(); ++i) {
        const usage::ModelUsage& model = replay.models()[i];
        std::string name;
        store.GetModelName(i, name);
        // Counted as the server's 32-bit fields are: free seats never exceed the seats.
        const int64_t in_use = static_cast<uint32_t>(store.GetSeatCount(name)) -
                               static_cast<uint32_t>(store.GetAvailable(name));
        if (model.name != name || model.in_use != in_use) {
            return "model " + std::to_string(i) + " ends with " + std::to_string(model.in_use) +
                   " in use, the server's table with " + std::to_string(in_use);
        }
    }
    return "";
}

}  // namespace qavtest
