/*
 * Tests the log service: naming and rotating the log file at startup, building the log facility,
 * refusing symbolic links, stream targets that must neither block nor end the process, parsing
 * page log records, and the "log" plugin. FixedClock pins the local time so rotated names are
 * known in advance, and LinesTarget collects formatted lines in memory. prepare_log_file and
 * build_log_facility run against real files in temporary directories. The plugin tests run against
 * FakeApp with main-thread calls held, so broadcasts can be counted once run_queued() releases
 * them.
 */
#include "services/log_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "tests/core/fake_app.h"

namespace qm::log {
namespace {

// A Clock whose local_now() returns the time it was built with.
class FixedClock : public Clock {
public:
    explicit FixedClock(QDateTime t) : t_(std::move(t)) {}
    QDateTime local_now() const override { return t_; }

private:
    QDateTime t_;
};

// One shared fixed time; the tests below expect the rotated name built from it.
const FixedClock& march_clock() {
    static const FixedClock clock(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)));
    return clock;
}

// A file that cannot be opened reads as empty, like an empty file; tests that need to know whether
// it exists check that separately.
QByteArray read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

QStringList file_names(const QString& dir) {
    // Lists directories too, so a stray folder would also show up in the comparisons.
    return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// Each field is padded to two digits (4 digits for the year): a 3 becomes 03.
TEST(RotatedLogName, FillsEveryFieldWithLeadingZeros) {
    EXPECT_EQ(rotated_log_name(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9))), "logs_2024-03-05_07-08-09.log");
    EXPECT_EQ(rotated_log_name(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58))), "logs_1999-12-31_23-59-58.log");
}

class LogDir : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    // Two levels below the temporary directory, so prepare_log_file has to create the parents as
    // well.
    QString dir() const { return tmp.path() + "/local/logs"; }
    QString log_file() const { return dir() + "/logs.log"; }
};

TEST_F(LogDir, CreatesMissingDirectoryWithParents) {
    auto path = prepare_log_file(dir(), march_clock());
    ASSERT_TRUE(path.ok()) << path.error().text.toStdString();
    EXPECT_EQ(path.value(), log_file());
    EXPECT_TRUE(QFileInfo(dir()).isDir());
}

TEST_F(LogDir, RotatesOnlyAFileLargerThanTheLimit) {
    ASSERT_TRUE(QDir().mkpath(dir()));
    struct Case {
        qint64 size;
        bool rotated;
    };
    // The limit is 50000 bytes: a file of exactly 50000 stays, 50001 is rotated. Rotation is a
    // rename, so the old bytes are kept and no new logs.log exists afterwards.
    for (const Case c :
         {Case{0, false}, Case{49'999, false}, Case{50'000, false}, Case{50'001, true}, Case{200'000, true}}) {
        SCOPED_TRACE(c.size);
        // Each case starts from an empty directory, so an earlier rotation cannot take the name.
        QDir(dir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir()));
        const QByteArray old(c.size, 'x');
        write_file(log_file(), old);

        ASSERT_TRUE(prepare_log_file(dir(), march_clock()).ok());
        if (c.rotated) {
            EXPECT_EQ(file_names(dir()), QStringList{"logs_2024-03-05_07-08-09.log"});
            EXPECT_EQ(read_all(dir() + "/logs_2024-03-05_07-08-09.log"), old);
        } else {
            EXPECT_EQ(file_names(dir()), QStringList{"logs.log"});
            EXPECT_EQ(read_all(log_file()), old);
        }
    }
}

TEST_F(LogDir, TakenRotatedNameFirstGetsBak) {
    ASSERT_TRUE(QDir().mkpath(dir()));
    const QString rotated = dir() + "/logs_2024-03-05_07-08-09.log";
    write_file(rotated, "earlier rotation\n");
    write_file(log_file(), QByteArray(50'001, 'y'));

    // The rotated name is taken, so the older file is moved to ".bak" before the current log takes
    // that name.
    ASSERT_TRUE(prepare_log_file(dir(), march_clock()).ok());

    EXPECT_EQ(read_all(rotated + ".bak"), "earlier rotation\n");
    EXPECT_EQ(read_all(rotated), QByteArray(50'001, 'y'));
    EXPECT_FALSE(QFileInfo::exists(log_file()));
}

TEST_F(LogDir, TakenBakIsKeptToo) {
    ASSERT_TRUE(QDir().mkpath(dir()));
    const QString rotated = dir() + "/logs_2024-03-05_07-08-09.log";
    write_file(rotated + ".bak", "first\n");
    write_file(rotated, "second\n");
    write_file(log_file(), QByteArray(60'000, 'z'));

    ASSERT_TRUE(prepare_log_file(dir(), march_clock()).ok());

    // With ".bak" taken too, the older rotation goes to ".bak.1"; no earlier file is overwritten.
    EXPECT_EQ(read_all(rotated + ".bak"), "first\n");
    EXPECT_EQ(read_all(rotated + ".bak.1"), "second\n");
    EXPECT_EQ(read_all(rotated), QByteArray(60'000, 'z'));
}

TEST_F(LogDir, FailuresAreErrorsNotCrashes) {
    // The log directory's place is taken by a file.
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/local"));
    // A plain file stands where the directory belongs; the error must mention "log directory".
    write_file(dir(), "not a directory");
    auto blocked_dir = build_log_facility(dir(), march_clock(), nullptr, nullptr);
    ASSERT_FALSE(blocked_dir.ok());
    EXPECT_TRUE(blocked_dir.error().text.contains("log directory")) << blocked_dir.error().text.toStdString();

    // "logs.log" cannot be opened for appending.
    QFile::remove(dir());
    // A directory named logs.log cannot be opened for appending; the error starts with the fixed
    // phrase and the path.
    ASSERT_TRUE(QDir().mkpath(log_file()));
    auto blocked_file = build_log_facility(dir(), march_clock(), nullptr, nullptr);
    ASSERT_FALSE(blocked_file.ok());
    EXPECT_TRUE(blocked_file.error().text.startsWith("cannot open the log file " + log_file()))
        << blocked_file.error().text.toStdString();
}

// Keeps each written line in a vector the caller owns and ignores the level; the vector must
// outlive the target.
class LinesTarget : public Target {
public:
    explicit LinesTarget(std::vector<std::string>& lines) : lines_(lines) {}
    void write(Level, const std::string& line) override { lines_.push_back(line); }

private:
    std::vector<std::string>& lines_;
};

// A link planted for the log folder or file would have the program append to
// whatever it points at: the run goes on without a log file and says why.
TEST_F(LogDir, ALinkForTheLogFolderOrFileIsNeverWrittenThrough) {
    struct Case {
        const char* what;
        bool folder_link;    // "logs" itself is the link, else "logs/logs.log"
        qint64 victim_size;  // past the rotation limit, the link must not be moved either
        const char* reason;
        const char* open_error;  // of opening the file itself past the check
    };
    const Case cases[] = {
        {"a link for the log file", false, 10,
         "the log file \"%1/logs.log\" is a symbolic link; the log goes to no file",
         "Too many levels of symbolic links"},
        {"a link for a log file past the limit", false, 60'000,
         "the log file \"%1/logs.log\" is a symbolic link; the log goes to no file",
         "Too many levels of symbolic links"},
        {"a link for the log folder", true, 10, "the log folder \"%1\" is a symbolic link; the log goes to no file",
         "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        const QString logs = root.path() + "/local/logs";
        const QString elsewhere = root.path() + "/elsewhere";
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        const QString victim = elsewhere + "/victim";
        write_file(victim, QByteArray(c.victim_size, 'v'));
        if (c.folder_link) {
            ASSERT_TRUE(QDir().mkpath(root.path() + "/local"));
            ASSERT_TRUE(QFile::link(elsewhere, logs));
        } else {
            ASSERT_TRUE(QDir().mkpath(logs));
            ASSERT_TRUE(QFile::link(victim, logs + "/logs.log"));
        }

        std::vector<std::string> out;
        // Building succeeds despite the link: the refusal is logged through the other target, and
        // records keep flowing there.
        auto facility = build_log_facility(logs, march_clock(), nullptr, std::make_unique<LinesTarget>(out));
        ASSERT_TRUE(facility.ok()) << facility.error().text.toStdString();
        facility.value()->record(Level::Info, "t", "after");

        // The refusal comes first, recorded at ERROR under the service's own target with %1 filled
        // in with the logs path, then the test's record.
        EXPECT_EQ(out,
                  (std::vector<std::string>{"[ERROR quillmark_lib::log] " + QString(c.reason).arg(logs).toStdString(),
                                            "[INFO t] after"}));
        // The link's target keeps its bytes even at 60000, past the limit, so rotation did not
        // rename through the link, and no file was added beside it.
        EXPECT_EQ(read_all(victim), QByteArray(c.victim_size, 'v'));
        EXPECT_EQ(file_names(elsewhere), QStringList{"victim"});
        EXPECT_TRUE(QFileInfo(c.folder_link ? logs : logs + "/logs.log").isSymLink()) << "left in its place";

        // Opening the file itself never follows a link either, one swapped in
        // after the check included.
        auto opened = FileTarget::open(logs + "/logs.log");
        // FileTarget::open refuses the link on its own as well; the text ends with the system's
        // message for the refused open.
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().text, "cannot open the log file " + logs + "/logs.log: " + c.open_error);
        EXPECT_EQ(read_all(victim), QByteArray(c.victim_size, 'v'));
    }
}

// With the read end closed, writes fail with EPIPE; the stream target must not let SIGPIPE end the
// process, and the file target added after it still gets both lines.
TEST(StreamTarget, BrokenPipeNeitherKillsTheProcessNorStopsOtherTargets) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads: writes fail with EPIPE (SIGPIPE without the guard)

    QTemporaryDir tmp;
    {
        auto file = FileTarget::open(tmp.path() + "/logs.log");
        ASSERT_TRUE(file.ok());
        Facility facility;
        facility.add_target(std::make_unique<StreamTarget>(fds[1], "test pipe"));
        facility.add_target(std::move(file.value()));

        facility.record(Level::Info, "t", "one");
        facility.record(Level::Info, "t", "two");
    }
    ::close(fds[1]);  // only once the target is gone: its writer uses the descriptor

    EXPECT_EQ(read_all(tmp.path() + "/logs.log"), "[INFO t] one\n[INFO t] two\n");
}

TEST(StreamTarget, AReaderThatStallsNeverHoldsTheProgramAndTheFileGetsEveryLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // the read end stays open and unread: the pipe fills
    // Pipe capacity in bytes (Linux fcntl); with 65536 the loop writes 3 * 65536 / 1000 = 196
    // lines, far more than the pipe takes.
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    const std::string payload(1000, 'x');
    const int count = 3 * capacity / 1000;  // well beyond what the pipe holds

    QTemporaryDir tmp;
    std::string expected_file;
    {
        auto file = FileTarget::open(tmp.path() + "/logs.log");
        ASSERT_TRUE(file.ok());
        Facility facility;
        // 8 * 1024 is the bound of the target's queue; lines that do not fit are left out of the
        // pipe.
        facility.add_target(std::make_unique<StreamTarget>(fds[1], "test pipe", 8 * 1024));
        facility.add_target(std::move(file.value()));

        // Before, the thread blocked in write() once the pipe was full; the
        // wait only guards the test against hanging.
        auto recording = std::async(std::launch::async, [&] {
            // Each line starts with its index so the reading side can check the order.
            for (int i = 0; i < count; ++i) facility.record(Level::Info, "t", std::to_string(i) + " " + payload);
        });
        // record() must return without waiting for the reader; the 20 seconds only keep a failing
        // run from hanging.
        if (recording.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ::close(fds[0]);  // unblocks the writer, so the test ends
            recording.wait();
            FAIL() << "recording blocked on the stalled pipe";
        }
        for (int i = 0; i < count; ++i) expected_file += "[INFO t] " + std::to_string(i) + " " + payload + "\n";

        // What the pipe got is whole lines in their order, the first among
        // them; lines beyond the queue's bound were left out.
        std::string piped(static_cast<std::size_t>(capacity), '\0');
        // A single read of up to the capacity takes what the pipe holds.
        const ssize_t n = ::read(fds[0], piped.data(), piped.size());
        ASSERT_GT(n, 0);
        piped.resize(static_cast<std::size_t>(n));
        // If no newline was read, rfind gives npos and npos + 1 is 0, so piped becomes empty and
        // the final EXPECT_GE fails.
        piped.resize(piped.rfind('\n') + 1);  // the line being written when the pipe filled
        int previous = -1;
        for (std::size_t at = 0; at < piped.size();) {
            const std::size_t end = piped.find('\n', at);
            const std::string line = piped.substr(at, end - at);
            // atoi stops at the space after the index.
            const int index = std::atoi(line.c_str() + std::strlen("[INFO t] "));
            EXPECT_EQ(line, "[INFO t] " + std::to_string(index) + " " + payload);
            // Indexes only rise: lines may be missing from the pipe but are never repeated or
            // reordered, and the first one is 0.
            EXPECT_GT(index, previous);
            if (previous == -1) {
                EXPECT_EQ(index, 0);
            }
            previous = index;
            at = end + 1;
        }
        EXPECT_GE(previous, 0);
        ::close(fds[0]);  // the writer's pending write ends with EPIPE
    }
    ::close(fds[1]);
    // The file target got every line although the pipe stalled.
    EXPECT_TRUE(read_all(tmp.path() + "/logs.log") == QByteArray::fromStdString(expected_file));
}

// A string location gives the target "webview:" plus the location; a missing or null one gives
// just "webview". Levels 1, 3, 4 and 5 map to Trace, Info, Warn and Error.
TEST(PageRecord, TargetComesFromTheLocation) {
    struct Case {
        QJsonObject args;
        Level level;
        std::string target;
    };
    const Case cases[] = {
        {{{"level", 3}, {"message", "m"}, {"location", "save@quillmark://localhost/assets/index.js:10:5"}},
         Level::Info,
         "webview:save@quillmark://localhost/assets/index.js:10:5"},
        {{{"level", 5}, {"message", "m"}}, Level::Error, "webview"},
        {{{"level", 1}, {"message", "m"}, {"location", QJsonValue()}}, Level::Trace, "webview"},
        {{{"level", 4}, {"message", "m"}, {"file", "a.ts"}, {"line", 3}, {"keyValues", QJsonObject{{"k", "v"}}}},
         Level::Warn,
         "webview"},
    };
    for (const Case& c : cases) {
        auto r = page_record_from_args(c.args);
        ASSERT_TRUE(r.ok()) << r.error().text.toStdString();
        EXPECT_EQ(r.value().level, c.level);
        EXPECT_EQ(r.value().target, c.target);
        EXPECT_EQ(r.value().message, "m");
    }
}

TEST(PageRecord, BadShapesAnswerATextNamingTheArgument) {
    struct Case {
        QJsonObject args;
        const char* names;
    };
    // level must be a whole number from 1 to 5 (0, 6, 2.5, 1e300 and a string all fail), and
    // keyValues values must be strings.
    const Case cases[] = {
        {{{"message", "m"}}, "`level`"},
        {{{"level", 0}, {"message", "m"}}, "`level`"},
        {{{"level", 6}, {"message", "m"}}, "`level`"},
        {{{"level", 2.5}, {"message", "m"}}, "`level`"},
        {{{"level", 1e300}, {"message", "m"}}, "`level`"},
        {{{"level", "3"}, {"message", "m"}}, "`level`"},
        {{{"level", 3}}, "`message`"},
        {{{"level", 3}, {"message", 42}}, "`message`"},
        {{{"level", 3}, {"message", "m"}, {"location", 7}}, "`location`"},
        {{{"level", 3}, {"message", "m"}, {"file", QJsonArray{}}}, "`file`"},
        {{{"level", 3}, {"message", "m"}, {"line", "12"}}, "`line`"},
        {{{"level", 3}, {"message", "m"}, {"keyValues", "k=v"}}, "`keyValues`"},
        {{{"level", 3}, {"message", "m"}, {"keyValues", QJsonObject{{"k", 1}}}}, "`keyValues`"},
    };
    for (const Case& c : cases) {
        auto r = page_record_from_args(c.args);
        ASSERT_FALSE(r.ok()) << QJsonDocument(c.args).toJson().toStdString();
        EXPECT_TRUE(r.error().text.contains(c.names)) << r.error().text.toStdString();
    }
}

class LogPluginTest : public ::testing::Test {
protected:
    // The broadcasts of log records wait for the test to run the main thread's calls.
    void SetUp() override { app.hold_main_calls = true; }
    void TearDown() override { uninstall(); }

    // Sends a "log" command from page "main"; "no answer" means the plugin never called the
    // responder, and handled reports whether it took the command.
    Result<QJsonValue> call(Plugin& plugin, const QJsonObject& args, bool* handled = nullptr) {
        std::optional<Result<QJsonValue>> answer;
        Invocation inv{"log", args, Caller{"main", true}, [&](Result<QJsonValue> r) { answer = std::move(r); }};
        const bool took = plugin.handle(app, inv);
        if (handled) *handled = took;
        if (!answer) return qm::fail("no answer");
        return *answer;
    }

    QTemporaryDir tmp;
    testing::FakeApp app{tmp.path()};
};

TEST_F(LogPluginTest, SetupWritesPageRecordsToFileAndBroadcast) {
    auto plugin = log_plugin(march_clock());
    EXPECT_EQ(plugin->name(), "log");
    auto setup = plugin->setup(app);
    ASSERT_TRUE(setup.ok()) << setup.error().text.toStdString();

    // A non-ASCII UTF-8 message must reach the file byte for byte.
    auto answer = call(*plugin, {{"level", 5}, {"message", "数据库打开失败"}});
    ASSERT_TRUE(answer.ok()) << answer.error().text.toStdString();
    EXPECT_TRUE(answer.value().isNull());
    EXPECT_TRUE(call(*plugin, {{"level", 3}, {"message", "hi"}, {"location", "f@x:1:2"}}).ok());
    EXPECT_TRUE(call(*plugin, {{"level", 2}, {"message", "debug from a page"}}).ok());
    // Native records from info() go to the same file under their own target.
    info("quillmark_lib::tray", "重新加载托盘菜单语言");

    // The level 2 record is in neither the file nor the broadcasts.
    EXPECT_EQ(
        QString::fromUtf8(read_all(app.dirs().log + "/logs.log")),
        "[ERROR webview] 数据库打开失败\n[INFO webview:f@x:1:2] hi\n[INFO quillmark_lib::tray] 重新加载托盘菜单语言\n");

    // The broadcast waits for the event loop: nothing is emitted under the facility's lock.
    EXPECT_TRUE(app.broadcast_attempts().empty());
    app.set_broadcast_error("no pages");  // a failed broadcast is ignored
    // Three broadcasts wait: the two page records and the native one; the failed broadcast error
    // does not stop the rest.
    EXPECT_EQ(app.run_queued(), 3u);
    const auto emitted = app.broadcast_attempts();
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[0].event, "log://log");
    // The payload holds the formatted line and the numeric level.
    EXPECT_EQ(emitted[0].payload.toObject(),
              (QJsonObject{{"message", "[ERROR webview] 数据库打开失败"}, {"level", 5}}));
    EXPECT_EQ(emitted[2].payload.toObject().value("level").toInt(), 3);
}

TEST_F(LogPluginTest, BadArgumentsAndUnknownCommands) {
    auto plugin = log_plugin(march_clock());
    ASSERT_TRUE(plugin->setup(app).ok());

    bool handled = false;
    auto answer = call(*plugin, {{"level", 9}, {"message", "m"}}, &handled);
    EXPECT_TRUE(handled);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().text.contains("`level`"));

    // An unknown command is declined without calling the responder, and the refused level 9 record
    // wrote nothing.
    Invocation other{"flush", {}, Caller{"main", true}, [](Result<QJsonValue>) { FAIL() << "answered"; }};
    EXPECT_FALSE(plugin->handle(app, other));
    EXPECT_EQ(read_all(app.dirs().log + "/logs.log"), "");
}

TEST_F(LogPluginTest, NoBroadcastAfterExit) {
    auto plugin = log_plugin(march_clock());
    ASSERT_TRUE(plugin->setup(app).ok());
    // After on_exit, records still reach the file but queue no broadcast.
    plugin->on_exit(app);
    info("t", "late");
    EXPECT_EQ(app.run_queued(), 0u);
    EXPECT_EQ(read_all(app.dirs().log + "/logs.log"), "[INFO t] late\n");
}

TEST_F(LogPluginTest, SetupFailsWhenTheLogFileCannotBeOpened) {
    // A directory in place of logs.log makes setup fail with a text naming the file.
    ASSERT_TRUE(QDir().mkpath(app.dirs().log + "/logs.log"));
    auto plugin = log_plugin(march_clock());
    auto setup = plugin->setup(app);
    ASSERT_FALSE(setup.ok());
    EXPECT_TRUE(setup.error().text.contains("logs.log"));
    // No facility was installed, so info() has nowhere to write.
    info("t", "nowhere");  // nothing was installed; must not crash
}

}  // namespace
}  // namespace qm::log
