/*
 * Checks CommandTable, a static map from command name to handler over an owner object. dispatch
 * looks up the name, runs the handler on the Counter it is given and reports whether the name was
 * taken. A handler either responds on the Invocation itself or is wrapped with answering, which
 * sends a member function's Result as the answer. Only exact names match; any other name leaves
 * the owner untouched and gets no answer.
 */
#include "core/command_table.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/core/fake_app.h"

namespace qm {
namespace {

// A plug-in's state the handlers work on.
struct Counter {
    int added = 0;
    Result<QJsonValue> total(const Invocation&) { return QJsonValue(added); }
    Result<QJsonValue> refuse(const Invocation& inv) { return fail(QStringLiteral("no %1").arg(inv.command)); }
};

using Commands = CommandTable<Counter>;

const Commands& counter_commands() {
    // Built once on first use and shared by every call, so handlers keep no state of their own;
    // all state lives in the Counter passed to dispatch.
    static const Commands commands{
        {"add",
         [](Counter& c, App&, Invocation& inv) {
             c.added += inv.args.value("n").toInt();
             inv.respond(QJsonValue());
         }},
        {"total", Commands::answering(&Counter::total)},
        {"refuse", Commands::answering(&Counter::refuse)},
    };
    return commands;
}

struct Call {
    bool taken = false;
    std::optional<Result<QJsonValue>> answer;
};

Call call(Counter& counter, const QString& command, const QJsonObject& args = {}) {
    testing::FakeApp app;
    Call call;
    Invocation inv{command, args, Caller{"main", true}, [&](Result<QJsonValue> r) { call.answer = std::move(r); }};
    // dispatch answers whether the name was in the table; answer is filled only if a handler ran
    // and responded.
    call.taken = counter_commands().dispatch(counter, app, inv);
    return call;
}

TEST(CommandTable, RunsTheNamedHandlerOnTheOwner) {
    Counter counter;
    EXPECT_TRUE(call(counter, "add", {{"n", 2}}).taken);
    EXPECT_TRUE(call(counter, "add", {{"n", 3}}).taken);
    EXPECT_EQ(counter.added, 5);

    const Call total = call(counter, "total");
    ASSERT_TRUE(total.taken && total.answer && total.answer->ok());
    EXPECT_EQ(total.answer->value(), QJsonValue(5));

    const Call refused = call(counter, "refuse");
    ASSERT_TRUE(refused.taken && refused.answer);
    ASSERT_FALSE(refused.answer->ok());
    EXPECT_EQ(refused.answer->error().text, "no refuse");
}

TEST(CommandTable, LeavesEveryOtherNameUnansweredForTheShell) {
    Counter counter;
    // The empty name, case changes, surrounding spaces, prefixes, suffixes, a plugin-style key and
    // a trailing newline all count as other names.
    for (const char* name : {"", "Add", "add ", " add", "ad", "adds", "ADD", "plugin:counter|add", "total\n"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(counter_commands().knows(QString::fromUtf8(name)));
        const Call c = call(counter, QString::fromUtf8(name), {{"n", 1}});
        EXPECT_FALSE(c.taken);
        EXPECT_FALSE(c.answer.has_value());
    }
    EXPECT_EQ(counter.added, 0);
    EXPECT_TRUE(counter_commands().knows("add"));
    // A name with a NUL after a known one is another name.
    EXPECT_FALSE(counter_commands().knows(QString("add") + QChar(0)));
}

}  // namespace
}  // namespace qm
