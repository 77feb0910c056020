// What the usage outputs do with hostile text: names that a spreadsheet would run, control
// bytes that would drive a terminal, and database addresses that hold a password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/files.h"
#include "tests/support/private_state.h"
#include "usage/history/database.h"
#include "usage/history/sql_text.h"
#include "usage/history/targets.h"
#include "usage/views/report.h"
#include "usage/views/report_text.h"
#include "usage/views/terminal_text.h"

namespace {

usage::Report HostileReport() {
    usage::Report report;
    report.options.step = usage::ReportStep::kDay;
    usage::ModelReport model;
    model.server = "@SUM(1+1)*cmd|' /C calc'!A0";
    model.model = "=CMD|' /C CALC'!A0";
    model.seats = 2;
    model.periods.resize(1);  // one period, starting at 1970-01-01
    report.models.push_back(model);
    model.model = "\x1b]0;owned\x07-RED";
    report.models.push_back(model);
    usage::ClientReport client;
    client.server = "\tTAB";
    client.address = "+10.0.0.1";
    client.requests = 3;
    client.peak_held = {{"-2+3", 1}};
    client.per_model = {{"-2+3", 3, 0, 0, 1}};
    client.host = "=evil.example";
    report.clients.push_back(client);
    return report;
}

TEST(UsageOutputs, CsvNeutralisesFormulasAndLeavesNumbersAlone) {
    const usage::Report report = HostileReport();
    const std::string csv = usage::ReportCsv(report);
    EXPECT_NE(csv.find("\"'@SUM(1+1)*cmd|' /C calc'!A0\",\"'=CMD|' /C CALC'!A0\","),
              std::string::npos)
        << csv;
    const std::string clients = usage::ClientsCsv(report);
    EXPECT_EQ(clients,
              "server,client,requests,refusals,model,peak_held,host,seat_hours\n"
              "\"'\tTAB\",\"'+10.0.0.1\",3,0,\"'-2+3\",1,\"'=evil.example\",0.000\n");
    // A row's numbers stay bare, so that the spreadsheet still computes with them.
    EXPECT_EQ(csv.find(",\"'2"), std::string::npos);
}

TEST(UsageOutputs, TableEscapesControlBytes) {
    const std::string table = usage::ReportTable(HostileReport());
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    EXPECT_EQ(table.find('\x07'), std::string::npos);
    EXPECT_EQ(table.find('\t'), std::string::npos);
    EXPECT_NE(table.find("\\x1B]0;owned\\x07-RED"), std::string::npos) << table;
    EXPECT_NE(table.find("\\x09TAB"), std::string::npos) << table;
}

// CSV keeps a name's bytes for a file or a pipe; shown on a terminal, its control bytes are
// escaped as the table's are, and its lines stay lines.
TEST(UsageOutputs, CsvOnATerminalEscapesControlBytes) {
    {
        const std::string csv = usage::ReportCsv(HostileReport());
        ASSERT_NE(csv.find("\x1b]0;owned\x07-RED"), std::string::npos) << csv;
        const std::string shown = usage::LinesForTerminal(csv);
        EXPECT_EQ(shown.find('\x1b'), std::string::npos);
        EXPECT_EQ(shown.find('\x07'), std::string::npos);
        EXPECT_NE(shown.find("\\x1B]0;owned\\x07-RED"), std::string::npos) << shown;
        EXPECT_EQ(qavtest::CountOf(shown, "\n"), qavtest::CountOf(csv, "\n"));
    }
}

TEST(UsageOutputs, AddressesNeverShowAPassword) {
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"postgresql://ann:S3cr3t@db.example:5433/usage", "postgresql://ann@db.example:5433/usage"},
        {"postgresql://ann@db.example/usage?password=S3cr3t&sslmode=disable",
         "postgresql://ann@db.example/usage"},
        {"postgres://db.example/usage?user=ann&password=S3cr3t",
         "postgresql://ann@db.example/usage"},
        {"postgresql://ann:S3c@r3t@db.example/usage",
         "postgresql://(an address whose user or password holds an unencoded \"@\")"},
        {"postgresql://ann:S3cr3t%ZZ@db.example/usage",
         "postgresql://(an address that cannot be read)"},
        {"POSTGRESQL://ann:S3cr3t@db.example/usage", "postgresql://ann@db.example/usage"},
        {"Postgres://ann:S3cr3t@db.example/usage", "postgresql://ann@db.example/usage"},
        {"host=db.example user=ann password=S3cr3t dbname=usage",
         "postgresql://ann@db.example/usage"},
        {"  host = db.example port=5433 password='S3 cr\\'3t' dbname=usage",
         "postgresql://db.example:5433/usage"},
        {"host=db.example pasword=S3cr3t", "(a database address this program cannot read)"},
        {"mysql://ann:S3cr3t@db.example/usage", "(a database address this program cannot read)"},
        {"usage.db", "usage.db"},
        {"a=b.db", "a=b.db"},
        // A database name that is an address of its own, as the client library reads one.
        {"dbname=postgresql://admin:S3cr3t@db.example/u",
         "postgresql:///(postgresql://admin@db.example/u)"},
        {"host=db.example dbname='postgres://admin:S3cr3t@db2.example/u'",
         "postgresql://db.example/(postgresql://admin@db2.example/u)"},
        {"postgresql://db.example/postgresql%3A%2F%2Fadmin%3AS3cr3t%40db2%2Fu",
         "postgresql://db.example/(postgresql://admin@db2/u)"},
        {"postgresql://db.example/u?dbname=host%3Ddb2%20password%3DS3cr3t",
         "postgresql://db.example/(postgresql://db2/)"},
        // A parameter's name is read with its %XX, as the client library reads it.
        {"postgresql://admin@db.example/u?pass%77ord=S3cr3t", "postgresql://admin@db.example/u"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage::SafeTarget(c.address), c.shown) << c.address;
        EXPECT_EQ(usage::SafeTarget(c.address).find("S3"), std::string::npos);
    }
}

TEST(UsageOutputs, PasswordIsOverwrittenWhereItStands) {
    const struct {
        std::string before;
        std::string after;
    } cases[] = {
        {"postgresql://ann:S3cr3t@db/usage", "postgresql://ann:xxxxxx@db/usage"},
        {"postgresql://ann:S3c@r3t@db/usage", "postgresql://ann:xxxxxxx@db/usage"},
        {"postgresql://ann@db/usage?sslmode=disable&password=S3cr3t&x=1",
         "postgresql://ann@db/usage?sslmode=disable&password=xxxxxx&x=1"},
        {"postgresql://db/usage?password=S3cr3t", "postgresql://db/usage?password=xxxxxx"},
        {"postgresql://ann@db:5432/usage", "postgresql://ann@db:5432/usage"},
        {"POSTGRESQL://ann:S3cr3t@db/usage", "POSTGRESQL://ann:xxxxxx@db/usage"},
        {"host=db password=S3cr3t dbname=u", "host=db password=xxxxxx dbname=u"},
        {"host=db password = 'S3 c\\'r' dbname=u", "host=db password = 'xxxxxxx' dbname=u"},
        {"host=db pasword=S3cr3t password=S3cr3t", "host=db pasword=S3cr3t password=xxxxxx"},
        {"--db", "--db"},
        // Every form the client library reads a secret from, wherever it stands.
        {"postgresql://admin@db/u?pass%77ord=S3cr3t", "postgresql://admin@db/u?pass%77ord=xxxxxx"},
        {"postgresql://db/u?sslpassword=S3cr3t", "postgresql://db/u?sslpassword=xxxxxx"},
        {"host=db sslpassword=S3cr3t", "host=db sslpassword=xxxxxx"},
        {"dbname=postgresql://admin:S3cr3t@db/u", "dbname=postgresql://admin:xxxxxx@db/u"},
        {"host=db dbname='postgres://admin:S3cr3t@db2/u'",
         "host=db dbname='postgres://admin:xxxxxx@db2/u'"},
        // Written in a way the text is not followed into: the whole address goes.
        {"postgresql://db/postgresql%3A%2F%2Fadmin%3AS3cr3t%40db2%2Fu",
         "postgresql://" + std::string(46, 'x')},
        {"postgresql://db/u?dbname=host%3Ddb2%20password%3DS3cr3t",
         "postgresql://" + std::string(42, 'x')},
    };
    for (const auto& c : cases) {
        std::vector<char> argument(c.before.c_str(), c.before.c_str() + c.before.size() + 1);
        usage::HidePasswordInPlace(argument.data());
        EXPECT_EQ(std::string(argument.data()), c.after) << c.before;
    }
}

// A string that is plainly no file's name never becomes a SQLite file, and is not quoted.
TEST(UsageOutputs, AnAddressOfNoKnownFormIsNoFile) {
    const std::string dir = qavtest::ScratchDir();
    for (const std::string& target :
         {dir + "host=db pasword=S3cr3t", "mysql://ann:S3cr3t@" + dir + "usage"}) {
        usage::Status status;
        EXPECT_EQ(usage::OpenDatabase(target, false, status), nullptr) << target;
        EXPECT_EQ(status.code, usage::Code::kFailed);
        EXPECT_EQ(status.message.find("S3cr3t"), std::string::npos) << status.message;
        platform::FileIdentity identity;
        EXPECT_EQ(platform::LookAtFile(target, identity), platform::FileResult::kMissing) << target;
    }
}

// The same server reached through every form the client library takes, the scheme in any
// case and a keyword string among them.
TEST(UsageOutputs, EveryFormOfAnAddressReachesTheServer) {
    const char* server = std::getenv("QAV_TEST_POSTGRES");
    if (server == nullptr) {
        GTEST_SKIP() << "no PostgreSQL server: QAV_TEST_POSTGRES is not set";
    }
    const std::string uri = std::string(server) + "/postgres";  // postgresql://user@host:port
    const size_t at = uri.find('@');
    const size_t colon = uri.find(':', at);
    const std::string keywords =
        "host=" + uri.substr(at + 1, colon - at - 1) +
        " port = " + uri.substr(colon + 1, uri.find('/', colon) - colon - 1) + " user='" +
        uri.substr(13, at - 13) + "' dbname=postgres";
    for (const std::string& target : {uri, "POSTGRESQL" + uri.substr(10), keywords}) {
        usage::Status status;
        const auto db = usage::OpenDatabase(target, false, status);
        ASSERT_TRUE(db) << target << ": " << status.message;
        EXPECT_TRUE(db->Run("SELECT current_database()").ok()) << target;  // not SQLite
    }
}

// A server that cannot be reached is retried, and each retry says why: neither that nor the
// client library's own message quotes a password, wherever the address holds it.
TEST(UsageOutputs, RetriesNeverQuoteAPassword) {
    for (const std::string& target :
         {"postgresql://admin:S3cr3t@127.0.0.1:1/u",
          "dbname=postgresql://admin:S3cr3t@127.0.0.1:1/u",
          "host=127.0.0.1 port=1 dbname='postgres://admin:S3cr3t@127.0.0.1:1/u'",
          "postgresql://admin@127.0.0.1:1/u?pass%77ord=S3cr3t"}) {
        usage::Status status;
        EXPECT_EQ(usage::OpenDatabase(target, false, status), nullptr) << target;
        EXPECT_EQ(status.code, usage::Code::kRetry) << target << ": " << status.message;
        EXPECT_EQ(status.message.find("S3cr3t"), std::string::npos) << status.message;
    }
}

TEST(UsageOutputs, UnreadableAddressIsRefusedWithoutQuotingIt) {
    usage::Status status;
    EXPECT_EQ(usage::OpenDatabase("postgresql://ann:S3cr3t%ZZ@127.0.0.1:1/usage", false, status),
              nullptr);
    EXPECT_EQ(status.code, usage::Code::kFailed);
    EXPECT_EQ(status.message.find("S3cr3t"), std::string::npos) << status.message;
    EXPECT_NE(status.message.find("cannot be read"), std::string::npos) << status.message;
}

}  // namespace
