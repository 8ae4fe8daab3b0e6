/*
 * Tests the shell plug-in's open and the opener plug-in's open_url against a shell script placed
 * first on PATH as xdg-open, which logs its argument count and first argument. Allowed addresses
 * must reach the script as exactly one argument. Refused ones must never reach it and must return
 * fixed messages. check_no_attachment and opener_scope_allows are also tested directly. The
 * fixture changes PATH before it makes and sets up both plug-ins, and TearDown restores it.
 */
#include "services/shell_service.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QThread>

#include "services/opener_service.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

using testing::call;
using testing::FakeApp;

// A stand-in "xdg-open" first on PATH that writes down every address it gets.
class StandInOpener : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bin_.isValid());
        log_ = bin_.path() + "/opened.log";
        QFile script(bin_.path() + "/xdg-open");
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Each launch appends one line, count then first argument, so opening tel:+49301234567
        // writes 1|tel:+49301234567; any count other than 1 would show a split or added argument.
        script.write("#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" + log_.toUtf8() + "\"\n");
        script.close();
        // Owner execute permission lets the shell run the script by name.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        old_path_ = qgetenv("PATH");
        qputenv("PATH", bin_.path().toUtf8() + ":" + old_path_);
        shell_ = shell_plugin();
        opener_ = opener_plugin();
        ASSERT_TRUE(shell_->setup(app_));
        ASSERT_TRUE(opener_->setup(app_));
    }
    void TearDown() override { qputenv("PATH", old_path_); }

    // The lines the stand-in wrote, once `count` are there (it runs detached).
    QStringList opened(int count) {
        // Up to 200 polls of 10 ms, about two seconds; on timeout it returns an empty list, so the
        // comparison fails instead of hanging.
        for (int i = 0; i < 200; ++i) {
            QFile file(log_);
            if (file.open(QIODevice::ReadOnly)) {
                // SkipEmptyParts drops the empty piece after the final newline, so the count
                // equals the number of launches.
                const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
                if (lines.size() >= count) return lines;
            }
            QThread::msleep(10);
        }
        return {};
    }

    QTemporaryDir bin_, root_;
    QString log_;
    QByteArray old_path_;
    // Declared after root_, so that directory already exists when the FakeApp is built from its
    // path.
    FakeApp app_{root_.path()};
    std::unique_ptr<Plugin> shell_, opener_;
};

TEST_F(StandInOpener, ShellOpenOnlyPassesTheFourKindsOfAddress) {
    const QStringList allowed = {
        "https://github.com/zov/quillmark/issues",
        "http://example.com/a%20b?c=1",
        "HTTPS://EXAMPLE.COM",
        "mailto:someone@example.com?subject=Hi",
        "tel:+49301234567",
    };
    // The refused list includes a leading blank, an embedded newline, option-like text, a bare
    // path and the empty string, none of which may reach the script.
    const QStringList refused = {
        "file:///etc/passwd", "javascript:alert(1)",  "ftp://example.com",           "https://",
        "http:/example.com",  " https://example.com", "https://example.com\n--help", "--help",
        "/usr/bin/xterm",     "smb://host/share",     "data:text/html,<b>x</b>",     "",
    };
    for (const QString& address : allowed)
        EXPECT_TRUE(call(*shell_, app_, "open", {{"path", address}})) << address.toStdString();
    for (const QString& address : refused) {
        auto r = call(*shell_, app_, "open", {{"path", address}});
        ASSERT_FALSE(r) << address.toStdString();
        // Every refusal, whatever its cause, gives this one message.
        EXPECT_EQ(r.error().text, "shell open refused: only mailto:, tel:, http:// and https:// addresses are allowed");
    }
    auto with = call(*shell_, app_, "open", {{"path", "https://example.com"}, {"with", "firefox"}});
    // Naming a program is refused even for an address that would otherwise pass.
    EXPECT_EQ(with.error().text, "shell open refused: opening with a named program is not supported");
    EXPECT_EQ(call(*shell_, app_, "open", {}).error().text,
              "invalid args `path` for command `open`: expected a string");

    QStringList expected;
    // The launches run detached and may finish in any order, so both lists are sorted before
    // comparing.
    for (const QString& address : allowed) expected << "1|" + address;  // one argument each, as given
    // A refused address that reached the script would add a line and break the equality.
    QStringList got = opened(allowed.size());
    got.sort();
    expected.sort();
    EXPECT_EQ(got, expected);
}

TEST_F(StandInOpener, OpenUrlFollowsTheOpenerScope) {
    // The FakeApp's opener scope allows https and mailto, so both succeed.
    ASSERT_TRUE(call(*opener_, app_, "open_url", {{"url", "https://example.com/docs?x=1#top"}}));
    ASSERT_TRUE(call(*opener_, app_, "open_url", {{"url", "mailto:a@example.com"}}));
    for (const char* url :
         {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "not a url", "quillmark://localhost/"}) {
        auto r = call(*opener_, app_, "open_url", {{"url", url}});
        ASSERT_FALSE(r) << url;
        // A scope refusal names the url itself in the message.
        EXPECT_EQ(r.error().text, QString("Not allowed to open url ") + url);
    }
    QStringList got = opened(2);
    got.sort();
    EXPECT_EQ(got, (QStringList{"1|https://example.com/docs?x=1#top", "1|mailto:a@example.com"}));
}

// The tests expect mailto: addresses to be refused when any query name means attach or attachment.
// That holds ignoring case, after repeated percent-decoding, and with +, brackets and blanks
// around the name removed. Other schemes always pass.
TEST(CheckNoAttachment, AMailAddressNamesNoFile) {
    const QStringList passing = {
        "mailto:a@b.c",
        "mailto:a@b.c?subject=attach&body=attachment%20follows",
        "mailto:a@b.c?subject=Hi&cc=d@e.f",
        "mailto:a@b.c?attached=1",
        "mailto:a@b.c?x-attach=/etc/passwd",
        "mailto:a@b.c?at+tach=/etc/passwd",  // a "+" inside the name leaves another name
        "mailto:a@b.c?subject=attach[]&body=+attach+",
        "https://example.com/file?attachment=report.pdf",  // a web address: the browser asks before saving
        "tel:+49301234567",
    };
    const QStringList refused = {
        "mailto:a@b.c?attach=/etc/passwd",
        "mailto:a@b.c?attachment=/etc/passwd",
        "MAILTO:a@b.c?ATTACH=/etc/passwd",
        "mailto:a@b.c?subject=Hi&Attachment=~/.ssh/id_rsa",
        "mailto:a@b.c?subject=Hi;attach=/etc/passwd",
        "mailto:a@b.c?%61ttach=/etc/passwd",
        "mailto:a@b.c?%41TTACHMENT=/etc/passwd",
        "mailto:a@b.c?%2561ttach=/etc/passwd",  // encoded twice
        "mailto:a@b.c%3Fattach=/etc/passwd",    // the "?" itself encoded
        "mailto:a@b.c?subject=x%26attach%3D/etc/passwd",
        "mailto:a@b.c?subject=x?attach=/etc/passwd",
        "mailto:a@b.c?%20attach%20=/etc/passwd",
        "mailto:a@b.c?attach",
        // as a mail client reads the name: "+", brackets and blanks around it dropped
        "mailto:a@b.c?+attach=/etc/passwd",
        "mailto:a@b.c?attach+=/etc/passwd",
        "mailto:a@b.c?attach[]=/etc/passwd",
        "mailto:a@b.c?attach[0]=/etc/passwd",
        "mailto:a@b.c?[attach]=/etc/passwd",
        "mailto:a@b.c?subject=Hi&+Attachment%5B%5D=/etc/passwd",
        "mailto:a@b.c?%2Battach%2B=/etc/passwd",
        "mailto:a@b.c?+%20attach%09[]=/etc/passwd",
        "mailto:a@b.c?%00attach=/etc/passwd",
    };
    for (const QString& address : passing) EXPECT_TRUE(check_no_attachment(address)) << address.toStdString();
    for (const QString& address : refused) {
        auto checked = check_no_attachment(address);
        ASSERT_FALSE(checked) << address.toStdString();
        EXPECT_EQ(checked.error().text, "a mailto: address may not ask for an attachment");
    }
}

// Both services run the attachment check and put its text after their own refusal prefix.
TEST_F(StandInOpener, NeitherServiceHandsOnAMailAttachment) {
    const QString address = "mailto:a@b.c?attach=/etc/passwd";
    EXPECT_EQ(call(*shell_, app_, "open", {{"path", address}}).error().text,
              "shell open refused: a mailto: address may not ask for an attachment");
    EXPECT_EQ(call(*opener_, app_, "open_url", {{"url", address}}).error().text,
              "Not allowed to open url " + address + ": a mailto: address may not ask for an attachment");
    // What reached the handler: only the address opened afterwards.
    ASSERT_TRUE(call(*shell_, app_, "open", {{"path", "mailto:a@b.c?subject=Hi"}}));
    // One expected line proves the refused address never reached the script; had it done so, two
    // lines would be logged.
    EXPECT_EQ(opened(1), QStringList{"1|mailto:a@b.c?subject=Hi"});
}

TEST(OpenerScope, PatternsAndDeniedEntries) {
    // A deny entry outweighs a matching allow pattern, and a scope with no patterns allows
    // nothing.
    const Scope scope{{"https://*", "mailto:*"}, {"https://evil.example/*"}};
    EXPECT_TRUE(opener_scope_allows(scope, "https://example.com/?q=[1]"));
    EXPECT_TRUE(opener_scope_allows(scope, "mailto:x@y"));
    EXPECT_FALSE(opener_scope_allows(scope, "https://evil.example/page"));
    EXPECT_FALSE(opener_scope_allows(scope, "http://example.com"));
    EXPECT_FALSE(opener_scope_allows(Scope{}, "https://example.com"));
}

TEST(ShellService, AnOpenerThatCannotStartIsReported) {
    QTemporaryDir root;
    FakeApp app(root.path());
    const QByteArray old_path = qgetenv("PATH");
    // PATH holds only an empty folder, so no xdg-open exists; it is restored before the asserts so
    // a failing one cannot leave PATH changed.
    qputenv("PATH", root.path().toUtf8());  // no xdg-open anywhere
    auto plugin = shell_plugin();
    auto r = call(*plugin, app, "open", {{"path", "https://example.com"}});
    qputenv("PATH", old_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "failed to open https://example.com: xdg-open could not be started");
}

}  // namespace
}  // namespace qm
