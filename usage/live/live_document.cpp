/*
 * Builds the JSON that the live page fetches. ParseLiveQuery turns the request's query into page
 * numbers and search texts. LiveDocument then writes the service, the start-up block, the span of
 * recent refusals and the notes, plus one page each of models and of holders, all from one
 * LiveSnapshot. Each list is filtered by a case-blind substring test, and Paged cuts one page from
 * the indices that pass, asking a row writer for each row's JSON.
 */
#include "usage/live/live_document.h"

#include <algorithm>

#include "common/text.h"
#include "usage/local_time.h"
#include "usage/utf8.h"
#include "usage/views/outputs.h"

namespace usage {
namespace {

// Undoes form encoding in a query value: '+' becomes a space and '%' with two hex digits becomes
// that byte, so "10%2E1" gives "10.1". A '%' not followed by two hex digits is kept as it is, and
// the bytes that result are not checked as UTF-8.
std::string Decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && qav::HexDigitValue(text[i + 1]) >= 0 &&
                   qav::HexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(qav::HexDigitValue(text[i + 1]) * 16 +
                                     qav::HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Gives 0 whenever ParseCount refuses the text, as the header promises for a number that cannot be
// read. A page beyond the last is left for Paged to clamp.
size_t PageNumber(const std::string& text) {
    int64_t value = 0;
    return qav::ParseCount(text, 1000000000, value) ? static_cast<size_t>(value) : 0;
}

// Case-blind for ASCII letters, byte for byte otherwise.
bool Contains(const std::string& text, const std::string& part) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    // An empty part would match any non-empty text but not an empty one. Callers skip this test
    // when the find text is empty, so that case never decides a match.
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&lower](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// One page of `matching`, as the JSON object {"total", "matching", "page", "pages", "rows"}.
template <typename Row>
std::string Paged(size_t total, const std::vector<size_t>& matching, size_t page, Row row) {
    // Rounds up, with at least one page, so an empty match list still gives page 0 of 1. For
    // example, 120 matches at 50 rows a page give 3 pages.
    const size_t pages = std::max<size_t>(1, (matching.size() + kLivePageRows - 1) / kLivePageRows);
    // A page asked for past the end shows the last one: page 7 of those 3 becomes 2. The reply
    // says 2, and the page's script copies that back into its view.
    page = std::min(page, pages - 1);
    std::string out = "{\"total\": " + std::to_string(total) +
                      ", \"matching\": " + std::to_string(matching.size()) +
                      ", \"page\": " + std::to_string(page) +
                      ", \"pages\": " + std::to_string(pages) + ", \"rows\": [";
    const size_t end = std::min(matching.size(), (page + 1) * kLivePageRows);
    for (size_t i = page * kLivePageRows; i < end; ++i) {
        out += (i > page * kLivePageRows ? ",\n  " : "\n  ") + row(matching[i]);
    }
    return out + "]}";
}

std::string ServiceJson(const NowSummary& now) {
    std::string out = "{\"name\": " + JsonString(now.service_name) + ", \"state\": \"" +
                      StateWord(now.service.state) + "\"";
    if (!now.service.why.empty()) {  // unknown, or stopped for not being installed
        out += ", \"why\": " + JsonString(now.service.why);
    }
    // How long ago a stopped service last wrote its log is added only when that time is not
    // negative.
    if (now.service.state == ServiceState::kStopped && now.log_written_ms >= 0) {
        out += ", \"stopped_after\": " + JsonString(LocalStamp(now.log_written_ms));
    }
    return out + "}";
}

std::string ModelsJson(const LiveSnapshot& snapshot, const LiveQuery& query) {
    const NowSummary& now = snapshot.now;
    const std::vector<ModelUsage>& models = now.replay.models();
    std::vector<std::string> shown(models.size());
    std::vector<size_t> matching;
    for (size_t i = 0; i < models.size(); ++i) {
        shown[i] = ShownName(models[i].name);
        if (query.models_find.empty() || Contains(shown[i], query.models_find)) {
            matching.push_back(i);
        }
    }
    return Paged(models.size(), matching, query.models_page, [&](size_t i) {
        const ModelUsage& m = models[i];
        const auto recent = [](const std::vector<int64_t>& counts, size_t at) {
            // The recent counts may cover fewer models than the list; a model past their end shows
            // 0.
            return std::to_string(at < counts.size() ? counts[at] : 0);
        };
        return "{\"name\": " + JsonString(shown[i]) +
               ", \"seats\": " + (m.seats_known ? std::to_string(m.seats) : "null") +
               ", \"in_use\": " + std::to_string(m.in_use) +
               ", \"free\": " + (m.seats_known ? std::to_string(SeatsFree(now, m)) : "null") +
               ", \"peak\": " + std::to_string(m.peak) +
               ", \"refused\": " + recent(snapshot.recent.refused, i) +
               ", \"refused_by_policy\": " + recent(snapshot.recent.by_policy, i) + "}";
    });
}

std::string HoldersJson(const LiveSnapshot& snapshot, const LiveQuery& query) {
    const std::vector<ModelUsage>& models = snapshot.now.replay.models();
    const std::vector<ClientUsage>& holders = snapshot.Holders();
    std::vector<size_t> matching;
    for (size_t i = 0; i < holders.size(); ++i) {
        // A holder matches on its address or on the shown name of any model it holds at least one
        // seat of. Models it holds no seat of are not searched.
        bool match = query.holders_find.empty() || Contains(holders[i].address, query.holders_find);
        for (size_t k = 0; !match && k < holders[i].held.size(); ++k) {
            match = holders[i].held[k].seats > 0 &&
                    Contains(ShownName(models[holders[i].held[k].model].name), query.holders_find);
        }
        if (match) {
            matching.push_back(i);
        }
    }
    return Paged(holders.size(), matching, query.holders_page, [&](size_t i) {
        const ClientUsage& client = holders[i];
        std::string held;
        for (const HeldSeats& seats : client.held) {
            if (seats.seats > 0) {
                held += (held.empty() ? "[" : ", [") +
                        JsonString(ShownName(models[seats.model].name)) + ", " +
                        std::to_string(seats.seats) + "]";
            }
        }
        return "{\"address\": " + JsonString(client.address) +
               ", \"refusals\": " + std::to_string(client.refusals) + ", \"held\": [" + held + "]}";
    });
}

}  // namespace

// Splits on '&', and each pair on its first '='. For example, "mpage=2&mfind=C%2B" gives
// models_page 2 and models_find "C+". Keys are compared as sent, without decoding. Unknown keys
// and empty pairs are ignored, and a repeated key keeps its last value.
LiveQuery ParseLiveQuery(std::string_view query) {
    LiveQuery parsed;
    while (!query.empty()) {
        const size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        // Skips the '&' as well, but never past the end, so the last pair empties the query and
        // ends the loop.
        query.remove_prefix(std::min(end + 1, query.size()));
        const size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        // A key without '=' gets an empty value: "mfind" alone clears the search, and "mpage"
        // alone reads as page 0.
        const std::string value =
            equals == std::string_view::npos ? std::string() : Decoded(pair.substr(equals + 1));
        if (key == "mpage") {
            parsed.models_page = PageNumber(value);
        } else if (key == "hpage") {
            parsed.holders_page = PageNumber(value);
        } else if (key == "mfind") {
            parsed.models_find = value;
        } else if (key == "hfind") {
            parsed.holders_find = value;
        }
    }
    return parsed;
}

std::string LiveDocument(const LiveSnapshot& snapshot, const LiveQuery& query,
                         int64_t polled_ago_ms) {
    const NowSummary& now = snapshot.now;
    // The counts cover the whole span only when counting began at least kMinutes before the
    // snapshot was made. Otherwise the page heads the column with the time counting began.
    const bool whole_span =
        snapshot.recent.since_ms <= snapshot.made_ms - RecentRefusals::kMinutes * 60000LL;
    std::string out =
        "{\"service\": " + ServiceJson(now) +
        ",\n\"started\": " + (now.block_found ? JsonString(now.block.time_text) : "null") +
        ", \"computer\": " + (now.block_found ? JsonString(now.block.computer) : "null") +
        ",\n\"made\": " + JsonString(LocalStamp(snapshot.made_ms)) +
        ", \"polled_ago_ms\": " + std::to_string(polled_ago_ms) +
        ", \"log_readable\": " + (snapshot.log_readable ? "true" : "false") +
        ", \"error\": " + (snapshot.status.ok() ? "null" : JsonString(snapshot.status.message)) +
        ", \"requests\": " + std::to_string(now.requests) +
        ",\n\"recent\": {\"minutes\": " + std::to_string(RecentRefusals::kMinutes) +
        ", \"since\": " + JsonString(LocalStamp(snapshot.recent.since_ms)) +
        ", \"whole\": " + (whole_span ? "true" : "false") + "},\n\"notes\": [";
    for (size_t i = 0; i < now.notes.size(); ++i) {
        out += (i ? ", " : "") + JsonString(now.notes[i]);
    }
    return out + "],\n\"models\": " + ModelsJson(snapshot, query) +
           ",\n\"holders\": " + HoldersJson(snapshot, query) + "}\n";
}

}  // namespace usage
