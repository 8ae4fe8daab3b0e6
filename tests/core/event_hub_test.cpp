/*
 * Checks EventHub and the event plug-in built on it. Pages listen to named events with a target
 * and a channel, and emit, emit_to and broadcast become deliveries whose envelope carries the
 * event, the listener id and the payload. The invoke helper drives the plug-in as a page would and
 * returns its answer, recording an error text when asked. The EventHold tests use the hub
 * directly. For a page named in hold_until_listened, broadcasts of the chosen events are kept
 * while it has no listener, released in order to its first listener and numbered with ack values.
 * They are kept again if the page goes before acknowledging them.
 */
#include "core/event_hub.h"

#include <gtest/gtest.h>

#include <utility>

#include "services/event_service.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

QJsonValue invoke(testing::FakeApp& app, Plugin& plugin, const QString& label, const QString& command,
                  const QJsonObject& args, QString* error = nullptr) {
    QJsonValue answer;
    // Only a successful value is copied out; a failure goes to error when a pointer is given, and
    // otherwise the answer stays a null QJsonValue.
    Invocation inv{command, args, Caller{label, true}, [&](Result<QJsonValue> r) {
                       if (r)
                           answer = r.value();
                       else if (error)
                           *error = r.error().text;
                   }};
    // Every command used here must be one the plug-in takes; an unknown one fails the test at
    // once.
    EXPECT_TRUE(plugin.handle(app, inv));
    return answer;
}

TEST(Events, EmitReachesEveryListenerOfTheNameWithTheEnvelope) {
    testing::FakeApp app;
    auto plugin = event_plugin();
    const QJsonObject any{{"kind", "Any"}};
    // The listen answer is the new listener's id, later found in the envelope; the handler
    // "__CHANNEL__:7" is read as channel 7, while the next listens pass plain numbers.
    const qint64 main_id = invoke(app, *plugin, "main", "listen",
                                  {{"event", "clipboard-change"}, {"target", any}, {"handler", "__CHANNEL__:7"}})
                               .toInteger();
    invoke(app, *plugin, "settings", "listen", {{"event", "clipboard-change"}, {"target", any}, {"handler", 3}});
    invoke(app, *plugin, "settings", "listen", {{"event", "other"}, {"target", any}, {"handler", 4}});

    const QJsonObject payload{{"type", "text"}, {"content", "hi"}};
    invoke(app, *plugin, "settings", "emit", {{"event", "clipboard-change"}, {"payload", payload}});
    // The "other" listener gets nothing, while the emitting page's own listener is reached too;
    // that makes two messages, main's first in listen order.
    ASSERT_EQ(app.sent().size(), 2u);
    EXPECT_EQ(app.sent()[0].label, "main");
    EXPECT_EQ(app.sent()[0].channel, 7);
    EXPECT_EQ(app.sent()[0].message.toObject(),
              (QJsonObject{{"event", "clipboard-change"}, {"id", main_id}, {"payload", payload}}));
    EXPECT_EQ(app.sent()[1].label, "settings");  // the sender's own listeners too
}

TEST(Events, WindowTargetsAndEmitTo) {
    testing::FakeApp app;
    auto plugin = event_plugin();
    invoke(
        app, *plugin, "main", "listen",
        {{"event", "window://blur"}, {"target", QJsonObject{{"kind", "Window"}, {"label", "main"}}}, {"handler", 1}});
    invoke(app, *plugin, "settings", "listen",
           {{"event", "window://blur"},
            {"target", QJsonObject{{"kind", "Window"}, {"label", "settings"}}},
            {"handler", 2}});
    invoke(app, *plugin, "about", "listen",
           {{"event", "window://blur"}, {"target", QJsonObject{{"kind", "Any"}}}, {"handler", 3}});

    // emit_to names main, so a Window-target listener is reached only when its label is main, and
    // Any-target listeners of every page are reached; settings is skipped.
    app.emit_to("main", "window://blur", QJsonValue());
    std::vector<QString> reached;
    for (const auto& s : app.sent()) reached.push_back(s.label);
    EXPECT_EQ(reached, (std::vector<QString>{"main", "about"}));
}

TEST(Events, UnlistenAndPageTeardownEndListeners) {
    testing::FakeApp app;
    auto plugin = event_plugin();
    const QJsonObject any{{"kind", "Any"}};
    const qint64 id =
        invoke(app, *plugin, "main", "listen", {{"event", "e"}, {"target", any}, {"handler", 1}}).toInteger();
    invoke(app, *plugin, "tags", "listen", {{"event", "e"}, {"target", any}, {"handler", 2}});
    // Another page cannot remove main's listener with its id.
    invoke(app, *plugin, "tags", "unlisten", {{"event", "e"}, {"eventId", static_cast<double>(id)}});
    // forget_page drops every listener of tags, so the emit below reaches only main.
    app.hub.forget_page("tags");
    (void)app.emit_all("e", 1);
    ASSERT_EQ(app.sent().size(), 1u);
    EXPECT_EQ(app.sent()[0].label, "main");
    // The owning page can remove its listener by id; after that nothing is delivered.
    invoke(app, *plugin, "main", "unlisten", {{"event", "e"}, {"eventId", static_cast<double>(id)}});
    // Clears the record so the emptiness check covers only the next emit.
    app.take_sent();
    (void)app.emit_all("e", 1);
    EXPECT_TRUE(app.sent().empty());
}

TEST(Events, MalformedArgumentsAnswerAText) {
    testing::FakeApp app;
    auto plugin = event_plugin();
    struct Case {
        QString command;
        QJsonObject args;
        QString error;
    } cases[] = {
        {"listen",
         {{"target", QJsonObject{{"kind", "Any"}}}, {"handler", 1}},
         "invalid args `event` for command `listen`: expected a non-empty string"},
        {"listen",
         {{"event", "e"}, {"handler", "__CHANNEL__:x"}},
         "invalid args `handler` for command `listen`: expected a channel"},
        {"listen",
         {{"event", "e"}, {"target", QJsonObject{{"kind", "Moon"}}}, {"handler", 1}},
         "invalid args `target` for command `listen`: expected {kind: \"Any\"} or {kind: \"Window\", label}"},
        {"unlisten",
         {{"event", "e"}, {"eventId", "1"}},
         "invalid args `eventId` for command `unlisten`: expected a number"},
        {"emit", {{"event", 5}}, "invalid args `event` for command `emit`: expected a non-empty string"},
    };
    // Each malformed call still answers, with a text naming the bad argument and the command; a
    // target kind other than Any or Window is refused.
    for (const Case& c : cases) {
        QString error;
        invoke(app, *plugin, "main", c.command, c.args, &error);
        EXPECT_EQ(error, c.error);
    }
}

// What a broadcast and a listen hand on, as "label:channel:event=payload",
// and the acknowledgement numbers among it.
struct Sent {
    std::vector<QString> lines;
    std::vector<qint64> acks;
    // The returned sender captures this, so the Sent must outlive every hub call it is passed to.
    EventHub::Sender sender() {
        return [this](const Delivery& d) {
            // An empty payload leaves nothing after the equals sign, as in
            // "main:8:open-settings=".
            lines.push_back(
                QStringLiteral("%1:%2:%3=%4")
                    .arg(d.label)
                    .arg(d.channel)
                    .arg(d.envelope.value("event").toString(), d.envelope.value("payload").toVariant().toString()));
            // Only deliveries of held events to the holding page carry ack, as the tests below
            // expect.
            if (d.envelope.contains("ack")) acks.push_back(static_cast<qint64>(d.envelope.value("ack").toDouble()));
        };
    }
    std::vector<QString> take() { return std::exchange(lines, {}); }
    // The page has dealt with everything it was handed so far.
    void acknowledge_all(EventHub& hub, const QString& label) {
        // The acks are cleared as they are handed to the hub, so a second call acknowledges
        // nothing again.
        for (qint64 ack : std::exchange(acks, {})) hub.acknowledge(label, ack);
    }
};

TEST(EventHold, BroadcastsBeforeTheHolderListensReachItsFirstListenerInOrderOnce) {
    EventHub hub;
    // Only broadcasts of these two events are held, and only for main.
    hub.hold_until_listened("main", {"clipboard-change", "open-settings"});
    Sent sent;
    // Another page hears it at once; main does not exist yet.
    hub.listen("settings", "clipboard-change", EventTarget{}, 9);
    hub.broadcast("clipboard-change", "one", sent.sender());
    hub.broadcast("clipboard-change", "two", sent.sender());
    hub.broadcast("open-settings", "", sent.sender());
    hub.broadcast("theme-changed", "dark", sent.sender());  // not held
    // Only settings hears now; theme-changed reaches no one, since no page listens to it and it is
    // not held.
    EXPECT_EQ(sent.take(),
              (std::vector<QString>{"settings:9:clipboard-change=one", "settings:9:clipboard-change=two"}));

    // A listener of another page of the same event does not release them.
    hub.listen("about", "clipboard-change", EventTarget{}, 3, sent.sender());
    EXPECT_TRUE(sent.take().empty());
    // main's first listener of clipboard-change gets both held broadcasts, in the order they were
    // made.
    hub.listen("main", "clipboard-change", EventTarget{}, 7, sent.sender());
    EXPECT_EQ(sent.take(), (std::vector<QString>{"main:7:clipboard-change=one", "main:7:clipboard-change=two"}));
    // Each held event is released to main's first listener of that event.
    hub.listen("main", "open-settings", EventTarget{}, 8, sent.sender());
    EXPECT_EQ(sent.take(), (std::vector<QString>{"main:8:open-settings="}));
    // theme-changed was never held, so main's late listener gets nothing of it.
    hub.listen("main", "theme-changed", EventTarget{}, 10, sent.sender());
    EXPECT_TRUE(sent.take().empty());

    // A reload (or the page's process ended): its listeners go, and what comes
    // until the next page listens waits for it; what the old page dealt with does not.
    sent.acknowledge_all(hub, "main");
    hub.forget_page("main");
    hub.broadcast("clipboard-change", "three", sent.sender());
    hub.broadcast("clipboard-change", "four", sent.sender());
    // With main gone, new broadcasts reach the other pages and are held for main.
    EXPECT_EQ(sent.take(), (std::vector<QString>{"settings:9:clipboard-change=three", "about:3:clipboard-change=three",
                                                 "settings:9:clipboard-change=four", "about:3:clipboard-change=four"}));
    // The old page's end reported twice (its process, then the new load) keeps what is held.
    hub.forget_page("main");
    // Three and four survived the repeated forget_page and arrive in order.
    hub.listen("main", "clipboard-change", EventTarget{}, 11, sent.sender());
    EXPECT_EQ(sent.take(), (std::vector<QString>{"main:11:clipboard-change=three", "main:11:clipboard-change=four"}));
    hub.broadcast("clipboard-change", "five", sent.sender());
    EXPECT_EQ(sent.take(), (std::vector<QString>{"settings:9:clipboard-change=five", "about:3:clipboard-change=five",
                                                 "main:11:clipboard-change=five"}));
    // A second listener of the new page gets nothing twice.
    hub.listen("main", "clipboard-change", EventTarget{}, 12, sent.sender());
    EXPECT_TRUE(sent.take().empty());

    // Another page's end holds nothing.
    hub.forget_page("settings");
    // No page listens to open-settings now, and settings is not a holder, so nothing is kept for
    // it.
    hub.broadcast("open-settings", "", sent.sender());
    EXPECT_EQ(sent.take(), (std::vector<QString>{}));
    hub.listen("settings", "open-settings", EventTarget{}, 13, sent.sender());
    EXPECT_TRUE(sent.take().empty());
}

TEST(EventHold, WhatThePageNeverAcknowledgedIsHeldAgainFirstAndInOrder) {
    EventHub hub;
    hub.hold_until_listened("main", {"clipboard-change"});
    Sent sent;
    std::vector<QJsonObject> envelopes;
    // Keeps the raw envelopes next to the formatted lines so their ack fields can be inspected.
    const EventHub::Sender record = [&](const Delivery& d) {
        envelopes.push_back(d.envelope);
        sent.sender()(d);
    };
    hub.listen("settings", "clipboard-change", EventTarget{}, 9);
    hub.broadcast("clipboard-change", "a", record);
    // main listens after "a" was broadcast, so "a" is released to it now; "b" and "c" reach it
    // live, and those deliveries are numbered too.
    hub.listen("main", "clipboard-change", EventTarget{}, 1, record);
    hub.listen("main", "theme-changed", EventTarget{}, 2);
    hub.broadcast("clipboard-change", "b", record);
    hub.broadcast("clipboard-change", "c", record);
    hub.broadcast("theme-changed", "dark", record);
    EXPECT_EQ(sent.take(), (std::vector<QString>{"settings:9:clipboard-change=a", "main:1:clipboard-change=a",
                                                 "settings:9:clipboard-change=b", "main:1:clipboard-change=b",
                                                 "settings:9:clipboard-change=c", "main:1:clipboard-change=c",
                                                 "main:2:theme-changed=dark"}));
    // Only what main is handed of a held event is numbered, each delivery its own number.
    std::vector<bool> numbered;
    for (const QJsonObject& e : envelopes) numbered.push_back(e.contains("ack"));
    EXPECT_EQ(numbered, (std::vector<bool>{false, true, false, true, false, true, false}));
    ASSERT_EQ(sent.acks.size(), 3u);
    // Three deliveries, three distinct numbers.
    EXPECT_TRUE(sent.acks[0] != sent.acks[1] && sent.acks[1] != sent.acks[2] && sent.acks[0] != sent.acks[2]);

    // main dealt with b only; another page cannot acknowledge for it.
    hub.acknowledge("main", sent.acks[1]);
    hub.acknowledge("settings", sent.acks[0]);
    // A number never handed out is ignored.
    hub.acknowledge("main", 9999);
    sent.acks.clear();
    // Its process ended before it dealt with a and c (or before they even reached it).
    hub.forget_page("main");
    hub.broadcast("clipboard-change", "d", sent.sender());
    sent.take();
    // The unacknowledged "a" and "c" come back first, in their original order, before "d", which
    // arrived while main was gone; "b" was acknowledged and is not repeated.
    hub.listen("main", "clipboard-change", EventTarget{}, 3, sent.sender());
    EXPECT_EQ(sent.take(), (std::vector<QString>{"main:3:clipboard-change=a", "main:3:clipboard-change=c",
                                                 "main:3:clipboard-change=d"}));
    // Handed again, numbered again: dealt with this time, they are not held a third time.
    EXPECT_EQ(sent.acks.size(), 3u);
    sent.acknowledge_all(hub, "main");
    hub.forget_page("main");
    // Everything was acknowledged, so the new page load releases nothing.
    hub.listen("main", "clipboard-change", EventTarget{}, 4, sent.sender());
    EXPECT_TRUE(sent.take().empty());
}

TEST(EventHold, KeptBroadcastsWaitHoweverManyAndTheirJournalLearnsWhenEachIsDealtWith) {
    EventHub hub;
    std::vector<qint64> settled;
    // The callback gets the number passed as the fourth broadcast argument once main acknowledges
    // that delivery; open-about broadcasts carry no number and are never reported.
    hub.hold_until_listened("main", {"clipboard-change", "open-about"}, [&](qint64 kept) { settled.push_back(kept); });
    Sent sent;
    // The page down for a long burst: far more than the in-memory hold keeps.
    const int made = static_cast<int>(EventHub::kMaxHeld) * 4;
    // Each change carries a journal number 1000 + i, and numbered broadcasts escape the kMaxHeld
    // cap: all made of them are released.
    for (int i = 0; i < made; ++i) hub.broadcast("clipboard-change", i, sent.sender(), 1000 + i);
    for (int i = 0; i < made; ++i) hub.broadcast("open-about", i, sent.sender());
    hub.listen("main", "clipboard-change", EventTarget{}, 1, sent.sender());
    std::vector<QString> delivered = sent.take();
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(made));
    EXPECT_EQ(delivered.front(), "main:1:clipboard-change=0");
    EXPECT_EQ(delivered.back(), QStringLiteral("main:1:clipboard-change=%1").arg(made - 1));
    hub.listen("main", "open-about", EventTarget{}, 2, sent.sender());
    // The abouts carry no number, so only the latest kMaxHeld are kept.
    EXPECT_EQ(sent.take().size(), EventHub::kMaxHeld);

    // Settling the first two changes (and the abouts) tells the journal of exactly those two.
    std::vector<qint64> acks = std::exchange(sent.acks, {});
    // acks holds the made change numbers first, then the abouts; settling is reported in
    // acknowledgement order, so 1001 comes before 1000.
    hub.acknowledge("main", acks[1]);
    hub.acknowledge("main", acks[0]);
    hub.acknowledge("main", acks[0]);  // twice: once settled
    // settings cannot settle main's number, so change 2 stays unsettled.
    hub.acknowledge("settings", acks[2]);
    for (std::size_t i = made; i < acks.size(); ++i) hub.acknowledge("main", acks[i]);
    EXPECT_EQ(settled, (std::vector<qint64>{1001, 1000}));
    // Counts the numbered broadcasts not yet settled, which is made minus the two settled changes;
    // the acknowledged abouts add nothing.
    EXPECT_EQ(hub.waiting_count(), static_cast<std::size_t>(made - 2));

    // A page that goes hands every change it left on, whatever their number.
    hub.forget_page("main");
    hub.listen("main", "clipboard-change", EventTarget{}, 3, sent.sender());
    delivered = sent.take();
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(made - 2));
    // Changes 0 and 1 were settled, so the list starts at 2.
    EXPECT_EQ(delivered.front(), "main:3:clipboard-change=2");
    // A number a page was never handed settles nothing.
    hub.forget_page("main");
    hub.acknowledge("main", sent.acks.back());
    EXPECT_EQ(settled.size(), 2u);
}

TEST(EventHold, KeepsOnlyTheLatestFewAndNothingWithoutAHold) {
    EventHub hub;
    hub.hold_until_listened("main", {"clipboard-change"});
    Sent sent;
    // Five more than kMaxHeld, with no journal numbers, so the oldest five are dropped.
    const int made = static_cast<int>(EventHub::kMaxHeld) + 5;
    for (int i = 0; i < made; ++i) hub.broadcast("clipboard-change", i, sent.sender());
    hub.listen("main", "clipboard-change", EventTarget{}, 1, sent.sender());
    const std::vector<QString> delivered = sent.take();
    ASSERT_EQ(delivered.size(), EventHub::kMaxHeld);
    // 0 through 4 are gone; the newest kMaxHeld remain, oldest first.
    EXPECT_EQ(delivered.front(), "main:1:clipboard-change=5");
    EXPECT_EQ(delivered.back(), QStringLiteral("main:1:clipboard-change=%1").arg(made - 1));

    // A hub with no hold_until_listened keeps nothing for late listeners.
    EventHub plain;
    plain.broadcast("clipboard-change", "x", sent.sender());
    plain.listen("main", "clipboard-change", EventTarget{}, 1, sent.sender());
    EXPECT_TRUE(sent.take().empty());
}

// The shell asks this to learn whether a loaded page listens.
TEST(Events, AListenerIsKnownByPageAndEventUntilItEnds) {
    testing::FakeApp app;
    auto plugin = event_plugin();
    const QJsonObject any{{"kind", "Any"}};
    // has_listener answers for the exact pair of page and event.
    EXPECT_FALSE(app.hub.has_listener("main", "clipboard-change"));
    const qint64 id =
        invoke(app, *plugin, "main", "listen", {{"event", "clipboard-change"}, {"target", any}, {"handler", 1}})
            .toInteger();
    invoke(app, *plugin, "settings", "listen", {{"event", "open-settings"}, {"target", any}, {"handler", 2}});
    EXPECT_TRUE(app.hub.has_listener("main", "clipboard-change"));
    EXPECT_FALSE(app.hub.has_listener("main", "open-settings"));
    EXPECT_FALSE(app.hub.has_listener("settings", "clipboard-change"));
    invoke(app, *plugin, "main", "unlisten", {{"event", "clipboard-change"}, {"eventId", static_cast<double>(id)}});
    EXPECT_FALSE(app.hub.has_listener("main", "clipboard-change"));
    invoke(app, *plugin, "main", "listen", {{"event", "clipboard-change"}, {"target", any}, {"handler", 3}});
    // forget_page ends a listener just as unlisten does.
    app.hub.forget_page("main");
    EXPECT_FALSE(app.hub.has_listener("main", "clipboard-change"));
}

}  // namespace
}  // namespace qm
