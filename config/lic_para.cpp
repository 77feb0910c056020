/*
 * Reads the server's settings from machine variables through GetMachineEnvVar and trims each value
 * except the model path. The log-keeping and seat-carrying settings become checked values, with a
 * message for people when one is malformed. All names come from one process-wide CQavLinLicPara
 * that is built once and never destroyed.
 */
#include "config/lic_para.h"

#include "common/immortal.h"
#include "common/text.h"
#include "config/machine_env.h"

CQavLinLicPara::CQavLinLicPara()
    : m_strServiceName("QavlinServer"),
      m_strModelFileVar("QAV_LIN_LICENSE"),
      m_strLogFileVar("QAV_LIN_LOGFILE") {}

namespace {

// When the service is stopped the process ends while the service thread may still be serving
// and reading these names.
qav::Immortal<CQavLinLicPara> g_licPara;

}  // namespace

const CQavLinLicPara& theLicPara = *g_licPara;

std::string ModelFilePath(std::string* trouble) {
    std::string path;
    // Unlike the other lookups, this path is returned untrimmed.
    GetMachineEnvVar(theLicPara.m_strModelFileVar, path, trouble);
    return path;
}

std::string PolicyFilePath(std::string* trouble) {
    std::string path;
    GetMachineEnvVar(kPolicyFileVar, path, trouble);
    return qav::Trim(path);
}

std::string AppliedPolicyStamp() {
    std::string stamp;
    // No `trouble` is asked for, so an unreadable table also gives "", just as when no policy was
    // applied.
    GetMachineEnvVar(kPolicyAppliedVar, stamp);
    return qav::Trim(stamp);
}

std::string PoolSettingText(std::string* trouble) {
    std::string text;
    GetMachineEnvVar(kPoolVar, text, trouble);
    return qav::Trim(text);
}

int LogKeepCount(std::string* wrong) {
    std::string text;
    GetMachineEnvVar(kLogKeepVar, text, nullptr);
    text = qav::Trim(text);
    int64_t count = 0;
    // Unset or blank reads as 0. "5" gives 5, while "100", "-1" or "5x" give 0 and set `wrong`.
    const bool read = text.empty() || (qav::ParseCount(text, kMostLogsKept, count));
    if (wrong != nullptr) {
        *wrong = read ? std::string()
                      : std::string(kLogKeepVar) + " is \"" + text + "\", not a count from 0 to " +
                            std::to_string(kMostLogsKept);
    }
    return read ? static_cast<int>(count) : 0;
}

std::string LogFilePath(std::string* trouble) {
    std::string path;
    GetMachineEnvVar(theLicPara.m_strLogFileVar, path, trouble);
    return qav::Trim(path);
}

bool CarrySeatsAsked(std::string* wrong) {
    std::string text;
    GetMachineEnvVar(kCarrySeatsVar, text, nullptr);
    text = qav::Trim(text);
    // The value is trimmed first, so " 1 " asks for carrying. "yes" does not, and it sets `wrong`.
    const bool known = text.empty() || text == "0" || text == "1";
    if (wrong != nullptr) {
        *wrong = known ? std::string()
                       : std::string(kCarrySeatsVar) + " is \"" + text + "\", not 0 or 1";
    }
    return text == "1";
}
