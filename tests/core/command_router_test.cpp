/*
 * Checks CommandRouter, which takes a command key from a page, asks the Grant whether the caller's
 * label and locality may run it, and hands it either to the named plug-in or, for a key without a
 * plugin prefix, to a fallback handler. The route helper sends one key through a fresh FakeApp and
 * collects the answers, which must number exactly one. The main test walks a table of keys, labels
 * and locality and compares each answer's ok flag and text. parse_command_key is also checked on
 * its own.
 */
#include "core/command_router.h"

#include <gtest/gtest.h>
#include <QJsonArray>

#include "core/grant.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

// Grants "plugin:echo|say" to "main" for local pages only.
class OneKeyGrant : public Grant {
public:
    std::optional<QString> check(const QString& key, const QString& label, bool local) const override {
        if (key == "plugin:echo|say" && label == "main" && local) return std::nullopt;
        // The grant lets this key through, so the router reaches the plug-in, which declines it;
        // the expected answer is then "not found" rather than the ACL text.
        if (key == "plugin:echo|unknown" && label == "main" && local) return std::nullopt;
        return QStringLiteral("Command %1 not allowed by ACL").arg(key);
    }
    const Scope& scope(const QString&) const override { return scope_; }

private:
    Scope scope_;
};

class EchoPlugin : public Plugin {
public:
    QString name() const override { return "echo"; }
    bool handle(App&, Invocation& inv) override {
        if (inv.command != "say") return false;
        inv.respond(QJsonValue(inv.caller.label + ":" + inv.args.value("text").toString()));
        // A second respond after the first; the route helper requires exactly one answer, so this
        // one must be dropped.
        inv.respond(QJsonValue("second answer is ignored"));
        return true;
    }
};

struct Answer {
    bool ok;
    QString text;
};

Answer route(const CommandRouter& router, const QString& key, const QJsonValue& args, const QString& label = "main",
             bool local = true) {
    testing::FakeApp app;
    std::vector<Answer> answers;
    router.route(app, key, args, Caller{label, local}, [&](Result<QJsonValue> r) {
        answers.push_back(r ? Answer{true, r.value().toString()} : Answer{false, r.error().text});
    });
    // Each route must answer exactly once; no answer or two answers both fail here, naming the
    // key.
    EXPECT_EQ(answers.size(), 1u) << key.toStdString();
    return answers.empty() ? Answer{false, "no answer"} : answers.front();
}

TEST(CommandRouter, RoutesGrantedPluginCommandsAndRefusesTheRest) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<EchoPlugin>());
    OneKeyGrant grant;
    int dispatched = 0;
    // Fallback for keys without a plugin prefix; returning false leaves the key unknown, which the
    // table expects as "Command ... not found".
    CommandRouter router(plugins, grant, [&](App&, Invocation& inv) {
        if (inv.command != "reload_tray_menu") return false;
        ++dispatched;
        inv.respond(QJsonValue());
        return true;
    });

    struct Case {
        QString key;
        QString label;
        bool local;
        bool ok;
        QString text;
    } cases[] = {
        {"plugin:echo|say", "main", true, true, "main:hi"},
        {"plugin:echo|say", "settings", true, false, "Command plugin:echo|say not allowed by ACL"},
        {"plugin:echo|say", "main", false, false, "Command plugin:echo|say not allowed by ACL"},
        {"plugin:echo|other", "main", true, false, "Command plugin:echo|other not allowed by ACL"},
        {"plugin:echo|unknown", "main", true, false, "Command plugin:echo|unknown not found"},
        {"plugin:echo", "main", true, false, "Command plugin:echo not allowed by ACL"},
        {"reload_tray_menu", "settings", true, true, ""},
        {"Reload_tray_menu", "main", true, false, "Command Reload_tray_menu not found"},
        {"reload_tray_menu ", "main", true, false, "Command reload_tray_menu  not found"},
        {"reload_tray_men", "main", true, false, "Command reload_tray_men not found"},
    };
    for (const Case& c : cases) {
        const Answer a = route(router, c.key, QJsonObject{{"text", "hi"}}, c.label, c.local);
        EXPECT_EQ(a.ok, c.ok) << c.key.toStdString();
        EXPECT_EQ(a.text, c.text) << c.key.toStdString();
    }
    // Only the exact key "reload_tray_menu" reached the fallback; the case, trailing-space and
    // truncated variants did not. The "settings" case succeeds although OneKeyGrant refuses every
    // other key, so this grant does not refuse bare names.
    EXPECT_EQ(dispatched, 1);
}

TEST(CommandRouter, ArgumentsThatAreNotAnObjectAreRefusedWithAText) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<EchoPlugin>());
    OneKeyGrant grant;
    // No fallback handler is given; this test routes only a plug-in key.
    CommandRouter router(plugins, grant, nullptr);
    const Answer a = route(router, "plugin:echo|say", QJsonValue(QJsonArray({1, 2})));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "invalid args for command plugin:echo|say: expected a JSON object");
    // A null QJsonValue is accepted where an array was refused.
    EXPECT_TRUE(route(router, "plugin:echo|say", QJsonValue()).ok);  // none given
}

TEST(CommandKey, ParsesPluginKeysAndBareNames) {
    auto k = parse_command_key("plugin:clipboard-manager|write_text");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->plugin, "clipboard-manager");
    EXPECT_EQ(k->command, "write_text");
    auto bare = parse_command_key("reload_tray_menu");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->plugin.isEmpty());
    // A plugin key needs a non-empty plugin name and a non-empty command after the bar; if either
    // is missing, parsing fails.
    EXPECT_FALSE(parse_command_key("plugin:sql"));
    EXPECT_FALSE(parse_command_key("plugin:|load"));
    EXPECT_FALSE(parse_command_key("plugin:sql|"));
}

}  // namespace
}  // namespace qm
