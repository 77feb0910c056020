/*
 * Runs a detached worker that takes addresses off a queue one at a time and calls the lookup with
 * the mutex released. Ask fills the queue, Answers drains the found list, and WaitForAll waits
 * until both the queue and the lookup under way are done. All state sits in Shared behind one
 * mutex and one condition variable. The worker holds its own shared_ptr to that state, so it
 * outlives the HostNames object, whose destructor only sets stop.
 */
#include "usage/history/host_names.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace usage {

struct HostNames::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Answer> waiting;  // host not yet looked up
    std::vector<Answer> found;
    // Counts the lookup in progress, whose address is already off the queue but not yet in found,
    // so WaitForAll cannot return between the two.
    size_t under_way = 0;
    bool stop = false;
};

HostNames::HostNames(Lookup lookup) : shared_(std::make_shared<Shared>()) {
    // The thread keeps what it shares alive itself, and is never joined: a lookup the name
    // service never answers must not hold up the end of the program.
    std::thread([shared = shared_, lookup = std::move(lookup)] {
        std::unique_lock<std::mutex> lock(shared->mutex);
        for (;;) {
            // stop wins over waiting work: addresses still queued at destruction are dropped
            // unanswered.
            shared->changed.wait(lock, [&] { return shared->stop || !shared->waiting.empty(); });
            if (shared->stop) {
                return;
            }
            Answer answer = std::move(shared->waiting.front());
            shared->waiting.pop_front();
            ++shared->under_way;
            lock.unlock();
            std::string host;
            // A failed lookup still yields an answer, with host left empty.
            if (lookup(answer.address, host)) {
                answer.host = std::move(host);
            }
            lock.lock();
            --shared->under_way;
            shared->found.push_back(std::move(answer));
            shared->changed.notify_all();
        }
    }).detach();
}

HostNames::~HostNames() {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->changed.notify_all();
}

bool HostNames::Ask(const std::string& address, int64_t seen_ms) {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->waiting.size() >= kMostWaiting) {
        return false;
    }
    shared_->waiting.push_back({address, "", seen_ms});
    shared_->changed.notify_all();
    return true;
}

std::vector<HostNames::Answer> HostNames::Answers() {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<Answer> answers;
    answers.swap(shared_->found);
    return answers;
}

bool HostNames::WaitForAll(int ms) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::milliseconds(ms), [this] {
        return shared_->waiting.empty() && shared_->under_way == 0;
    });
}

}  // namespace usage
