/*
 * Exercises ChangeJournal, a file-backed queue that keeps changes until they are acknowledged,
 * along with JournalWriter and the record encoders. Each test opens a journal at queue.journal in
 * a fresh temporary directory, then appends and acknowledges changes. It then reads the same file
 * with a second ChangeJournal through the fixture's reopen(), to see what a later start would be
 * handed. Failures are provoked on purpose: bytes are rewritten by hand, the file is removed,
 * replaced or made a symlink, and RLIMIT_FSIZE makes writes fail.
 */
#include "core/change_journal.h"

#include "core/events.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>
#include <mutex>
#include <optional>
#include <tuple>

namespace qm {
namespace {

// The entries go in the order type, then content. contents() depends on that order, since it reads
// the second entry.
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

// Takes the second entry of each payload, which is the content text for payloads built by
// text_change. Tests that compare contents() therefore only hold text changes.
std::vector<QString> contents(const std::vector<KeptChange>& changes) {
    std::vector<QString> out;
    for (const KeptChange& c : changes) out.push_back(c.payload.value(1).second);
    return out;
}

class ChangeJournalTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Each test gets its own temporary directory. The journal file and any files written beside it
    // start out absent and are removed with the fixture.
    QString path() const { return dir.filePath("queue.journal"); }

    // A later run: what this file hands on.
    std::vector<KeptChange> reopen(QStringList* notes = nullptr) {
        // A fresh journal on the same path behaves like the next process start. If open fails, the
        // test records a failure and gets an empty list, so later comparisons fail instead of
        // reading a missing value.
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
        // 200,000 two-byte UTF-8 characters make this record far larger than the others around it.
        const QString large(200'000, QChar(u'é'));
        const qint64 a = journal.append("clipboard-change", text_change("one\nline\0two")).value();
        const qint64 b = journal.append("clipboard-change", text_change(large)).value();
        const qint64 c =
            journal.append("clipboard-change", {{"type", "image"}, {"file_name", "x.png"}, {"file_path", "/d/x.png"}})
                .value();
        const qint64 d = journal.append("clipboard-change", text_change("four")).value();
        EXPECT_TRUE(a < b && b < c && c < d);
        // Acknowledging b and d leaves a and c waiting. The unknown number 9999 must leave the
        // count unchanged, so it stays at 2.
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
    // This is the sequence number of the last change the reopened file still holds. A new append
    // must number above it, or an acknowledgement meant for that old change could settle the new
    // one.
    const qint64 last = again.open(path()).value().back().seq;
    EXPECT_GT(again.append("clipboard-change", text_change("five")).value(), last);
}

TEST_F(ChangeJournalTest, TheFileEmptiesOnceNothingWaitsAndIsWrittenAnewWhenSettledRecordsFillIt) {
    ChangeJournal journal;
    ASSERT_TRUE(journal.open(path()));
    const qint64 a = journal.append("e", text_change("a")).value();
    EXPECT_GT(journal.file_bytes(), 0);
    // Once the only waiting change is settled, the journal reports zero bytes and the file on disk
    // is empty too.
    journal.acknowledge(a);
    EXPECT_EQ(journal.file_bytes(), 0);
    EXPECT_EQ(QFileInfo(path()).size(), 0);

    // One change always waits while many pass: the file is kept near what waits.
    const QString chunk(512 * 1024, QChar('x'));
    qint64 waiting = journal.append("e", text_change("first")).value();
    // Each pass appends a change of about half a MiB, then settles the one before it, so exactly
    // one change waits at a time. About 32 MiB pass through in all. Keeping the file under 10 MiB
    // is only possible if settled records are dropped by rewriting the file.
    for (int i = 0; i < 64; ++i) {
        const qint64 next = journal.append("e", text_change(chunk + QString::number(i))).value();
        journal.acknowledge(waiting);
        waiting = next;
    }
    EXPECT_LT(journal.file_bytes(), std::int64_t{10} << 20);
    EXPECT_EQ(QFileInfo(path()).size(), journal.file_bytes());
    const std::vector<KeptChange> left = reopen();
    ASSERT_EQ(left.size(), 1u);
    // chunk + "63" came from the last pass and was never acknowledged, so it is the one left
    // waiting.
    EXPECT_EQ(left[0].payload.value(1).second, chunk + "63");
}

TEST_F(ChangeJournalTest, ARecordCutShortEndsWhatIsReadAndIsCutAway) {
    {
        ChangeJournal journal;
        ASSERT_TRUE(journal.open(path()));
        ASSERT_TRUE(journal.append("e", text_change("whole")));
        ASSERT_TRUE(journal.append("e", text_change("cut")));
    }
    // bytes holds exactly the two whole records as the journal wrote them. Every case below is
    // built from it.
    const QByteArray bytes = read_file(path());
    struct Case {
        const char* what;
        QByteArray file;
        std::vector<QString> left;
    };
    QByteArray flipped = bytes;
    // Flips one bit in a byte near the end of the file, inside the last record. The reader must
    // notice and drop only that record.
    flipped[flipped.size() - 4] = static_cast<char>(flipped[flipped.size() - 4] ^ 0x40);
    // Damage inside the last record loses only that record. Trailing bytes after two whole
    // records, whether a bad tag or half an acknowledgement, keep both changes. An empty file
    // hands on nothing.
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
        // A note is expected only when the file was altered. The untouched file and the empty one
        // give none.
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
    // The constructor argument bounds what may wait. Two 1500-character changes fit, but a third
    // is refused while both still wait, and it fits once the first is acknowledged.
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
    // The journal path is a symlink to another file. open must refuse it, and the target must keep
    // its bytes.
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    ChangeJournal linked;
    EXPECT_FALSE(linked.open(link));
    QString note;
    // Even with no open file, append succeeds: it holds the change in memory and explains that in
    // note.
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
    // SIGXFSZ is ignored so that writing past the limit makes write() fail with EFBIG instead of
    // ending the test process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    // The limit allows only 10 more bytes, which is too few for either new record to be written
    // whole.
    tight.rlim_cur = static_cast<rlim_t>(journal.file_bytes() + 10);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    QString note;
    const Result<qint64> one = journal.append("e", text_change("one while full"), &note);
    QString second_note;
    const Result<qint64> two = journal.append("e", text_change("two while full"), &second_note);
    // The limit and the handler are restored before any assertion below, so a failing check cannot
    // leave the process unable to write.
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
        // The mutex guards the callback's state because the test does not assume which thread
        // calls it. The second callback is given nothing to do.
        JournalWriter writer(
            journal,
            [&](const QString&, TextPayload payload, std::optional<qint64> kept) {
                std::lock_guard lock(mutex);
                // This records the largest waiting count seen when a change is announced. A value
                // of at least one shows the change was already in the journal when it was
                // announced.
                kept_when_announced = std::max(kept_when_announced, journal.waiting_count());
                announced.emplace_back(payload.value(1).second, kept);
            },
            [](const QString&) {});
        // Fifty writes are queued and the writer is destroyed right after, so destruction must
        // finish every queued write.
        for (int i = 0; i < 50; ++i) writer.write("e", text_change(QString::number(i)));
        // Ended at once, as at exit: all fifty are in the journal all the same.
    }
    ASSERT_EQ(announced.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(announced[i].first, QString::number(i));
        ASSERT_TRUE(announced[i].second.has_value());
        // Strictly rising sequence numbers show the changes were announced in the order they were
        // written.
        if (i > 0) EXPECT_GT(*announced[i].second, *announced[i - 1].second);
    }
    EXPECT_GE(kept_when_announced, 1u);
    std::vector<QString> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(QString::number(i));
    EXPECT_EQ(contents(reopen()), expected);
}

// The files beside the journal whose names start with `kind` ("damaged", "waiting").
QStringList beside(const QTemporaryDir& dir, const QString& kind) {
    // Matches only names with the journal's name, then a dot, the kind and a dash, sorted by name,
    // so the cases below can compare lists.
    return QDir(dir.path()).entryList({"queue.journal." + kind + "-*"}, QDir::Files, QDir::Name);
}

TEST_F(ChangeJournalTest, DamagedBytesAreKeptAsideAndReadingGoesOnAtTheNextWholeRecord) {
    // Encodes changes 1 to count, each with a sequence number equal to its position, and leaves
    // out skip. texts() gives the matching contents, so a case lists exactly what should survive.
    auto records = [](int count, int skip = -1) {
        std::vector<QByteArray> out;
        for (int i = 1; i <= count; ++i)
            if (i != skip) out.push_back(encode_change_record(i, "e", text_change("change " + QString::number(i))));
        return out;
    };
    auto joined = [](const std::vector<QByteArray>& parts) {
        QByteArray out;
        for (const QByteArray& part : parts) out += part;
        return out;
    };
    auto texts = [](int count, int skip = -1) {
        std::vector<QString> out;
        for (int i = 1; i <= count; ++i)
            if (i != skip) out.push_back("change " + QString::number(i));
        return out;
    };
    std::vector<QByteArray> ten = records(10);
    QByteArray fifth_flipped = ten[4];
    // Byte 20 lies inside the fifth record's body, so its length stays right but its bytes no
    // longer match the record's check.
    fifth_flipped[20] = static_cast<char>(fifth_flipped[20] ^ 0x01);
    QByteArray fifth_length_changed = ten[4];
    // As in the record built further down (a tag byte, then four length bytes), byte 2 falls
    // inside the length field, so the reader is told a wrong length.
    fifth_length_changed[2] = static_cast<char>(fifth_length_changed[2] ^ 0x10);
    const QByteArray garbage = QByteArray("CA\x01\x00\x00\x00 not a record ") + QByteArray(300, 'A') + "C";
    std::vector<QByteArray> with_garbage = ten;
    with_garbage.insert(with_garbage.begin() + 3, garbage);
    std::vector<QByteArray> flipped = ten;
    flipped[4] = fifth_flipped;
    std::vector<QByteArray> length_changed = ten;
    length_changed[4] = fifth_length_changed;
    struct Case {
        const char* what;
        QByteArray file;
        std::vector<QString> left;
        QByteArray kept;  // empty: nothing kept aside
        const char* note;
    };
    // Each damaged case expects one note mentioning "damaged" and exactly the bad bytes saved to
    // one file beside the journal, with reading resuming at the next whole record. A short tail
    // gets a "cut short" note and no saved file.
    const Case cases[] = {
        {"a byte flipped inside the 5th of 10 records", joined(flipped), texts(10, 5), fifth_flipped, "damaged"},
        {"the 5th record's length changed", joined(length_changed), texts(10, 5), fifth_length_changed, "damaged"},
        {"16 zero bytes before 50 records", QByteArray(16, '\0') + joined(records(50)), texts(50), QByteArray(16, '\0'),
         "damaged"},
        {"bytes like records' tags between two records", joined(with_garbage), texts(10), garbage, "damaged"},
        {"the last record cut short", joined(ten) + ten[0].left(9), texts(10), {}, "cut short"},
    };
    for (const Case& c : cases) {
        // The directory is emptied between cases so that beside() sees only the file saved for
        // this case.
        for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) QFile::remove(dir.filePath(name));
        write_file(path(), c.file);
        QStringList notes;
        EXPECT_EQ(contents(reopen(&notes)), c.left) << c.what;
        EXPECT_EQ(notes.size(), 1) << c.what << qPrintable(notes.join('\n'));
        EXPECT_TRUE(notes.join('\n').contains(c.note)) << c.what << qPrintable(notes.join('\n'));
        const QStringList kept = beside(dir, "damaged");
        if (c.kept.isEmpty()) {
            EXPECT_TRUE(kept.isEmpty()) << c.what;
        } else {
            ASSERT_EQ(kept.size(), 1) << c.what;
            EXPECT_EQ(read_file(dir.filePath(kept[0])), c.kept) << c.what;
            EXPECT_TRUE(notes.join('\n').contains(kept[0])) << c.what << qPrintable(notes.join('\n'));
        }
        // The journal holds whole records only now: read again, it says nothing,
        // and a change made after it follows them.
        ChangeJournal journal;
        // The same notes list is passed again. A size that stays at one shows the repaired file
        // opens without any new note.
        ASSERT_TRUE(journal.open(path(), &notes));
        EXPECT_EQ(notes.size(), 1) << c.what;
        ASSERT_TRUE(journal.append("e", text_change("after")));
        std::vector<QString> expected = c.left;
        expected.push_back("after");
        EXPECT_EQ(contents(reopen()), expected) << c.what;
        // The second open and the append leave the saved file as it was.
        EXPECT_EQ(beside(dir, "damaged"), kept) << c.what;
    }
}

TEST_F(ChangeJournalTest, AFileRemovedOrReplacedIsNoticedAndWhatWaitsIsWrittenToANewOne) {
    ChangeJournal journal;
    std::vector<std::pair<log::Level, QString>> said;
    journal.set_notify([&](log::Level level, const QString& text) { said.emplace_back(level, text); });
    ASSERT_TRUE(journal.open(path()));
    const qint64 a = journal.append("e", text_change("A")).value();
    // The file is removed while the journal is open. The next append must notice and write both A
    // and B into a new file.
    ASSERT_TRUE(QFile::remove(path()));
    ASSERT_TRUE(journal.append("e", text_change("B")));
    EXPECT_EQ(contents(reopen()), (std::vector<QString>{"A", "B"}));
    // Another file put in its place, by a rename as an editor saves.
    write_file(dir.filePath("other"), "not the journal");
    // A rename puts a different file at the path, so the next append must again write every
    // waiting change anew.
    ASSERT_EQ(::rename(QFile::encodeName(dir.filePath("other")).constData(), QFile::encodeName(path()).constData()), 0);
    ASSERT_TRUE(journal.append("e", text_change("C")));
    EXPECT_EQ(contents(reopen()), (std::vector<QString>{"A", "B", "C"}));
    // Removed before an acknowledgement: the new file holds what still waits.
    ASSERT_TRUE(QFile::remove(path()));
    // The file is removed before an acknowledgement. The rewrite keeps only what still waits after
    // a is settled.
    journal.acknowledge(a);
    EXPECT_EQ(contents(reopen()), (std::vector<QString>{"B", "C"}));
    ASSERT_EQ(said.size(), 3u);
    for (const auto& [level, text] : said) {
        EXPECT_EQ(level, log::Level::Warn);
        EXPECT_TRUE(text.contains("removed or replaced")) << qPrintable(text);
    }
    // When the first replacement is noticed, only A waits, so that warning counts one change.
    EXPECT_TRUE(said[0].second.contains("the 1 changes that still wait")) << qPrintable(said[0].second);
}

TEST_F(ChangeJournalTest, ChangesHeldInMemoryAreWrittenAtTheEndOrCountedAsLost) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Writes one record, then tightens the limit so that the five following appends are all held
    // in memory.
    auto held_while_full = [&](ChangeJournal& journal) {
        ASSERT_TRUE(journal.open(path()));
        ASSERT_TRUE(journal.append("e", text_change("before")));
        rlimit tight = old;
        tight.rlim_cur = static_cast<rlim_t>(journal.file_bytes() + 10);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        for (int i = 1; i <= 5; ++i) ASSERT_TRUE(journal.append("e", text_change("full " + QString::number(i))));
    };
    {
        ChangeJournal journal;
        held_while_full(journal);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        // Room again, and no change after it: the end writes them.
        EXPECT_EQ(journal.write_held(), 0u);
    }
    EXPECT_EQ(contents(reopen()), (std::vector<QString>{"before", "full 1", "full 2", "full 3", "full 4", "full 5"}));
    ASSERT_TRUE(QFile::remove(path()));
    {
        ChangeJournal journal;
        std::vector<std::pair<log::Level, QString>> said;
        journal.set_notify([&](log::Level level, const QString& text) { said.emplace_back(level, text); });
        held_while_full(journal);
        // Still limited, write_held returns the five it could not write and reports them once as
        // an Error.
        EXPECT_EQ(journal.write_held(), 5u);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].first, log::Level::Error);
        EXPECT_TRUE(said[0].second.startsWith("5 changes")) << qPrintable(said[0].second);
        EXPECT_TRUE(said[0].second.contains("lost")) << qPrintable(said[0].second);
    }
    std::signal(SIGXFSZ, old_handler);
    // Only the record written before the limit survives, since the five held changes were counted
    // as lost.
    EXPECT_EQ(contents(reopen()), (std::vector<QString>{"before"}));
}

TEST_F(ChangeJournalTest, AStartRemovesTheJournalsOwnLeftoversOnly) {
    // Only the two leftover names should be removed. Names with another prefix, without the .part
    // ending, or with a middle part unlike the leftovers' form must stay.
    const QStringList leftovers{"queue.journal.1f3a9c0b7d2e4f60.part",
                                "queue.journal.damaged-2026-01-02_03-04-05.ab12.part"};
    const QStringList others{"queue.journal.damaged-2026-01-02_03-04-05", "other.journal.1f3a.part",
                             "queue.journal.notes.part", "queue.journalx.1f3a.part"};
    for (const QString& name : leftovers + others) write_file(dir.filePath(name), "x");
    ASSERT_TRUE(ChangeJournal().open(path()));
    for (const QString& name : leftovers) EXPECT_FALSE(QFileInfo::exists(dir.filePath(name))) << qPrintable(name);
    for (const QString& name : others) EXPECT_TRUE(QFileInfo::exists(dir.filePath(name))) << qPrintable(name);
}

TEST_F(ChangeJournalTest, WhatWaitsPastTheBoundIsMovedToAJournalOfItsOwnAndReadNoMore) {
    QByteArray file;
    // Change i holds letter 'a' + i, so sequence 1 is "b" and sequences 2 to 6 are "c" to "g". The
    // acknowledgement settles "b", leaving five changes that wait.
    for (int i = 1; i <= 6; ++i) file += encode_change_record(i, "e", text_change(QString(1500, QChar('a' + i))));
    file += encode_ack_record(1);
    write_file(path(), file);
    QStringList notes;
    ChangeJournal small(4096);
    // Under the 4096-byte bound, only "c" and "d" are read. The other three are moved to one
    // "waiting-" file, and a single note names it.
    const auto left = small.open(path(), &notes);
    ASSERT_TRUE(left);
    EXPECT_EQ(contents(left.value()), (std::vector<QString>{QString(1500, 'c'), QString(1500, 'd')}));
    ASSERT_EQ(notes.size(), 1);
    EXPECT_TRUE(notes[0].contains("3 changes")) << qPrintable(notes[0]);
    const QStringList moved = beside(dir, "waiting");
    ASSERT_EQ(moved.size(), 1);
    EXPECT_TRUE(notes[0].contains(moved[0])) << qPrintable(notes[0]);
    // The journal holds the two read; the moved file is a journal of the other three.
    EXPECT_EQ(contents(reopen()), (std::vector<QString>{QString(1500, 'c'), QString(1500, 'd')}));
    ChangeJournal later;
    // The moved file is a journal of its own and opens to the three changes that were left out.
    EXPECT_EQ(contents(later.open(dir.filePath(moved[0])).value()),
              (std::vector<QString>{QString(1500, 'e'), QString(1500, 'f'), QString(1500, 'g')}));
    // A change made afterwards is kept as usual.
    EXPECT_TRUE(small.append("e", text_change("after")));
}

// A start hands each change on as JSON made from the record's bytes: every
// text reads back as the one kept, whatever characters it holds.
TEST_F(ChangeJournalTest, ChangesHandedOnAsJsonHoldTheirTextsExactly) {
    const QString with_nul = QStringLiteral("before") + QChar(0) + QStringLiteral("after");
    const std::vector<QString> texts = {
        "plain ascii",
        "",
        "quotes \" and \\ backslashes \\\" and /",
        "controls \n\t\r\x01\x1f\x7f end",
        with_nul,
        QString::fromUtf8("non-ASCII é 中文 🙂"),
        QString(300'000, QChar(u'x')),
    };
    {
        ChangeJournal journal;
        ASSERT_TRUE(journal.open(path()));
        for (const QString& text : texts) ASSERT_TRUE(journal.append("clipboard-change", text_change(text)));
    }
    // A record whose text is not valid UTF-8 (written by something else):
    // read as before, the bad byte mended.
    QByteArray body;
    // These helpers write the record layout by hand: a four-byte little-endian length, then the
    // bytes of that length.
    auto put_u32 = [&body](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        body.append(b, 4);
    };
    auto put_text = [&](QByteArrayView t) {
        put_u32(static_cast<quint32>(t.size()));
        body.append(t);
    };
    // The body holds sequence 100, the event, a count of two pairs, and then each key and value.
    // The content carries a byte that is not valid UTF-8.
    char seq[8];
    qToLittleEndian<quint64>(100, seq);
    body.append(seq, 8);
    put_text("clipboard-change");
    put_u32(2);
    put_text("type");
    put_text("text");
    put_text("content");
    put_text("bad \xff byte");
    // The record is the tag C, the body's length, the body, and a two-byte ISO 3309 checksum of
    // the body. It is appended after the journal's own records.
    QByteArray record(1, 'C');
    char size[4];
    qToLittleEndian<quint32>(static_cast<quint32>(body.size()), size);
    record.append(size, 4);
    record.append(body);
    char sum[2];
    qToLittleEndian(qChecksum(body, Qt::ChecksumIso3309), sum);
    record.append(sum, 2);
    write_file(path(), read_file(path()) + record);

    // The ordinary open gives the reference list that the JSON callback form must agree with.
    const std::vector<KeptChange> expected = reopen();
    ASSERT_EQ(expected.size(), texts.size() + 1);
    std::vector<std::tuple<qint64, QString, QJsonObject>> handed;
    ChangeJournal journal;
    const Result<std::size_t> count =
        journal.open(path(), nullptr, [&](qint64 seq, const QString& event, QJsonObject payload) {
            handed.emplace_back(seq, event, std::move(payload));
        });
    ASSERT_TRUE(count);
    EXPECT_EQ(count.value(), expected.size());
    ASSERT_EQ(handed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::get<0>(handed[i]), expected[i].seq);
        EXPECT_EQ(std::get<1>(handed[i]), "clipboard-change");
        EXPECT_EQ(std::get<2>(handed[i]), text_payload_json(expected[i].payload));
        if (i < texts.size()) EXPECT_EQ(std::get<2>(handed[i]).value("content").toString(), texts[i]);
    }
    // The invalid byte must come back replaced, just as QString::fromUtf8 replaces it.
    EXPECT_EQ(std::get<2>(handed.back()).value("content").toString(), QString::fromUtf8("bad \xff byte"));
}

}  // namespace
}  // namespace qm
