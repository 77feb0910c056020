// The Linux service manager stand-in keeps each service in files under ROOT/services:
// NAME.service (its entry), NAME.status (what it last reported, and its process), NAME.ctl
// (a FIFO on which its dispatcher takes controls). The first two use the key=value text form
// of the machine environment table.
#pragma once

#include <string>

#include "platform/service_host.h"

namespace platform {

std::string ServicesDir();  // created on first use; "" when it cannot be
std::string ServiceFile(const std::string& name, const char* suffix);

bool ReadServiceEntry(const std::string& name, ServiceDefinition& entry);
bool WriteServiceEntry(const ServiceDefinition& entry);

struct StatusRecord {
    ServiceStatus status;
    long pid = 0;  // the service's process; 0 when none was started
};

// The status as the manager sees it: stopped when nothing was reported or the process that
// reported it is gone.
StatusRecord ReadServiceStatus(const std::string& name, uint32_t configured_type);
bool WriteServiceStatus(const std::string& name, const StatusRecord& record);

}  // namespace platform
