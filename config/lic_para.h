// The fixed names by which the system is configured, and the two path lookups.
#pragma once

#include <string>

class CQavLinLicPara {
  public:
    CQavLinLicPara();
    virtual ~CQavLinLicPara() = default;

    std::string m_strServiceName;   // "QavlinServer": service name, display name, event source
    std::string m_strModelFileVar;  // machine variable holding the model file's full path
    std::string m_strLogFileVar;    // machine variable holding the activity log's full path
};

// The one instance, ready before the entry routine runs and read-only afterwards.
extern const CQavLinLicPara& theLicPara;

// The model file's path exactly as configured (blanks kept), or "" when it is not set.
// `trouble` as for LogFilePath.
std::string ModelFilePath(std::string* trouble = nullptr);

// The activity log's path trimmed of white space, or "" when it is not set or blank.
// `trouble`, when given, is set as GetMachineEnvVar sets it: why the machine's variable table
// cannot be read at all, or "".
std::string LogFilePath(std::string* trouble = nullptr);

// The machine variable that names the seat policy file.
constexpr const char kPolicyFileVar[] = "QAV_LIN_POLICY";
// The seat policy file's path trimmed of white space, or "" when no policy is configured.
// `trouble` as for LogFilePath: a table that cannot be read does not say there is no policy.
std::string PolicyFilePath(std::string* trouble = nullptr);

// The machine variable in which `qavpolicy apply` records the version of the policy file it
// checked (qav::policy::VersionStamp of its text): a running server puts a changed file in
// force only when the text it reads is the one applied.
constexpr const char kPolicyAppliedVar[] = "QAV_LIN_POLICY_APPLIED";
// Its value trimmed of white space, "" when none was applied.
std::string AppliedPolicyStamp();

// The machine variable that joins this server to a seat pool shared with other servers
// (docs/pool.md); its text trimmed of white space, "" when no pool is configured. `trouble`
// as for LogFilePath.
constexpr const char kPoolVar[] = "QAV_LIN_POOL";
std::string PoolSettingText(std::string* trouble = nullptr);

// The machine variable that asks each start to keep the previous run's log: a count of logs
// kept beside it as NAME.1 (the run before) up to NAME.N. Unset or 0: each start empties the
// log and keeps nothing.
constexpr const char kLogKeepVar[] = "QAV_LIN_LOGKEEP";
constexpr int kMostLogsKept = 99;
// The count; 0 when unset, blank or not a count from 0 to kMostLogsKept, and then `wrong` (when
// given) says what the variable holds, "" otherwise.
int LogKeepCount(std::string* wrong = nullptr);

// The machine variable that asks each start to carry the seats held at the end of the run
// before (read from its kept log, NAME.1) into the new seat table: "1" asks for it. Unset,
// blank or "0": every start begins with every seat free, as it always has.
constexpr const char kCarrySeatsVar[] = "QAV_LIN_CARRYSEATS";
// Whether it is asked for; `wrong` (when given) says what the variable holds when it is
// neither "0" nor "1" (then it is not asked for), "" otherwise.
bool CarrySeatsAsked(std::string* wrong = nullptr);
