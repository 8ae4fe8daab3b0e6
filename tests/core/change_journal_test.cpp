#include "core/change_journal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <mutex>
#include <optional>

namespace qm {
namespace {

TextPayload text_change(const QString& content) { return {{"type", "text"}, {"content", content}}; }

QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

std::vector<QString> contents(const std::vector<KeptChange>& changes) {
    std::vector<QString> out;
    for (const KeptChange& c : changes) out.push_back(c.payload.value(1).second);
    return out;
}

class ChangeJournalTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath("queue.journal"); }

    // A later run: what this file hands on.
    std::vector<KeptChange> reopen(QStringList* notes = nullptr) {
        ChangeJournal next;
        auto left = next.open(path(), notes);
        EXPECT_TRUE(left) << qPrintable(left ? QString() : left.error().text);
        return left ? left.value() : std::vector<KeptChange>{};
    }
};

TEST_F(ChangeJournalTest, WhatWasNeverAcknowledgedIsHandedOnInOrderWithItsMembers) {
    {
        ChangeJournal journal;
        ASSERT_TRUE(journal.open(path()));
        const QString large(200'000, QChar(u'é'));
        const qint64 a = journal.append("clipboard-change", text_change("one\nline\0two")).value();
        const qint64 b = journal.append("clipboard-change", text_change(large)).value();
        const qint64 c =
            journal.append("clipboard-change", {{"type", "image"}, {"file_name", "x.png"}, {"file_path", "/d/x.png"}})
                .value();
        const qint64 d = journal.append("clipboard-change", text_change("four")).value();
        EXPECT_TRUE(a < b && b < c && c < d);
        journal.acknowledge(b);
        journal.acknowledge(d);
        journal.acknowledge(9999);  // never kept: nothing happens
        EXPECT_EQ(journal.waiting_count(), 2u);
        // The process ends here without any goodbye: a crash or SIGKILL.
    }
    const std::vector<KeptChange> left = reopen();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].event, "clipboard-change");
    EXPECT_EQ(left[0].payload, text_change("one\nline\0two"));
    EXPECT_EQ(left[1].payload, (TextPayload{{"type", "image"}, {"file_name", "x.png"}, {"file_path", "/d/x.png"}}));
    // Numbers go on after the old ones, so an old acknowledgement never settles a new change.
    ChangeJournal again;
    const qint64 last = again.open(path()).value().back().seq;
    EXPECT_GT(again.append("clipboard-change", text_change("five")).value(), last);
}

TEST_F(ChangeJournalTest, TheFileEmptiesOnceNothingWaitsAndIsWrittenAnewWhenSettledRecordsFillIt) {
    ChangeJournal journal;
    ASSERT_TRUE(journal.open(path()));
    const qint64 a = journal.append("e", text_change("a")).value();
    EXPECT_GT(journal.file_bytes(), 0);
    journal.acknowledge(a);
    EXPECT_EQ(journal.file_bytes(), 0);
    EXPECT_EQ(QFileInfo(path()).size(), 0);

    // One change always waits while many pass: the file is kept near what waits.
    const QString chunk(512 * 1024, QChar('x'));
    qint64 waiting = journal.append("e", text_change("first")).value();
    for (int i = 0; i < 64; ++i) {
        const qint64 next = journal.append("e", text_change(chunk + QString::number(i))).value();
        journal.acknowledge(waiting);
        waiting = next;
    }
    EXPECT_LT(journal.file_bytes(), std::int64_t{10} << 20);
    EXPECT_EQ(QFileInfo(path()).size(), journal.file_bytes());
    const std::vector<KeptChange> left = reopen();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].payload.value(1).second, chunk + "63");
}

TEST_F(ChangeJournalTest, ARecordCutShortEndsWhatIsReadAndIsCutAway) {
    {
        ChangeJournal journal;
        ASSERT_TRUE(journal.open(path()));
        ASSERT_TRUE(journal.append("e", text_change("whole")));
        ASSERT_TRUE(journal.append("e", text_change("cut")));
    }
    const QByteArray bytes = read_file(path());
    struct Case {
        const char* what;
        QByteArray file;
        std::vector<QString> left;
    };
    QByteArray flipped = bytes;
    flipped[flipped.size() - 4] = static_cast<char>(flipped[flipped.size() - 4] ^ 0x40);
    const Case cases[] = {
        {"the last record cut short", bytes.left(bytes.size() - 3), {"whole"}},
        {"the last record's bytes changed", flipped, {"whole"}},
        {"a tag that is no record", bytes + QByteArray("Zgarbage"), {"whole", "cut"}},
        {"an acknowledgement cut short", bytes + encode_ack_record(1).left(5), {"whole", "cut"}},
        {"nothing", QByteArray(), {}},
    };
    for (const Case& c : cases) {
        write_file(path(), c.file);
        QStringList notes;
        EXPECT_EQ(contents(reopen(&notes)), c.left) << c.what;
        EXPECT_EQ(notes.isEmpty(), c.file.size() == 0 || c.file == bytes) << c.what;
        // What follows a change kept after the cut is read again.
        ChangeJournal journal;
        ASSERT_TRUE(journal.open(path()));
        ASSERT_TRUE(journal.append("e", text_change("after")));
        std::vector<QString> expected = c.left;
        expected.push_back("after");
        EXPECT_EQ(contents(reopen()), expected) << c.what;
    }
}

TEST_F(ChangeJournalTest, PastItsBoundAChangeIsRefusedAndAFileThatCannotBeWrittenKeepsChangesInMemory) {
    ChangeJournal small(4096);
    ASSERT_TRUE(small.open(path()));
    const qint64 a = small.append("e", text_change(QString(1500, 'a'))).value();
    ASSERT_TRUE(small.append("e", text_change(QString(1500, 'b'))));
    const Result<qint64> refused = small.append("e", text_change(QString(1500, 'c')));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.contains("already wait to be stored")) << qPrintable(refused.error().text);
    small.acknowledge(a);
    EXPECT_TRUE(small.append("e", text_change(QString(1500, 'c'))));

    // A planted link is never followed.
    const QString target = dir.filePath("elsewhere");
    write_file(target, "keep");
    const QString link = dir.filePath("linked.journal");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    ChangeJournal linked;
    EXPECT_FALSE(linked.open(link));
    QString note;
    EXPECT_TRUE(linked.append("e", text_change("held in memory"), &note));
    EXPECT_FALSE(note.isEmpty());
    EXPECT_EQ(linked.waiting_count(), 1u);
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(ChangeJournalTest, WritesThatFailKeepChangesInMemoryUntilTheFileTakesWritesAgain) {
    ChangeJournal journal;
    ASSERT_TRUE(journal.open(path()));
    ASSERT_TRUE(journal.append("e", text_change("before")));
    // A file size limit fails the writes the way a full disk does (EFBIG
    // instead of ENOSPC), without a file system of our own.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(journal.file_bytes() + 10);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    QString note;
    const Result<qint64> one = journal.append("e", text_change("one while full"), &note);
    QString second_note;
    const Result<qint64> two = journal.append("e", text_change("two while full"), &second_note);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(one && two);
    EXPECT_TRUE(note.contains("in memory only")) << qPrintable(note);
    EXPECT_TRUE(second_note.isEmpty()) << "said once until writes succeed again";
    // The failed writes left no record cut short in the file.
    EXPECT_EQ(contents(reopen()), (std::vector<QString>{"before"}));
    // Room again: the next change takes those held in memory into the file with it.
    ASSERT_TRUE(journal.append("e", text_change("after")));
    journal.acknowledge(one.value());
    EXPECT_EQ(contents(reopen()), (std::vector<QString>{"before", "two while full", "after"}));
}

TEST_F(ChangeJournalTest, TheWriterKeepsEachChangeBeforeAnnouncingItInOrderAndFinishesWhatItWasHanded) {
    ChangeJournal journal;
    ASSERT_TRUE(journal.open(path()));
    std::mutex mutex;
    std::vector<std::pair<QString, std::optional<qint64>>> announced;
    std::size_t kept_when_announced = 0;
    {
        JournalWriter writer(
            journal,
            [&](const QString&, TextPayload payload, std::optional<qint64> kept) {
                std::lock_guard lock(mutex);
                kept_when_announced = std::max(kept_when_announced, journal.waiting_count());
                announced.emplace_back(payload.value(1).second, kept);
            },
            [](const QString&) {});
        for (int i = 0; i < 50; ++i) writer.write("e", text_change(QString::number(i)));
        // Ended at once, as at exit: all fifty are in the journal all the same.
    }
    ASSERT_EQ(announced.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(announced[i].first, QString::number(i));
        ASSERT_TRUE(announced[i].second.has_value());
        if (i > 0) EXPECT_GT(*announced[i].second, *announced[i - 1].second);
    }
    EXPECT_GE(kept_when_announced, 1u);
    std::vector<QString> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(QString::number(i));
    EXPECT_EQ(contents(reopen()), expected);
}

}  // namespace
}  // namespace qm
