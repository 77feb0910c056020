// An environment variable set for one scope (POSIX tests): what was there before comes back
// when the scope ends, also when an assertion ends the test early, so that no later test
// runs with it. The time zone is read again both times, for TZ.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace qavtest {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* before = std::getenv(name);
        had_ = before != nullptr;
        before_ = had_ ? before : "";
        setenv(name, value, 1);
        tzset();
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), before_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
        tzset();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool had_ = false;
    std::string before_;
};

}  // namespace qavtest
