#include "core/blob_sweep.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <thread>

#include "common/json_bytes.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

void ensure_application() {
    static int argc = 1;
    static char name[] = "blob_sweep_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: a static application would outlive Qt's own statics.
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs the event loop until `done` holds or five seconds pass.
template <class Done>
bool process_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

QString stash_large(BlobStore& store) {
    const QByteArray big(BlobStore::kInlineLimit + 1, 'x');
    auto out = store.externalize(bytes_to_json(big), "main");
    return out ? out.value().toObject().value("__blob__").toString() : QString();
}

TEST(BlobSweep, RunsWhileBytesWaitAndGivesThemBackOnceTheyLeft) {
    ensure_application();
    BlobStore store;
    int given_back = 0;
    BlobSweep sweep(store, 20ms, [&] { ++given_back; });
    EXPECT_TRUE(sweep.sleeping());  // nothing stashed yet
    sweep.stashed();
    EXPECT_TRUE(sweep.sleeping());  // an answer without blobs wakes nothing

    const QString token = stash_large(store);
    ASSERT_FALSE(token.isEmpty());
    sweep.stashed();
    ASSERT_TRUE(process_until([&] { return given_back > 0; }));
    EXPECT_FALSE(sweep.sleeping());  // the bytes still wait

    const int before_fetch = given_back;
    ASSERT_TRUE(store.take(token, store.window_key("main")).has_value());
    ASSERT_TRUE(process_until([&] { return sweep.sleeping(); }));
    EXPECT_EQ(given_back, before_fetch + 1);  // one sweep after the bytes left
}

TEST(BlobSweep, AStashOnAnotherThreadWakesIt) {
    ensure_application();
    BlobStore store;
    int given_back = 0;
    BlobSweep sweep(store, 20ms, [&] { ++given_back; });
    std::thread answering([&] {
        (void)stash_large(store);
        sweep.stashed();
    });
    answering.join();
    EXPECT_TRUE(process_until([&] { return given_back > 0 && !sweep.sleeping(); }));
}

}  // namespace
}  // namespace qm
