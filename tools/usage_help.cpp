/*
 * Help texts of qavusage. main prints the overview with no command (to standard error) or with
 * --help, -h or help (to standard output). CommandHelp hands out one text per command by name.
 * main uses CommandHelp both for a command's --help and as its list of known commands. These
 * strings are plain text, printed as written, so every default, range and exit code they name has
 * to be changed together with the code it describes.
 */
#include "tools/usage_help.h"

// Printed whole. The --run-as-service form it describes matches main, which takes the service's
// name first and then the command with its arguments.
const char kUsageOverview[] =
    "usage: qavusage now [--log PATH] [--models PATH] [--service NAME|none] [--pool] [--json]\n"
    "       qavusage collect [--log PATH] [--db FILE|postgresql://...] [--server LABEL]\n"
    "                        [--service NAME|none] [--poll MS] [--resolve] [--once]\n"
    "       qavusage report [--db FILE|postgresql://...] [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "                       [--step hour|day|week|month] [--server LABEL]\n"
    "                       [--format table|csv|clients-csv|html] [--output FILE]\n"
    "       qavusage serve [--listen [ADDRESS]:PORT] [--allow NETWORK,...] [--log PATH]\n"
    "                      [--models PATH] [--service NAME|none] [--per-address] [--pool]\n"
    "                      [--poll MS] [--max-connections N] [--per-client N]\n"
    "                      [--timeout SECONDS]\n"
    "now shows the seats in use from the activity log; collect keeps a usage history in a\n"
    "database, and report reads it; serve answers Prometheus and a live page over HTTP.\n"
    "qavusage COMMAND --help says what a command's options and figures are.\n"
    "A Windows service of collect or serve runs qavusage --run-as-service NAME COMMAND ...,\n"
    "which the service manager starts (the installer package sets it up).\n";

namespace {

// The exit codes listed here follow RunNow. 1 comes from Wrong, for an unknown argument or an
// option missing its value. 2 comes from ExitCode when the summary fails, and from ShowPool when
// --pool fails; in that last case the server's figures are written before the exit.
const char kNowHelp[] =
    "usage: qavusage now [--log PATH] [--models PATH] [--service NAME|none] [--pool] [--json]\n"
    "\n"
    "What is in use now, read from the activity log the server writes: per model its seats,\n"
    "the seats in use and free, and the requests of the server's current run; per client\n"
    "address the seats it holds and how often it was refused. A stopped service holds no\n"
    "seat and has none free.\n"
    "\n"
    "  --log PATH        the activity log (default: the machine variable QAV_LIN_LOGFILE)\n"
    "  --models PATH     the model file, to tell what changed since the start (default:\n"
    "                    QAV_LIN_LICENSE)\n"
    "  --service NAME    the service asked whether the server runs (default QavlinServer);\n"
    "                    none where no service on this machine writes the log\n"
    "  --pool            also the seat pool that QAV_LIN_POOL names, as etcd has it: the\n"
    "                    servers in it and what each holds, and per model its count (the\n"
    "                    smallest of the servers'), the seats held and free, and through whom\n"
    "  --json            the same as JSON, for scripts\n"
    "\n"
    "Columns: seats; in use; free; peak (the most in use at once in this run); taken;\n"
    "no seat (takes refused for want of a free seat); by policy (takes refused by the seat\n"
    "policy while a seat was free); returned (seats given back); return refused (give-backs\n"
    "refused: none was in use).\n"
    "\n"
    "Exit codes: 0 shown; 1 the command line is wrong; 2 the log or the model file cannot be\n"
    "used, or (--pool) no pool is named or it cannot be read; the server's own figures are\n"
    "shown all the same.\n";

// --poll is given here as 10 to 3600000 ms, but as 10 to 60000 ms for serve, so each text must
// follow its own command's limit. Exit 3 is kExitNewer, which ExitCode gives for kNewerHistory.
const char kCollectHelp[] =
    "usage: qavusage collect [--log PATH] [--db FILE|postgresql://...] [--server LABEL]\n"
    "                        [--service NAME|none] [--poll MS] [--resolve] [--once]\n"
    "\n"
    "Follows the activity log as the server writes it and stores every request line, with\n"
    "the time it was seen, in a usage history: a SQLite file or a PostgreSQL database. It\n"
    "carries on where the history says after its own stop, a restart of the server or a\n"
    "fault of the database. Time no collector watched is no data in every report.\n"
    "\n"
    "  --log PATH        the activity log (default: QAV_LIN_LOGFILE)\n"
    "  --db TARGET       a SQLite file, or postgresql://USER@HOST[:PORT]/DATABASE with the\n"
    "                    password in ~/.pgpass or PGPASSWORD (default: QAV_USAGE_DB, else\n"
    "                    qavlin-usage.db)\n"
    "  --server LABEL    the label of this server's rows (default: this computer's name)\n"
    "  --service NAME    the service whose stops end the server's runs (default\n"
    "                    QavlinServer); none where the log comes from another machine\n"
    "  --poll MS         how often the log is read, 10 to 3600000 ms (default 250)\n"
    "  --resolve         store the host name of each new client address\n"
    "  --once            store what is written so far, then stop\n"
    "\n"
    "Exit codes: 0 stopped as asked (with --once: all stored); 1 the command line is wrong;\n"
    "2 the log cannot be read or is not an activity log, or with --once the database could\n"
    "not be used 5 times in a row; 3 the database was written by a newer version.\n";

// Its exit codes use the same numbers as ExitCode: 2 for kExitInput and 3 for kExitNewer. The
// default range, from 29 days back to today with today included, covers 30 days.
const char kReportHelp[] =
    "usage: qavusage report [--db FILE|postgresql://...] [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "                       [--step hour|day|week|month] [--server LABEL]\n"
    "                       [--format table|csv|clients-csv|html] [--output FILE]\n"
    "\n"
    "Seat usage from the usage history, per model and period, and per client address.\n"
    "\n"
    "  --db TARGET       as for collect (default: QAV_USAGE_DB, else qavlin-usage.db)\n"
    "  --from DAY        the first day (default: 29 days before today)\n"
    "  --to DAY          the last day, included (default: today)\n"
    "  --step STEP       the periods: local hours, days, weeks from Monday or months\n"
    "                    (default day)\n"
    "  --server LABEL    only this server's rows (default: every server)\n"
    "  --format FORMAT   table (default), csv, clients-csv (a row per client address and\n"
    "                    model) or html (one page with charts, nothing fetched)\n"
    "  --output FILE     write there instead of to the standard output\n"
    "\n"
    "Figures per period: watched (the time a collector watched; * marks less than a quarter\n"
    "of the time that passed); seats; peak (the most in use at once); 95% and 99% (the level\n"
    "not exceeded for that share of the watched time); average in use, and use as a share of\n"
    "the seats; at limit (the share of the watched time with every seat in use); requests;\n"
    "no seat (takes refused for want of a free seat) and no seat% (their share of the takes\n"
    "the policy let through); by policy (takes refused while a seat was free). A period no\n"
    "collector watched shows no data, never a zero. Then the server's runs, the times no\n"
    "collector watched, and per client address its requests, refusals, seat-hours and the\n"
    "most seats it held.\n"
    "\n"
    "Exit codes: 0 written; 1 the command line is wrong; 2 the history cannot be read or the\n"
    "output cannot be written; 3 the database was written by a newer version.\n";

const char kServeHelp[] =
    "usage: qavusage serve [--listen [ADDRESS]:PORT] [--allow NETWORK,...] [--log PATH]\n"
    "                      [--models PATH] [--service NAME|none] [--per-address] [--pool]\n"
    "                      [--poll MS] [--max-connections N] [--per-client N]\n"
    "                      [--timeout SECONDS]\n"
    "\n"
    "Follows the activity log as the server writes it and answers over HTTP: /metrics for\n"
    "Prometheus, /api/now (what now --json says), /api/live and a live page on /, and\n"
    "/healthz.\n"
    "\n"
    "  --listen WHERE        the address and port to answer on (default 127.0.0.1:9737);\n"
    "                        :PORT answers on every address\n"
    "  --allow NETWORKS      IPv4 addresses and networks that may connect, as\n"
    "                        10.1.0.0/16,192.168.4.7; others are closed and counted\n"
    "  --log, --models, --service   as for now\n"
    "  --per-address         metrics per client address as well\n"
    "  --pool                the seat pool QAV_LIN_POOL names as well, read from etcd\n"
    "  --poll MS             how often the log is read, 10 to 60000 ms (default 250)\n"
    "  --max-connections N   connections answered at once, 1 to 1024 (default 64)\n"
    "  --per-client N        of them from one address, 1 to 1024 (default 16)\n"
    "  --timeout SECONDS     from a connection to its answer, 1 to 300 (default 10)\n"
    "\n"
    "Exit codes: 0 stopped by Ctrl+C or a service manager; 1 the command line is wrong; 2 the\n"
    "log cannot be read, the address cannot be listened on, or (--pool) no usable pool is\n"
    "named.\n";

}  // namespace

// Returns nullptr for every name but these four, which main turns into an unknown command with
// kExitUsage. main gives now and collect their own branches and sends every other known name to
// report or serve by a single comparison, so a name added here without its own branch in main
// would run serve.
const char* CommandHelp(const std::string& command) {
    return command == "now"       ? kNowHelp
           : command == "collect" ? kCollectHelp
           : command == "report"  ? kReportHelp
           : command == "serve"   ? kServeHelp
                                  : nullptr;
}
