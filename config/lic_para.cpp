#include "config/lic_para.h"

#include <new>

#include "common/text.h"
#include "config/machine_env.h"

CQavLinLicPara::CQavLinLicPara()
    : m_strServiceName("QavlinServer"),
      m_strModelFileVar("QAV_LIN_LICENSE"),
      m_strLogFileVar("QAV_LIN_LOGFILE") {}

namespace {

// Built in place and never destroyed: when the service is stopped the process ends while the
// service thread may still be serving and reading these names, so they must outlive every
// thread rather than go away with the static destructors.
alignas(CQavLinLicPara) unsigned char g_licParaStorage[sizeof(CQavLinLicPara)];

}  // namespace

const CQavLinLicPara& theLicPara = *new (g_licParaStorage) CQavLinLicPara();

std::string ModelFilePath() {
    std::string path;
    GetMachineEnvVar(theLicPara.m_strModelFileVar, path);
    return path;
}

std::string LogFilePath(std::string* trouble) {
    std::string path;
    GetMachineEnvVar(theLicPara.m_strLogFileVar, path, trouble);
    return qav::Trim(path);
}
