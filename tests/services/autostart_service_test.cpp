/*
 * Tests the autostart service in two parts: desktop_exec_value's quoting, and the plugin's enable,
 * disable and is_enabled calls on the entry file. Each plugin test points XDG_CONFIG_HOME at its
 * own temporary folder before building FakeApp and the plugin, then unsets it. The entry is then
 * found at <config>/autostart/quillmark.desktop. The cases cover writing, rewriting and removing
 * the entry, defaulting to the running executable, refusing symbolic links, is_enabled agreeing
 * with enable, and a folder that cannot be created.
 */
#include "services/autostart_service.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "platform/paths.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

using testing::call;
using testing::FakeApp;

TEST(DesktopExecValue, QuotesWhatTheFormatNeeds) {
    struct Case {
        QString executable;
        QStringList args;
        QString exec;
    };
    // Expected values as the test shows them: a plain path stays bare, a space forces quotes, %
    // doubles even without quotes, and $, backslash and double quote inside quotes are escaped.
    // That escape is then escaped once more, and an empty argument becomes "".
    const std::vector<Case> cases = {
        {"/usr/bin/quillmark", {"--flag1", "--flag2"}, "/usr/bin/quillmark --flag1 --flag2"},
        {"/opt/my apps/quillmark", {"--flag1", "--flag2"}, "\"/opt/my apps/quillmark\" --flag1 --flag2"},
        {"/opt/100%/quillmark", {}, "/opt/100%%/quillmark"},
        {"/opt/a$b/q", {}, "\"/opt/a\\\\$b/q\""},                    // \$ inside quotes, then the backslash escaped
        {"/opt/back\\slash/q", {}, "\"/opt/back\\\\\\\\slash/q\""},  // a literal backslash is four
        {"/opt/say \"hi\"/q", {}, "\"/opt/say \\\\\"hi\\\\\"/q\""},
        {"/usr/bin/q", {""}, "/usr/bin/q \"\""},
    };
    // The executable is printed with a failure so that the failing case can be found.
    for (const Case& c : cases)
        EXPECT_EQ(desktop_exec_value(c.executable, c.args), c.exec) << c.executable.toStdString();
}

TEST(Autostart, TheEntryAppearsAndVanishes) {
    QTemporaryDir root;
    // The variable is set before FakeApp and the plugin are built, so autostart_dir() resolves
    // into the temporary folder.
    qputenv("XDG_CONFIG_HOME", (root.path() + "/xdg-config").toUtf8());
    FakeApp app(root.path());
    auto plugin = autostart_plugin({"--flag1", "--flag2"}, "/opt/quill mark/quillmark");
    ASSERT_TRUE(plugin->setup(app));
    const QString entry = root.path() + "/xdg-config/autostart/quillmark.desktop";
    // autostart_dir() must agree with the path built here from XDG_CONFIG_HOME.
    ASSERT_EQ(autostart_dir() + "/quillmark.desktop", entry);

    EXPECT_EQ(call(*plugin, app, "is_enabled", {}).value(), QJsonValue(false));
    // Disabling with no entry present still succeeds.
    EXPECT_TRUE(call(*plugin, app, "disable", {})) << "nothing to remove is fine";
    ASSERT_TRUE(call(*plugin, app, "enable", {}));
    EXPECT_EQ(call(*plugin, app, "is_enabled", {}).value(), QJsonValue(true));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nName=Quillmark\n"));
    // The path with a space comes out quoted, following the same rule as desktop_exec_value.
    EXPECT_TRUE(text.contains("\nExec=\"/opt/quill mark/quillmark\" --flag1 --flag2\n")) << text.toStdString();

    ASSERT_TRUE(call(*plugin, app, "enable", {})) << "enabling twice rewrites the entry";
    ASSERT_TRUE(call(*plugin, app, "disable", {}));
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_EQ(call(*plugin, app, "is_enabled", {}).value(), QJsonValue(false));
    qunsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, WithoutAGivenPathTheEntryStartsThisExecutable) {
    QTemporaryDir root;
    // Here the config home is root itself, so the entry lands directly under root/autostart.
    qputenv("XDG_CONFIG_HOME", root.path().toUtf8());
    FakeApp app(root.path());
    auto plugin = autostart_plugin({"--flag1", "--flag2"});
    ASSERT_TRUE(plugin->setup(app));
    ASSERT_TRUE(call(*plugin, app, "enable", {}));
    QFile file(root.path() + "/autostart/quillmark.desktop");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // /proc/self/exe links to the running test binary, which the plugin writes when it is given no
    // path. The expected line is built with the same quoting function.
    const QString self = QFileInfo("/proc/self/exe").symLinkTarget();
    EXPECT_TRUE(QString::fromUtf8(file.readAll())
                    .contains("\nExec=" + desktop_exec_value(self, {"--flag1", "--flag2"}) + "\n"));
    EXPECT_TRUE(QFileInfo(self).isAbsolute());
    qunsetenv("XDG_CONFIG_HOME");
}

// A link at the entry's path would have the entry written wherever it points.
TEST(Autostart, ALinkAtTheEntrysPathIsRefusedAndWhatItPointsAtUntouched) {
    struct Case {
        const char* what;
        bool victim_exists;
    };
    for (const Case c : {Case{"a link to a file", true}, Case{"a link to a file not there yet", false}}) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        ASSERT_TRUE(QDir().mkpath(root.path() + "/autostart"));
        const QString victim = root.path() + "/victim";
        if (c.victim_exists) {
            QFile theirs(victim);
            ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
            theirs.write("theirs");
        }
        const QString entry = root.path() + "/autostart/quillmark.desktop";
        // QFile::link makes the link even when victim does not exist, which gives the dangling
        // case.
        ASSERT_TRUE(QFile::link(victim, entry));
        qputenv("XDG_CONFIG_HOME", root.path().toUtf8());
        FakeApp app(root.path());
        auto plugin = autostart_plugin({"--flag1", "--flag2"}, "/usr/bin/quillmark");
        ASSERT_TRUE(plugin->setup(app));

        auto enabled = call(*plugin, app, "enable", {});
        // Unset right after the call, before any ASSERT can leave this iteration, so the next case
        // starts without it.
        qunsetenv("XDG_CONFIG_HOME");
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error().text, "failed to enable autostart: " + entry + " is a symbolic link");
        QFile theirs(victim);
        if (c.victim_exists) {
            ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
            EXPECT_EQ(theirs.readAll(), "theirs");
        } else {
            EXPECT_FALSE(theirs.exists());
        }
        EXPECT_EQ(QFileInfo(entry).symLinkTarget(), victim) << "left in its place";
        // Hidden makes dot-named files show too, so a temporary left beside the link would be
        // listed.
        EXPECT_EQ(QDir(root.path() + "/autostart").entryList(QDir::Files | QDir::Hidden | QDir::System),
                  QStringList{"quillmark.desktop"})
            << "no temporary file left";
    }
}

// Enabled means our entry is there: what `enable` refuses to write over is not it.
TEST(Autostart, IsEnabledOnlyForAnEntryFileOfItsOwn) {
    struct Case {
        const char* what;
        std::function<bool(const QString& entry, const QString& root)> plant;
        bool enabled;  // before `enable`, and whether `enable` then succeeds
    };
    // Writes a minimal entry header, and returns true only if both the open and the write worked.
    auto file_at = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("[Desktop Entry]\n") > 0;
    };
    // Only a regular file at the entry's path counts as enabled. A link to a real entry, a
    // dangling link and a folder all read as disabled, and enable refuses them.
    const std::vector<Case> cases = {
        {"an entry file", [&](const QString& entry, const QString&) { return file_at(entry); }, true},
        {"a link to an entry file",
         [&](const QString& entry, const QString& root) {
             return file_at(root + "/elsewhere.desktop") && QFile::link(root + "/elsewhere.desktop", entry);
         },
         false},
        {"a dangling link",
         [](const QString& entry, const QString& root) { return QFile::link(root + "/nothing", entry); }, false},
        {"a folder", [](const QString& entry, const QString&) { return QDir().mkpath(entry); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        ASSERT_TRUE(QDir().mkpath(root.path() + "/autostart"));
        const QString entry = root.path() + "/autostart/quillmark.desktop";
        ASSERT_TRUE(c.plant(entry, root.path()));
        qputenv("XDG_CONFIG_HOME", root.path().toUtf8());
        FakeApp app(root.path());
        auto plugin = autostart_plugin({"--flag1", "--flag2"}, "/usr/bin/quillmark");
        ASSERT_TRUE(plugin->setup(app));
        EXPECT_EQ(call(*plugin, app, "is_enabled", {}).value(), QJsonValue(c.enabled));
        // Converting the Result to bool tells whether enable succeeded.
        const bool written = static_cast<bool>(call(*plugin, app, "enable", {}));
        EXPECT_EQ(written, c.enabled);
        EXPECT_EQ(call(*plugin, app, "is_enabled", {}).value(), QJsonValue(written)) << "agrees with enable";
        qunsetenv("XDG_CONFIG_HOME");
    }
}

TEST(Autostart, AnEntryThatCannotBeWrittenIsAnError) {
    QTemporaryDir root;
    // The autostart folder's place is taken by a file.
    QFile blocker(root.path() + "/autostart");
    // An empty regular file takes the folder's name, so the autostart folder cannot be created
    // there.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("XDG_CONFIG_HOME", root.path().toUtf8());
    FakeApp app(root.path());
    auto plugin = autostart_plugin({"--flag1", "--flag2"}, "/usr/bin/quillmark");
    ASSERT_TRUE(plugin->setup(app));
    auto enabled = call(*plugin, app, "enable", {});
    ASSERT_FALSE(enabled);
    // Only the prefix is checked, since the cause that follows is not pinned down here.
    EXPECT_TRUE(enabled.error().text.startsWith("failed to enable autostart: ")) << enabled.error().text.toStdString();
    qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qm
