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
    GetMachineEnvVar(theLicPara.m_strModelFileVar, path, trouble);
    return path;
}

std::string PolicyFilePath(std::string* trouble) {
    std::string path;
    GetMachineEnvVar(kPolicyFileVar, path, trouble);
    return qav::Trim(path);
}

std::string LogFilePath(std::string* trouble) {
    std::string path;
    GetMachineEnvVar(theLicPara.m_strLogFileVar, path, trouble);
    return qav::Trim(path);
}
