/*
 * An HTTP server on loopback stands in front of a real member. Each POST body is recorded, then
 * either forwarded to the real endpoint with its answer relayed, or answered with a status and
 * body the test set. The setters change fields under the mutex. Handle reads them when a request
 * arrives and again after the real answer, so a step run between a write and its answer can still
 * change that answer. The destructor stops the server and joins the listening thread.
 */
#include "tests/pool/stand_in_member.h"

#include <httplib.h>

#include <algorithm>

namespace pooltest {
namespace {

// A write is a transaction whose body mentions a put or a delete range; any other path or body
// counts as a read.
bool Writes(const httplib::Request& request) {
    return request.path == "/v3/kv/txn" &&
           (request.body.find("request_put") != std::string::npos ||
            request.body.find("request_delete_range") != std::string::npos);
}

}  // namespace

StandInMember::StandInMember(pool::Endpoint real)
    : real_(std::move(real)), server_(std::make_unique<httplib::Server>()) {
    // Every connection of a pool's client is kept open and holds a thread of the server:
    // enough of them for every server and tool a test starts.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_keep_alive_timeout(1);
    server_->Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        Handle(request, response);
    });
    // Bound and listening from here on: a connection waits in the queue until it is served.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // port_ is set before the thread starts, so endpoint() is usable once the constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

StandInMember::~StandInMember() {
    server_->stop();
    // Stop must come first: listen_after_bind only returns once the server is stopped, so join
    // would otherwise wait forever.
    thread_.join();
}

void StandInMember::Pass() {
    std::lock_guard<std::mutex> lock(mutex_);
    // body_ and writes_only_ are left as they are; with status_ at 0 the real answer is relayed,
    // so body_ goes unused.
    pass_ = true;
    status_ = 0;
    late_ = std::chrono::milliseconds(0);
    before_ = nullptr;
    after_ = nullptr;
}

void StandInMember::Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    pass_ = false;
    status_ = status;
    body_ = std::move(body);
    writes_only_ = false;
}

void StandInMember::PassThenAnswer(int status, std::string body, bool writes_only) {
    std::lock_guard<std::mutex> lock(mutex_);
    pass_ = true;
    status_ = status;
    body_ = std::move(body);
    writes_only_ = writes_only;
}

void StandInMember::LateNextWrite(std::chrono::milliseconds late) {
    std::lock_guard<std::mutex> lock(mutex_);
    late_ = late;
}

void StandInMember::AroundNextWrite(std::function<void()> before, std::function<void()> after) {
    std::lock_guard<std::mutex> lock(mutex_);
    before_ = std::move(before);
    after_ = std::move(after);
}

int StandInMember::Received(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(
        received_.begin(), received_.end(),
        [&](const std::string& body) { return body.find(text) != std::string::npos; }));
}

int StandInMember::WritesPassed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_passed_;
}

void StandInMember::Handle(const httplib::Request& request, httplib::Response& response) {
    const bool write = Writes(request);
    std::chrono::milliseconds late{0};
    std::function<void()> before;
    std::function<void()> after;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(request.body);
        if (write && pass_) {
            // Swapping takes the one-shot delay and steps and leaves empty ones behind, so only
            // this write gets them. Reads, and writes while answering, leave them for a later
            // write.
            std::swap(late, late_);
            std::swap(before, before_);
            std::swap(after, after_);
        }
    }
    if (before) {
        before();
    }
    // What to do is read as late as it can be: the test's steps around a write decide it.
    const auto own_answer = [&](int& status, std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        // With PassThenAnswer(500, "x", true), a read gets 0 and relays the real answer, while a
        // write gets 500 and "x".
        status = write || !writes_only_ ? status_ : 0;
        body = body_;
        return pass_;
    };
    int status = 0;
    std::string body;
    if (own_answer(status, body)) {
        httplib::Client real(real_.host, real_.port);
        real.set_read_timeout(30, 0);  // a test's bound, far above any member's answer
        const httplib::Result result =
            real.Post(request.path.c_str(), request.body, "application/json");
        if (!result) {
            // The real member could not be reached: 502 with no body, the write is not counted,
            // and `after` does not run.
            response.status = 502;
            return;
        }
        if (write) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++writes_passed_;
        }
        if (after) {
            after();
        }
        std::this_thread::sleep_for(late);
        own_answer(status, body);
        if (status == 0) {
            response.status = result->status;
            response.set_content(result->body, "application/json");
            return;
        }
    }
    response.status = status;
    response.set_content(body, "text/html");
}

}  // namespace pooltest
