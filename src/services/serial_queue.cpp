/*
 * Runs posted tasks one by one on a worker thread, in posting order. The queue and every worker
 * share State, and its generation number says which thread currently owns the queue. finish lets
 * the owner drain what is queued and then set done. let_go_of_current bumps the generation, so the
 * old thread returns after its current task and a fresh thread carries on.
 */
#include "services/serial_queue.h"

namespace qm {

// state_ is declared before thread_, so it is already set when the lambda copies it.
SerialQueue::SerialQueue() : state_(std::make_shared<State>()), thread_([state = state_] { loop(state, 0); }) {}

SerialQueue::~SerialQueue() { join(); }

void SerialQueue::join() {
    finish();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finishing) return;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_all();
}

void SerialQueue::finish() {
    {
        std::lock_guard lock(state_->mutex);
        state_->finishing = true;
    }
    state_->wake.notify_all();
}

bool SerialQueue::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

void SerialQueue::let_go_of_current() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state_->mutex);
        generation = ++state_->generation;
    }
    // Detached first: assigning to a joinable std::thread calls std::terminate.
    thread_.detach();
    thread_ = std::thread([state = state_, generation] { loop(state, generation); });
}

void SerialQueue::loop(const std::shared_ptr<State>& state, std::uint64_t generation) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(
                lock, [&] { return state->generation != generation || state->finishing || !state->tasks.empty(); });
            // A replaced thread returns without setting done; done belongs to the current owner.
            if (state->generation != generation) return;  // let go: a successor runs the queue
            // Reached only when finishing is set. Tasks still queued run first, and the loop ends
            // once the queue is empty.
            if (state->tasks.empty()) break;
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        task();
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
}

}  // namespace qm
