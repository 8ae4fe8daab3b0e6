/*
 * Checks that the window plugin sends each command to the window whose label the page names, and
 * that it refuses missing or mistyped labels and unknown commands. It also checks that the webview
 * plugin builds windows from a page's options. Each test builds a FakeApp holding fake windows,
 * invokes commands through call, and then inspects what the fakes recorded or the error text that
 * came back.
 */
#include "services/window_service.h"

#include <gtest/gtest.h>
#include <QJsonArray>

#include "tests/core/fake_app.h"

namespace qm {
namespace {

using testing::call;

TEST(WindowService, OperationsReachTheWindowNamedByTheLabel) {
    testing::FakeApp app;
    auto& main = app.add_window("main", false);
    // "tags" is added with true, and is_visible later answers true for it.
    auto& tags = app.add_window("tags", true);
    auto plugin = window_plugin();

    auto labels = call(*plugin, app, "get_all_windows", {});
    ASSERT_TRUE(labels.ok());
    EXPECT_EQ(labels.value().toArray(), (QJsonArray{"main", "tags"}));

    for (const char* op : {"show", "set_focus", "minimize", "maximize", "hide"})
        ASSERT_TRUE(call(*plugin, app, op, {{"label", "main"}}, "settings").ok()) << op;
    // Every operation lands on main in the order it was sent, and tags records none, so the label
    // alone picks the window.
    EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "set_focus", "minimize", "maximize", "hide"}));
    EXPECT_TRUE(tags.calls.empty());

    auto visible = call(*plugin, app, "is_visible", {{"label", "tags"}});
    ASSERT_TRUE(visible.ok());
    EXPECT_TRUE(visible.value().toBool());
    ASSERT_TRUE(call(*plugin, app, "close", {{"label", "tags"}}).ok());
    EXPECT_TRUE(tags.closed);
}

TEST(WindowService, ALabelThatIsMissingOrOfTheWrongShapeIsRefused) {
    testing::FakeApp app;
    app.add_window("main", true);
    auto plugin = window_plugin();
    struct Case {
        QJsonObject args;
        QString error;
    } cases[] = {
        {{{"label", "about"}}, "window not found: about"},
        {{}, "invalid args `label` for command `show`: expected a string"},
        {{{"label", 5}}, "invalid args `label` for command `show`: expected a string"},
    };
    for (const Case& c : cases) {
        // An unknown label gets its own message, while an empty object and the number 5 share the
        // "expected a string" one.
        auto answer = call(*plugin, app, "show", c.args);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().text, c.error);
    }
    EXPECT_FALSE(call(*plugin, app, "teleport", {{"label", "main"}}).ok());  // unknown command
}

TEST(WebviewService, CreatesWindowsFromThePagesOptionsAndRefusesADuplicateLabel) {
    testing::FakeApp app;
    auto plugin = webview_plugin();
    const QJsonObject options{{"label", "settings"}, {"url", "/settings"},       {"width", 650},
                              {"height", 500},       {"minWidth", QJsonValue()}, {"visible", false}};
    ASSERT_TRUE(call(*plugin, app, "create_webview_window", {{"options", options}}).ok());
    ASSERT_NE(app.window("settings"), nullptr);

    // The same options name a label that now exists, so the second creation is refused.
    auto again = call(*plugin, app, "create_webview_window", {{"options", options}});
    ASSERT_FALSE(again.ok());
    auto wrong = call(*plugin, app, "create_webview_window", {{"options", "settings"}});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().text, "invalid args `options` for command `create_webview_window`: expected an object");
    auto evil = call(*plugin, app, "create_webview_window",
                     {{"options", QJsonObject{{"label", "evil"}, {"url", "/list"}, {"visible", true}}}});
    ASSERT_FALSE(evil.ok());
    EXPECT_EQ(evil.error().text, "window label `evil` is not one of the program's windows");
    // The refused duplicate still appears in created, so that refusal came from the shell, while
    // the label check stopped "evil" before it got there.
    EXPECT_EQ(app.created, (std::vector<QString>{"settings", "settings"}));  // "evil" never reached the shell
    auto bad_width =
        call(*plugin, app, "create_webview_window", {{"options", QJsonObject{{"label", "tags"}, {"width", "wide"}}}});
    ASSERT_FALSE(bad_width.ok());
    // A width that is not a number refuses the whole creation and leaves no "tags" window behind.
    EXPECT_EQ(app.window("tags"), nullptr);
}

}  // namespace
}  // namespace qm
