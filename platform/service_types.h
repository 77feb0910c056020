// The values and records that the service roles of the platform share (service_manager.h,
// service_process.h): as the Windows service control manager defines them.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Values as the Windows service control manager defines them.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceInteractiveProcess = 0x100;
constexpr uint32_t kServiceAcceptStop = 1;
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceErrorNormal = 1;
constexpr uint32_t kScManagerAllAccess = 0xF003F;
constexpr uint32_t kScManagerConnect = 0x1;
constexpr uint32_t kServiceQueryStatus = 0x4;
constexpr uint32_t kServiceQueryConfig = 0x1;
constexpr uint32_t kServiceAllAccess = 0xF01FF;

// The seven fields of a service status record, in their order.
struct ServiceStatus {
    uint32_t dwServiceType = 0;
    uint32_t dwCurrentState = 0;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

struct ServiceConfig {
    uint32_t type = 0;
    uint32_t start_type = 0;
    std::string binary_path;
    std::string display_name;
};

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    uint32_t access = 0;
    uint32_t type = 0;
    uint32_t start_type = 0;
    uint32_t error_control = 0;
    std::string binary_path;  // the command line the manager runs
};

using ServiceMainFunction = void (*)(uint32_t argc, char** argv);
using ControlHandlerFunction = void (*)(uint32_t control);

}  // namespace platform
