// The registry side of the machine environment, on the real (Wine's) registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "config/machine_env.h"

namespace {

const char kKey[] = "System\\CurrentControlSet\\Control\\Session Manager\\Environment";

void SetRaw(const char* name, DWORD type, const std::string& data) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

DWORD TypeOf(const char* name) {
    HKEY key;
    DWORD type = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        RegQueryValueExA(key, name, nullptr, &type, nullptr, nullptr);
        RegCloseKey(key);
    }
    return type;
}

TEST(RegistryEnv, ExpandStringComesBackUnexpandedAndSetMakesItPlain) {
    const char* name = "QAV_TEST_EXPAND";
    SetRaw(name, REG_EXPAND_SZ, std::string("%SystemRoot%\\x.log", 19));
    std::string text;
    EXPECT_EQ(GetMachineEnvVar(name, text), 0);
    EXPECT_EQ(text, "%SystemRoot%\\x.log");
    ASSERT_EQ(SetMachineEnvVar(name, "plain"), 0);
    EXPECT_EQ(TypeOf(name), static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(DeleteMachineEnvVar(name), 0);
}

TEST(RegistryEnv, DataWithoutTerminatorIsCutAtItsSize) {
    const char* name = "QAV_TEST_NO_NUL";
    SetRaw(name, REG_SZ, "abc");  // three bytes, no zero byte
    std::string text;
    EXPECT_EQ(GetMachineEnvVar(name, text), 0);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(DeleteMachineEnvVar(name), 0);
}

TEST(RegistryEnv, ProcessEnvironmentIsNeverConsulted) {
    SetEnvironmentVariableA("QAV_TEST_PROCESS_ONLY", "x");
    std::string text = "stale";
    EXPECT_EQ(GetMachineEnvVar("QAV_TEST_PROCESS_ONLY", text), -1);
    EXPECT_EQ(text, "");
}

}  // namespace
