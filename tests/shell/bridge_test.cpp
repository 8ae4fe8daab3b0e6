#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm {
namespace {

// One run of a window's bridge. Steps: "connect" (a document of the page
// connects, as its boot script does once), "leave" (the page starts to load
// another document, or its process ended), "call N" (the page calls with id N),
// "answer K" (the back end answers the K-th call made, counted from 0).
// Answers the ids of the replies the page was sent, in order.
std::vector<double> run(const std::vector<std::string>& steps) {
    struct Made {
        qint64 id;
        std::uint64_t document;
    };
    std::vector<Made> calls;
    Bridge* bridge_ptr = nullptr;
    Bridge bridge(
        [&](qint64 id, const QString&, const QString&) {
            calls.push_back({id, bridge_ptr->document()});
        },
        nullptr, nullptr);
    bridge_ptr = &bridge;
    std::vector<double> replies;
    QObject::connect(&bridge, &Bridge::reply, [&](double id, bool ok, const QString& payload) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(payload, QStringLiteral("null"));
        replies.push_back(id);
    });
    for (const std::string& step : steps) {
        if (step == "connect") {
            bridge.connected();
        } else if (step == "leave") {
            bridge.end_document();
        } else if (step.rfind("call ", 0) == 0) {
            bridge.call(std::stod(step.substr(5)), QStringLiteral("plugin:app|version"), QStringLiteral("{}"));
        } else if (step.rfind("answer ", 0) == 0) {
            const Made& made = calls.at(std::stoul(step.substr(7)));
            bridge.answer(made.document, made.id, true, QStringLiteral("null"));
        } else {
            ADD_FAILURE() << "unknown step " << step;
        }
    }
    return replies;
}

struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<double> replies;
};

TEST(Bridge, AnswersReachOnlyTheDocumentThatCalled) {
    const Case cases[] = {
        {"answered in its own document, in any order", {"connect", "call 1", "call 2", "answer 1", "answer 0"}, {2, 1}},
        {"an answer that comes once the page loaded again is dropped",
         {"connect", "call 1", "connect", "answer 0"},
         {}},
        {"the later document's call of the same id gets only its own answer",
         {"connect", "call 7", "connect", "call 7", "answer 0", "answer 1"},
         {7}},
        {"each of several reloads drops what its predecessors left",
         {"connect", "call 1", "connect", "call 2", "connect", "call 3", "answer 0", "answer 1", "answer 2"},
         {3}},
        {"a call answered before the next document connects still reaches its own",
         {"connect", "call 4", "answer 0", "connect"},
         {4}},
        {"ids the page chose far from zero or below it pass unchanged",
         {"connect", "call 4503599627370497", "call -2", "answer 0", "answer 1"},
         {4503599627370497.0, -2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.steps), c.replies);
    }
}

// A page reloaded with 60,000 calls queued got dozens of answers meant for the
// document before it, some after its own bridge was up.
TEST(Bridge, ADocumentEndsWhenItsPageLoadsAnotherOneOrItsProcessEnds) {
    const Case cases[] = {
        {"answers that come between the start of the load and the next connection are dropped",
         {"connect", "call 1", "call 2", "leave", "answer 0", "connect", "answer 1"},
         {}},
        {"a call the going document still makes is answered to nobody",
         {"connect", "leave", "call 3", "answer 0", "connect", "call 4", "answer 1"},
         {4}},
        {"the next document's calls are answered as usual",
         {"connect", "call 1", "leave", "connect", "call 1", "answer 1", "answer 0"},
         {1}},
        {"a load that ends the page twice over (a reload after a process end) drops the same",
         {"connect", "call 5", "leave", "leave", "call 6", "connect", "answer 0", "answer 1", "call 7", "answer 2"},
         {7}},
        {"nothing is answered before the first document connects",
         {"call 1", "answer 0", "connect", "call 2", "answer 1"},
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.steps), c.replies);
    }
}

TEST(Bridge, EveryConnectionIsANewDocumentAndStillTellsTheWindow) {
    int told = 0;
    Bridge bridge([](qint64, const QString&, const QString&) {}, nullptr, [&] { ++told; });
    const std::uint64_t first = bridge.document();
    bridge.connected();
    bridge.connected();
    EXPECT_EQ(told, 2);
    EXPECT_EQ(bridge.document(), first + 2);
}

}  // namespace
}  // namespace qm
