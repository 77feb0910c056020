// A member of the etcd cluster as a pool's servers see it, standing in front of a real one
// on loopback: it passes each request on and gives back the real member's answer, or does
// what a test tells it to instead (answers late, answers what etcd never would, runs a step
// of the test between a write and its answer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pool/pool_setting.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pooltest {

class StandInMember {
  public:
    explicit StandInMember(pool::Endpoint real);
    ~StandInMember();
    StandInMember(const StandInMember&) = delete;
    StandInMember& operator=(const StandInMember&) = delete;

    pool::Endpoint endpoint() const { return {"127.0.0.1", port_}; }

    // Passes every request on, as the real member, and forgets what it was told to do.
    void Pass();
    // Answers every request with this, passing none on.
    void Answer(int status, std::string body);
    // Passes every request on (or only the writes, the others as the real member), but
    // answers them with this instead of the real member's answer.
    void PassThenAnswer(int status, std::string body, bool writes_only = false);
    // The next write passed on (a transaction that puts or deletes) is done at once by the
    // real member, and its answer held back this long.
    void LateNextWrite(std::chrono::milliseconds late);
    // Around the next write: `before` runs before it is passed on, `after` once the real
    // member did it and before its answer goes back. Either may be empty; what they tell
    // this stand-in to do applies to that write already.
    void AroundNextWrite(std::function<void()> before, std::function<void()> after);

    // Requests received whose body holds `text`.
    int Received(const std::string& text) const;
    // Writes the real member answered.
    int WritesPassed() const;

  private:
    void Handle(const httplib::Request& request, httplib::Response& response);

    pool::Endpoint real_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    bool pass_ = true;
    int status_ = 0;  // 0: the real member's answer
    std::string body_;
    bool writes_only_ = false;
    std::chrono::milliseconds late_{0};
    std::function<void()> before_;
    std::function<void()> after_;
    std::vector<std::string> received_;
    int writes_passed_ = 0;
};

}  // namespace pooltest
