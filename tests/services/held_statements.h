#pragma once
// Statements that run until the test lets them go. "SELECT held()" blocks its
// thread without ever looking at the clock, as a long flat list of large calls
// does, so the SQL service gives up on it at its time limit; unlike such a
// list, it runs on until let_go(), however fast or busy the machine is. held()
// is registered on every SQLite connection the process opens once one of
// these exists (SQLite's automatic extensions).
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm::testing {

class HeldStatements {
public:
    static constexpr const char* kQuery = "SELECT held() AS held";

    HeldStatements() {
        static const int registered = sqlite3_auto_extension(reinterpret_cast<void (*)()>(&register_held));
        (void)registered;
        std::lock_guard lock(gate().mutex);
        gate().holding = true;
    }
    // Lets go, and waits until every held() call has returned.
    ~HeldStatements() {
        let_go();
        std::unique_lock lock(gate().mutex);
        gate().changed.wait(lock, [] { return gate().running == 0; });
    }
    HeldStatements(const HeldStatements&) = delete;
    HeldStatements& operator=(const HeldStatements&) = delete;

    // Every held() call returns; later ones return at once.
    void let_go() {
        std::lock_guard lock(gate().mutex);
        gate().holding = false;
        gate().changed.notify_all();
    }
    // held() calls under way now.
    int running() const {
        std::lock_guard lock(gate().mutex);
        return gate().running;
    }
    // Waits until `count` calls are under way; false if they are not within `limit`.
    bool wait_running(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock lock(gate().mutex);
        return gate().changed.wait_for(lock, limit, [count] { return gate().running >= count; });
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        int running = 0;
    };
    static Gate& gate() {
        static Gate g;
        return g;
    }
    static void held(sqlite3_context* context, int, sqlite3_value**) {
        std::unique_lock lock(gate().mutex);
        ++gate().running;
        gate().changed.notify_all();
        gate().changed.wait(lock, [] { return !gate().holding; });
        --gate().running;
        gate().changed.notify_all();
        sqlite3_result_int(context, 1);
    }
    static int register_held(sqlite3* db, char**, const sqlite3_api_routines*) {
        return sqlite3_create_function(db, "held", 0, SQLITE_UTF8, nullptr, &held, nullptr, nullptr);
    }
};

}  // namespace qm::testing
