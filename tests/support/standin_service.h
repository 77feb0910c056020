// A service entry in the Linux stand-in manager's own root: installed, and stopped since no
// process of it runs. The usage tools ask the real stand-in how it stands.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/service_manager.h"
#include "tests/support/scoped_env.h"

namespace qavtest {

class StoppedService {
  public:
    StoppedService(const std::string& root, const std::string& name)
        : root_((std::filesystem::remove_all(root), root)), env_("QAVLIN_ROOT", root_.c_str()) {
        platform::ServiceManager& manager = platform::TheServiceManager();
        const platform::ScopedManager all(manager,
                                          manager.OpenManager(platform::kScManagerAllAccess));
        platform::ServiceDefinition entry;
        entry.name = name;
        entry.type = platform::kServiceWin32OwnProcess;
        entry.binary_path = "/bin/true";
        installed_ =
            all.valid() &&
            platform::ScopedService(manager, manager.CreateServiceEntry(all.get(), entry)).valid();
    }
    bool installed() const { return installed_; }

  private:
    std::string root_;
    ScopedEnv env_;
    bool installed_ = false;
};

}  // namespace qavtest
