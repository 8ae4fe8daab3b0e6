#pragma once
// One worker thread that runs tasks in the order they were posted: a page's
// statements and file operations never overtake each other and never run on
// the event-loop thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
    bool finished() const;
    // finish(), then waits for the thread. Not from a task of this queue.
    void join();
    // For a task that will not return in time: it keeps its thread, which ends
    // unwaited for as soon as the task returns, and a new thread goes on with
    // the tasks behind it. Such a task must touch nothing that may be gone by
    // then. Not from a task of this queue. Each call leaves one more thread
    // running: the caller bounds how many it lets go.
    void let_go_of_current();

private:
    // Shared with the threads: one that was let go may outlive the queue.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool finishing = false;
        bool done = false;
        std::uint64_t generation = 0;  // the thread that runs the queue now
    };
    static void loop(const std::shared_ptr<State>& state, std::uint64_t generation);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace qm
