#pragma once
// One worker thread that runs tasks in the order they were posted: a page's
// statements and file operations never overtake each other and never run on
// the event-loop thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qm {

class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();  // finishes what is queued, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Tasks posted after finish() are dropped.
    void post(std::function<void()> task);
    // Lets the thread end once the queue is empty; does not wait.
    void finish();
    bool finished() const { return done_.load(); }
    // finish(), then waits for the thread. Not from a task of this queue.
    void join();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool finishing_ = false;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace qm
