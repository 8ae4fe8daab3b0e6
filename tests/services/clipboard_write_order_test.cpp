// The order of the pages' clipboard writes, whatever order they get ready in.
#include "services/clipboard_write_order.h"

#include <gtest/gtest.h>
#include <QJsonValue>
#include <map>
#include <string>
#include <vector>

namespace qm {
namespace {

// One step of a case: "ask X", "ready X" or "fail X" for the write named X.
struct Step {
    // Compared as a string in the loop: "ask" and "ready" are matched by name, and any other verb
    // is taken as a failure, which the cases spell "fail".
    const char* verb;
    // One letter per write: it keys the tickets and answers maps, and it is appended to the put
    // string when that write's put callback runs.
    char write;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string put;                      // what reached the clipboard, in order
    std::map<char, std::string> answers;  // "ok", the overtaken text's mark "overtaken", or the failure
    // Writes still held by the order after the last step, compared with waiting(); cases that
    // leave it out expect zero.
    std::size_t waiting_after = 0;
};

// Each case replays its steps against a fresh order and checks three things: which writes were put
// and in what order, the single answer each write got, and how many writes are still held. In "a
// write still getting ready", B is ready but C, asked after it, never is. So B's put waits, B and
// C stay unanswered, and 2 remain waiting.
TEST(ClipboardWriteOrder, TheClipboardEndsWithTheLastWriteAskedForThatCouldBeMade) {
    const std::vector<Case> cases = {
        {"one write", {{"ask", 'A'}, {"ready", 'A'}}, "A", {{'A', "ok"}}},
        {"a text asked after an image still decoding: the image never lands",
         {{"ask", 'I'}, {"ask", 'T'}, {"ready", 'T'}, {"ready", 'I'}},
         "T",
         {{'I', "overtaken"}, {'T', "ok"}}},
        {"a large image, then a small one that decodes first",
         {{"ask", 'L'}, {"ask", 'S'}, {"ready", 'S'}, {"ready", 'L'}},
         "S",
         {{'L', "overtaken"}, {'S', "ok"}}},
        {"ready in the order asked: each lands",
         {{"ask", 'A'}, {"ready", 'A'}, {"ask", 'B'}, {"ready", 'B'}},
         "AB",
         {{'A', "ok"}, {'B', "ok"}}},
        {"an earlier write ready first waits for the later one, then gives way to it",
         {{"ask", 'A'}, {"ask", 'B'}, {"ready", 'A'}, {"ready", 'B'}},
         "B",
         {{'A', "overtaken"}, {'B', "ok"}}},
        {"the later write fails: the earlier one, ready and waiting, goes after all",
         {{"ask", 'A'}, {"ask", 'B'}, {"ready", 'A'}, {"fail", 'B'}},
         "A",
         {{'A', "ok"}, {'B', "bad bytes"}}},
        {"the later write fails first: the earlier one lands once ready",
         {{"ask", 'A'}, {"ask", 'B'}, {"fail", 'B'}, {"ready", 'A'}},
         "A",
         {{'A', "ok"}, {'B', "bad bytes"}}},
        {"three asked, the middle one ready first: only the last lands",
         {{"ask", 'A'}, {"ask", 'B'}, {"ask", 'C'}, {"ready", 'B'}, {"ready", 'C'}, {"ready", 'A'}},
         "C",
         {{'A', "overtaken"}, {'B', "overtaken"}, {'C', "ok"}}},
        {"a write still getting ready holds those before it, and answers none",
         {{"ask", 'A'}, {"ready", 'A'}, {"ask", 'B'}, {"ask", 'C'}, {"ready", 'B'}},
         "A",
         {{'A', "ok"}},
         2},
        {"every write fails: nothing is put",
         {{"ask", 'A'}, {"ask", 'B'}, {"fail", 'A'}, {"fail", 'B'}},
         "",
         {{'A', "bad bytes"}, {'B', "bad bytes"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardWriteOrder order;
        std::map<char, ClipboardWriteOrder::Ticket> tickets;
        std::map<char, std::string> answers;
        std::string put;
        for (const Step& step : c.steps) {
            const std::string verb = step.verb;
            const char w = step.write;
            if (verb == "ask") {
                // The callback records each write's outcome once, and the ASSERT fails the case if
                // the order answers a write twice. A success becomes "ok", the order's own
                // overtaken text becomes "overtaken", and any other error keeps its text, which
                // for the fail steps is "bad bytes".
                tickets[w] = order.ask([&answers, w](Result<QJsonValue> r) {
                    ASSERT_EQ(answers.count(w), 0u) << w << " answered twice";
                    if (r) {
                        answers[w] = "ok";
                    } else if (r.error().text == ClipboardWriteOrder::overtaken_text()) {
                        answers[w] = "overtaken";
                    } else {
                        answers[w] = r.error().text.toStdString();
                    }
                });
            } else if (verb == "ready") {
                // tickets.at throws for a letter never asked, so every case must ask a write
                // before making it ready or failing it.
                order.ready(tickets.at(w), [&put, w] { put += w; });
            } else {
                order.failed(tickets.at(w), fail("bad bytes"));
            }
        }
        EXPECT_EQ(put, c.put);
        EXPECT_EQ(answers, c.answers);
        // Writes that were asked but never made ready or failed stay counted here, even when
        // others after them have landed.
        EXPECT_EQ(order.waiting(), c.waiting_after);
    }
}

// The clipboard is put before the write is answered, and an answer may ask for
// the next write at once.
TEST(ClipboardWriteOrder, AnAnswerComesAfterThePutAndMayAskAgain) {
    ClipboardWriteOrder order;
    std::string log;
    ClipboardWriteOrder::Ticket second = 0;
    // The first answer asks a second write from inside its own callback, so the order must accept
    // ask while it is delivering an answer. second stays 0 until that callback runs, which is what
    // the ASSERT_NE after ready checks.
    const auto first = order.ask([&](Result<QJsonValue> r) {
        log += r ? "answered;" : "failed;";
        second = order.ask([&](Result<QJsonValue>) { log += "second answered;"; });
    });
    order.ready(first, [&] { log += "put;"; });
    ASSERT_NE(second, 0u);
    // Tickets grow with each ask, so a ticket asked later compares greater than any asked before
    // it.
    EXPECT_GT(second, first);
    order.ready(second, [&] { log += "put second;"; });
    // The log shows that each write is put before it is answered, and that the write asked inside
    // the first answer is put only once ready is called for it.
    EXPECT_EQ(log, "put;answered;put second;second answered;");
    EXPECT_EQ(order.waiting(), 0u);
}

}  // namespace
}  // namespace qm
