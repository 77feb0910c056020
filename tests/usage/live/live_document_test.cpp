/*
 * Checks how a query string becomes a LiveQuery, and how LiveDocument turns a snapshot and that
 * query into one page of models and one of holders. Office builds the snapshot by replaying
 * generated request lines. Part cuts one part out of the document's text, and Rows counts that
 * part's rows by its line breaks.
 */
#include "usage/live/live_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/usage/log_text.h"

namespace {

// Page numbers and search texts are read from the query with percent and plus decoding, and a bad
// escape such as "%2" stays as written. Negative, overflowing or partly numeric page numbers read
// as 0. Unknown keys, empty pairs and a key without "=" are passed over.
TEST(LiveDocumentTest, QueriesAreReadAsTheyCome) {
    const struct {
        const char* query;
        size_t models_page, holders_page;
        const char* models_find;
        const char* holders_find;
    } cases[] = {
        {"", 0, 0, "", ""},
        {"mpage=2&hpage=7&mfind=CA&hfind=10.0", 2, 7, "CA", "10.0"},
        {"mfind=LAT%C3%A9IN+X&hfind=%2", 0, 0, "LAT\xC3\xA9IN X", "%2"},
        {"mpage=-1&hpage=99999999999&other=1&mfind", 0, 0, "", ""},
        {"mpage=1x&&=&hpage=3", 0, 3, "", ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.query);
        const usage::LiveQuery query = usage::ParseLiveQuery(each.query);
        EXPECT_EQ(query.models_page, each.models_page);
        EXPECT_EQ(query.holders_page, each.holders_page);
        EXPECT_EQ(query.models_find, each.models_find);
        EXPECT_EQ(query.holders_find, each.holders_find);
    }
}

// 120 models, and 130 clients each holding one seat of two models: pages of 50, searched.
std::unique_ptr<usage::LiveSnapshot> Office() {
    auto made = std::make_unique<usage::LiveSnapshot>();
    usage::LiveSnapshot& snapshot = *made;
    std::vector<usage::BlockModel> table;
    for (int m = 0; m < 120; ++m) {
        table.push_back({"MODEL" + std::to_string(m), 5});
    }
    // The last model's name holds a byte that is not UTF-8, so the tests see how such a name is
    // shown and searched.
    table.push_back({"LAT\xE9IN", 1});
    snapshot.now.replay.Start(table);
    for (int c = 0; c < 130; ++c) {
        // Client c takes MODEL c%120 and MODEL (c+1)%120, and every take succeeds. Client 119
        // takes MODEL119 and MODEL0, and clients 120 to 129 take the same models as clients 0 to
        // 9.
        for (int k = 0; k < 2; ++k) {
            const std::string text = qavtest::RequestLineText(
                "10.0.0." + std::to_string(c), '+', "MODEL" + std::to_string((c + k) % 120), true);
            // The text's last character, its line end, is cut off before parsing, and line stays
            // alive through Apply.
            const std::string line = text.substr(0, text.size() - 1);  // the request's views
            usage::RequestLine request;
            EXPECT_EQ(usage::ParseLogLine(line, request), usage::LineKind::kRequest);
            snapshot.now.replay.Apply(request);
        }
    }
    return made;
}

// The models' or the holders' part of the document, a row to a line.
std::string Part(const std::string& document, const std::string& part) {
    // The models part starts at its "total" count and stops before the holders key. The holders
    // part runs to the document's last character, which is left out.
    const size_t at = document.find("\"" + part + "\": {\"total\"");
    const size_t end = part == "models" ? document.find("\n\"holders\"") : document.size() - 1;
    return at == std::string::npos ? "" : document.substr(at, end - at);
}

// The head adds no line break, so a part with "rows": [] counts 0.
int Rows(const std::string& part) {
    return static_cast<int>(std::count(part.begin(), part.end(), '\n'));
}

// Pages hold 50 rows. The 121 models make 3 pages of 50, 50 and 21, and the 130 holders make 3
// pages of 50, 50 and 30. A page past the end, such as mpage=9, shows the last page. Search
// ignores case: "model11" matches MODEL11 and MODEL110 to MODEL119, 11 in all. "MODEL7" finds 15
// holders: clients 6, 7, 69 to 79, 126 and 127 each hold a model whose name contains it.
TEST(LiveDocumentTest, OnePageOfModelsAndOfHoldersFoundByTheirText) {
    const auto office = Office();
    const usage::LiveSnapshot& snapshot = *office;
    const struct {
        const char* query;
        const char* models_head;  // the part's counts
        int model_rows;
        const char* holders_head;
        int holder_rows;
        const char* present;  // a text the page holds
    } cases[] = {
        {"", "\"total\": 121, \"matching\": 121, \"page\": 0, \"pages\": 3", 50,
         "\"total\": 130, \"matching\": 130, \"page\": 0, \"pages\": 3", 50,
         "\"name\": \"MODEL0\""},
        {"mpage=2&hpage=2", "\"page\": 2, \"pages\": 3", 21, "\"page\": 2, \"pages\": 3", 30,
         "\"name\": \"LAT\\\\xE9IN\""},
        {"mpage=9", "\"page\": 2, \"pages\": 3", 21, "\"page\": 0", 50, "\"name\": \"MODEL119\""},
        {"mfind=model11&hfind=10.0.0.12", "\"matching\": 11, \"page\": 0, \"pages\": 1", 11,
         "\"matching\": 11, \"page\": 0, \"pages\": 1", 11, "\"address\": \"10.0.0.120\""},
        // A holder is found by a model it holds, and a name by its shown form.
        {"hfind=MODEL7&mfind=%5Cxe9", "\"matching\": 1,", 1, "\"matching\": 15,", 15,
         "[\"MODEL7\", 1]"},
        {"mfind=nothing", "\"matching\": 0, \"page\": 0, \"pages\": 1", 0, "\"matching\": 130", 50,
         "\"rows\": []"},
    };
    // "%5Cxe9" decodes to the text \xe9, which matches the model whose odd byte is shown as \xE9;
    // that backslash is doubled in the document's JSON.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.query);
        const std::string document =
            usage::LiveDocument(snapshot, usage::ParseLiveQuery(each.query), 250);
        const std::string models = Part(document, "models");
        const std::string holders = Part(document, "holders");
        EXPECT_NE(models.find(each.models_head), std::string::npos) << models.substr(0, 120);
        EXPECT_EQ(Rows(models), each.model_rows);
        EXPECT_NE(holders.find(each.holders_head), std::string::npos) << holders.substr(0, 120);
        EXPECT_EQ(Rows(holders), each.holder_rows);
        EXPECT_NE(document.find(each.present), std::string::npos);
    }
    // A page is a small part of the whole office.
    EXPECT_LT(usage::LiveDocument(snapshot, {}, 250).size(), 12000u);
}

}  // namespace
