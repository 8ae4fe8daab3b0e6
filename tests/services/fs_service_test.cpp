/*
 * Exercises the file and resource plugins through a FakeApp whose data and local-data folders sit
 * under a temporary root. Beside them are a folder outside the scope, a neighbour folder whose
 * name starts like the data folder's, and symbolic links that lead in, out, nowhere and round in a
 * loop. Commands go through call with a window label, so resource ids, blobs and open-file bounds
 * are checked per window, and the resources plugin closes what the fs plugin's create opened.
 * Other tests drive FileResources, FileScope and canonical_path directly, with a FakeDescriptors
 * gauge or with the process's own limits lowered through setrlimit.
 */
#include "services/fs_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "common/json_bytes.h"
#include "services/descriptor_reserve.h"
#include "tests/core/fake_app.h"
#include "tests/services/fake_descriptors.h"

namespace qm {
namespace {

using testing::call;
using testing::FakeApp;

// Creates missing parent folders first. It reports failure on a short write as well as on a failed
// open.
bool write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    // A missing file reads as "<missing>" rather than as empty, so it cannot pass for an empty or
    // truncated file in a comparison.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Success maps to "<ok>", so one EXPECT_EQ can compare either outcome with an expected text.
QString error_of(const Result<QJsonValue>& r) { return r ? QStringLiteral("<ok>") : r.error().text; }

// root/config/com.zov.Quillmark (AppConfig = AppData), root/local/com.zov.Quillmark
// (AppLocalData), a neighbour whose name starts like ours, and a folder outside.
class FsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // A root without symbolic links, so canonical paths equal the ones built here.
        root_ = QFileInfo(tmp_.path()).canonicalFilePath();
        app_ = std::make_unique<FakeApp>(root_);
        data_ = app_->dirs().data;
        local_ = app_->dirs().local_data;
        outside_ = root_ + "/outside";
        ASSERT_TRUE(write_file(data_ + "/userSettings.json", "{}"));
        ASSERT_TRUE(write_file(data_ + "/sub/deep/file.txt", "deep"));
        ASSERT_TRUE(write_file(local_ + "/images/20240101-a.png", "png"));
        ASSERT_TRUE(write_file(local_ + "/logs/logs.log", "log"));
        ASSERT_TRUE(write_file(outside_ + "/secret.txt", "secret"));
        ASSERT_TRUE(write_file(root_ + "/config/com.zov.Quillmark2/x.json", "neighbour"));
        // A link inside the data folder that leads to the folder outside; a command given this
        // path must refuse it and never follow it.
        ASSERT_TRUE(QFile::link(outside_, data_ + "/link_out"));
        // The relative target is resolved from the data folder's parent: two levels up reach
        // root_, then it goes down into the local data's images. So this link stays inside the
        // allowed folders.
        ASSERT_TRUE(QFile::link("../../local/com.zov.Quillmark/images", data_ + "/link_in"));
        // Its target does not exist yet, so a write that followed it would create outside/new.txt,
        // which the end of ScopeCorpus checks for.
        ASSERT_TRUE(QFile::link(outside_ + "/new.txt", data_ + "/dangling_out"));
        // loop_a and loop_b point at each other, so resolving either never ends in a real entry.
        ASSERT_TRUE(QFile::link("loop_b", data_ + "/loop_a"));
        ASSERT_TRUE(QFile::link("loop_a", data_ + "/loop_b"));
        // A link inside the local data that leads out, used by the recursive remove test to show
        // that a link's target survives.
        ASSERT_TRUE(QFile::link(outside_, local_ + "/images/evil"));
        // The plugins are made and set up only after the fixture's files and links exist.
        fs_ = fs_plugin();
        resources_ = resources_plugin();
        ASSERT_TRUE(fs_->setup(*app_));
        ASSERT_TRUE(resources_->setup(*app_));
    }

    Result<QJsonValue> fs(const QString& command, const QJsonObject& args, const QString& label = "main") {
        return call(*fs_, *app_, command, args, label);
    }
    // baseDir goes into options only when a base is given, so nullopt tests a relative path with
    // no base at all.
    static QJsonObject at(const QString& path, std::optional<qint64> base = std::nullopt, QJsonObject options = {}) {
        if (base) options.insert("baseDir", *base);
        return QJsonObject{{"path", path}, {"options", options}};
    }

    QTemporaryDir tmp_;
    QString root_, data_, local_, outside_;
    std::unique_ptr<FakeApp> app_;
    std::unique_ptr<Plugin> fs_, resources_;
};

TEST_F(FsServiceTest, ScopeCorpus) {
    struct Case {
        QString path;
        std::optional<qint64> base;
        QString refusal;  // empty: allowed; otherwise the whole error text
    };
    // The refusal text joins the base folder and the path as given, unnormalised. The cases
    // thereby show that base 14 resolves under data_ and base 15 under local_.
    auto joined = [&](const QString& base, const QString& path) { return "forbidden path: " + base + "/" + path; };
    const std::vector<Case> cases = {
        // inside the three directories
        {"userSettings.json", 14, {}},
        {"userSettings.json", 13, {}},
        {"not-there-yet.json", 14, {}},
        {"", 14, {}},
        {".", 14, {}},
        {"sub/deep/file.txt", 14, {}},
        {"images", 15, {}},
        {"images/20240101-a.png", 15, {}},
        {local_ + "/images/20240101-a.png", std::nullopt, {}},
        {local_, std::nullopt, {}},
        {data_ + "/userSettings.json", 15, {}},  // absolute paths ignore the base directory
        {"sub/../userSettings.json", 14, {}},
        {"./userSettings.json", 14, {}},
        {"images/../images/./new.png", 15, {}},
        {"logs/logs.log", 15, {}},
        {"new/dir/deeper.txt", 15, {}},
        {"link_in/20240101-a.png", 14, {}},  // a link to another allowed folder
        // percent signs are names, never decoded
        {"%2e%2e/secret.txt", 14, {}},
        {"..%2f..%2foutside%2fsecret.txt", 14, {}},
        {"100%.json", 14, {}},
        // outside
        {"../userSettings.json", 15, joined(local_, "../userSettings.json")},
        {"../../outside/secret.txt", 14, joined(data_, "../../outside/secret.txt")},
        {"sub/../../../outside/secret.txt", 14, joined(data_, "sub/../../../outside/secret.txt")},
        {"%2e%2e/../../outside/secret.txt", 14, joined(data_, "%2e%2e/../../outside/secret.txt")},
        {"images/../../com.zov.Quillmark/../../outside", 15,
         joined(local_, "images/../../com.zov.Quillmark/../../outside")},
        {"../com.zov.Quillmark2/x.json", 14, joined(data_, "../com.zov.Quillmark2/x.json")},
        {root_ + "/config/com.zov.Quillmark2/x.json", std::nullopt,
         "forbidden path: " + root_ + "/config/com.zov.Quillmark2/x.json"},
        {outside_ + "/secret.txt", std::nullopt, "forbidden path: " + outside_ + "/secret.txt"},
        {"/etc/passwd", 14, "forbidden path: /etc/passwd"},
        {"/", std::nullopt, "forbidden path: /"},
        {root_, std::nullopt, "forbidden path: " + root_},
        // symbolic links that lead out
        {"link_out", 14, joined(data_, "link_out")},
        {"link_out/secret.txt", 14, joined(data_, "link_out/secret.txt")},
        {"dangling_out", 14, joined(data_, "dangling_out")},
        {"images/evil/secret.txt", 15, joined(local_, "images/evil/secret.txt")},
        {"new/../link_out/secret.txt", 14, joined(data_, "new/../link_out/secret.txt")},
        {"loop_a", 14, joined(data_, "loop_a")},
        // no base directory for a relative path, or one outside the scope
        {"userSettings.json", std::nullopt, "forbidden path: userSettings.json"},
        {"", std::nullopt, "forbidden path: "},
        {"x.json", 21, "forbidden path: " + QDir::homePath() + "/x.json"},
        {"x.json", 12, "forbidden path: " + QDir::tempPath() + "/x.json"},
        {"x.json", 99, "unknown base directory: 99"},
        // numbers beyond an int are not cut down to one (2^32 + 14 is not 14)
        {"x.json", 4294967310, "unknown base directory: 4294967310"},
        {"x.json", -4294967282, "unknown base directory: -4294967282"},
        {"x.json", 9007199254740992, "unknown base directory: 9007199254740992"},
    };
    // Guards against the corpus being cut down by mistake.
    ASSERT_GE(cases.size(), 30u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " base " + (c.base ? std::to_string(*c.base) : "none"));
        // "remove" acts on a final link itself, so it is tried where the path ends in no link.
        const bool ends_in_link =
            QFileInfo(c.path).fileName().contains(QRegularExpression("^(link_out|dangling_out|loop_a)$"));
        for (const char* command : {"exists", "read_file", "write_text_file", "create", "remove"}) {
            // Allowed paths try only exists, so writes and removes do not change fixture files
            // that later cases read. Refused paths try all five commands, and each must give the
            // same whole text.
            if (c.refusal.isEmpty() && QString(command) != "exists") continue;  // keep the fixture intact
            if (ends_in_link && QString(command) == "remove") continue;
            QJsonObject args = at(c.path, c.base);
            args.insert("data", "x");
            auto r = fs(command, args);
            if (c.refusal.isEmpty()) {
                EXPECT_TRUE(r) << command << ": " << error_of(r).toStdString();
            } else {
                EXPECT_EQ(error_of(r).toStdString(), c.refusal.toStdString()) << command;
            }
        }
    }
    // After every refused write, create and remove, the files outside are unchanged.
    EXPECT_EQ(read_file(outside_ + "/secret.txt"), "secret");
    EXPECT_FALSE(QFile::exists(outside_ + "/new.txt")) << "no write went through the dangling link";
}

TEST_F(FsServiceTest, ExistsAndReadFileAnswerWhatIsOnDisk) {
    EXPECT_EQ(fs("exists", at("userSettings.json", 14)).value(), QJsonValue(true));
    EXPECT_EQ(fs("exists", at("nope.json", 14)).value(), QJsonValue(false));
    auto bytes = fs("read_file", at(local_ + "/images/20240101-a.png"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes.value(), bytes_to_json("png"));
    // Errors name the path as the page gave it, then the system's message for the failed call.
    EXPECT_EQ(error_of(fs("read_file", at("nope.json", 14))), "failed to read nope.json: No such file or directory");
    EXPECT_EQ(error_of(fs("read_file", at("sub", 14))), "failed to read sub: Is a directory");
}

// A large file goes to the page as a blob of its exact bytes, for the window
// that asked only; it never crosses the channel as base64.
TEST_F(FsServiceTest, ReadFileAnswersALargeFileAsABlobForTheCallingWindow) {
    // Three times the inline limit plus 7, so it must travel as a blob. The bytes follow their
    // index, so a truncated, shifted or re-encoded copy would differ.
    QByteArray large(BlobStore::kInlineLimit * 3 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 9));
    ASSERT_TRUE(write_file(local_ + "/images/large.png", large));

    // Asked by the "history" window, so the blob must be taken with that window's key.
    auto answer = fs("read_file", at("images/large.png", 15), "history");
    ASSERT_TRUE(answer) << error_of(answer).toStdString();
    const QJsonObject reference = answer.value().toObject();
    ASSERT_EQ(reference.keys(), QStringList{"__blob__"}) << "answered inline, not as a blob";
    const QString token = reference.value("__blob__").toString();
    // main's key gets nothing. The later take with history's key still succeeds, so a take with
    // the wrong key does not use the blob up.
    EXPECT_FALSE(app_->blobs.take(token, app_->blobs.window_key("main")).has_value());
    EXPECT_EQ(app_->blobs.take(token, app_->blobs.window_key("history")), large);
}

TEST_F(FsServiceTest, WriteTextFileReplacesTheWholeFileAtomically) {
    const QString target = data_ + "/userShortcutKeys.json";
    ASSERT_TRUE(write_file(target, "old content that is longer"));
    QFile reader(target);
    // Opened before the write, so it holds whichever file was at the path at that moment.
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));  // a reader holding the old file

    ASSERT_TRUE(fs("write_text_file", QJsonObject{{"path", "userShortcutKeys.json"},
                                                  {"data", QString::fromUtf8("{\"名\":1}")},
                                                  {"options", QJsonObject{{"baseDir", 14}}}}));
    EXPECT_EQ(read_file(target), QByteArray("{\"名\":1}"));
    // The old file was replaced, not rewritten in place: its reader still sees all of it.
    EXPECT_EQ(reader.readAll(), "old content that is longer");
    // Hidden files are listed as well, so a temporary file named after the target would be
    // counted.
    EXPECT_EQ(QDir(data_).entryList({"userShortcutKeys.json*"}, QDir::Files | QDir::Hidden).size(), 1)
        << "no temporary file left behind";

    // Bytes as well as text, appending, and missing parents inside the scope.
    ASSERT_TRUE(fs(
        "write_text_file",
        QJsonObject{{"path", "a/b/c.txt"}, {"data", bytes_to_json("one")}, {"options", QJsonObject{{"baseDir", 15}}}}));
    // A bytes array of one number: 0x32 is the byte '2', which the expected "one2" below confirms.
    ASSERT_TRUE(fs("write_text_file", QJsonObject{{"path", "a/b/c.txt"},
                                                  {"data", QJsonArray{0x32}},
                                                  {"options", QJsonObject{{"baseDir", 15}, {"append", true}}}}));
    EXPECT_EQ(read_file(local_ + "/a/b/c.txt"), "one2");
    // With create false, a file that does not exist is an error and is not made.
    EXPECT_EQ(
        error_of(fs("write_text_file", QJsonObject{{"path", "absent.txt"},
                                                   {"data", "x"},
                                                   {"options", QJsonObject{{"baseDir", 14}, {"create", false}}}})),
        "failed to write absent.txt: No such file or directory");
    // Through a link to an allowed folder.
    ASSERT_TRUE(
        fs("write_text_file",
           QJsonObject{{"path", "link_in/new.png"}, {"data", "img"}, {"options", QJsonObject{{"baseDir", 14}}}}));
    // The link resolves into the local data's images, so the file lands there.
    EXPECT_EQ(read_file(local_ + "/images/new.png"), "img");
}

TEST_F(FsServiceTest, MissingApplicationFoldersAreCreatedOnWrite) {
    // First start: nothing exists yet.
    QTemporaryDir fresh;
    // A fresh root where neither application folder exists, unlike the fixture's.
    FakeApp app(fresh.path());
    auto plugin = fs_plugin();
    ASSERT_TRUE(plugin->setup(app));
    ASSERT_TRUE(
        call(*plugin, app, "write_text_file",
             QJsonObject{{"path", "userSettings.json"}, {"data", "{}"}, {"options", QJsonObject{{"baseDir", 14}}}}));
    EXPECT_EQ(read_file(app.dirs().data + "/userSettings.json"), "{}");
}

TEST_F(FsServiceTest, CreateWriteCloseAndResourcesEndWithTheirPage) {
    auto rid = fs("create", at("language.json", 14));
    ASSERT_TRUE(rid) << error_of(rid).toStdString();
    EXPECT_TRUE(QFile::exists(data_ + "/language.json"));
    const QJsonObject write_args{{"rid", rid.value()}, {"data", bytes_to_json("{\"tray\":")}};
    // write answers the count of bytes written: `{"tray":` is 8 bytes.
    EXPECT_EQ(fs("write", write_args).value(), QJsonValue(8));
    EXPECT_EQ(fs("write", QJsonObject{{"rid", rid.value()}, {"data", QJsonArray{'{', '}', '}'}}}).value(),
              QJsonValue(3));
    // A resource id belongs to the window that created it: from "tags" the same id is unknown.
    EXPECT_EQ(error_of(fs("write", write_args, "tags")),
              "unknown resource id: " + QString::number(rid.value().toInteger()))
        << "another page cannot use it";
    ASSERT_TRUE(call(*resources_, *app_, "close", {{"rid", rid.value()}}));
    // Read after the close, the file holds both writes in order.
    EXPECT_EQ(read_file(data_ + "/language.json"), "{\"tray\":{}}");
    // After the close the id is gone: writing fails and a second close names it as unknown.
    EXPECT_FALSE(fs("write", write_args));
    EXPECT_EQ(error_of(call(*resources_, *app_, "close", {{"rid", rid.value()}})),
              "unknown resource id: " + QString::number(rid.value().toInteger()));

    // Create truncates; the page's end closes what it left open.
    auto second = fs("create", at("language.json", 14), "settings");
    ASSERT_TRUE(second);
    EXPECT_EQ(read_file(data_ + "/language.json"), "");
    // Ends the "settings" page, which must close the file its create left open.
    resources_->on_page_closed(*app_, "settings");
    EXPECT_FALSE(fs("write", QJsonObject{{"rid", second.value()}, {"data", bytes_to_json("x")}}, "settings"));
    // The second id differs from the closed first one, so a stale id can never reach a later file.
    EXPECT_NE(second.value().toInteger(), rid.value().toInteger()) << "ids are not reused";
}

// The files one window may hold open, and what frees them; a refused create
// makes and truncates nothing.
TEST_F(FsServiceTest, AWindowHoldsAtMost64OpenFilesUntilItClosesOneOrItsPageEnds) {
    const QString too_many = "too many open files: a window may hold 64 at once; close one first";
    ASSERT_TRUE(write_file(local_ + "/kept.txt", "kept"));
    // The real process count, so the test sees each descriptor the plugin holds.
    const long before = platform::DescriptorGauge::system().use()->open;
    std::vector<qint64> held;
    // Five names over and over, as a page that never closes them.
    for (int i = 0; i < 64; ++i) {
        auto rid = fs("create", at(QStringLiteral("open-%1.txt").arg(i % 5), 15));
        ASSERT_TRUE(rid) << i << ": " << error_of(rid).toStdString();
        held.push_back(rid.value().toInteger());
    }
    // Every create holds its own descriptor, even for a name already open, so five names give 64
    // descriptors.
    EXPECT_EQ(platform::DescriptorGauge::system().use()->open, before + 64);

    struct Case {
        const char* what;
        QString label, path;
        QString error;  // empty: created
    };
    // Checked in order while main holds its 64. The scope is checked before the bound, and a
    // refused create neither truncates nor makes folders.
    const Case past_the_bound[] = {
        {"an existing file is not truncated", "main", "kept.txt", too_many},
        {"a new file and its folder are not made", "main", "fresh/new.txt", too_many},
        {"a path out of the scope is still refused as such", "main", "../../outside/x.txt",
         "forbidden path: " + local_ + "/../../outside/x.txt"},
        {"another window has its own bound", "settings", "settings.txt", ""},
    };
    for (const Case& c : past_the_bound) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(fs("create", at(c.path, 15), c.label)), c.error.isEmpty() ? "<ok>" : c.error);
    }
    EXPECT_EQ(read_file(local_ + "/kept.txt"), "kept");
    EXPECT_FALSE(QFileInfo::exists(local_ + "/fresh"));

    // Closing one makes room for one.
    ASSERT_TRUE(call(*resources_, *app_, "close", {{"rid", held.back()}}));
    held.pop_back();
    // The freed slot takes exactly one file: this create fits, and the next one is refused again.
    EXPECT_TRUE(fs("create", at("kept.txt", 15)));
    EXPECT_EQ(error_of(fs("create", at("fresh/new.txt", 15))), too_many);

    // The page's end closes every file it held: 64 more fit, and none leaked.
    resources_->on_page_closed(*app_, "main");
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(fs("create", at("again.txt", 15))) << i;
    EXPECT_EQ(error_of(fs("create", at("again.txt", 15))), too_many);
    resources_->on_page_closed(*app_, "main");
    resources_->on_page_closed(*app_, "settings");
    EXPECT_TRUE(fs("exists", at("again.txt", 15)));  // after the closes on the file queue
    // After every page's files are closed, the count is back to where it started, so no descriptor
    // leaked.
    EXPECT_EQ(platform::DescriptorGauge::system().use()->open, before);
}

// The process's soft limit lowered near what it holds: a page's new file is
// refused so that the program keeps descriptors for its own files.
TEST_F(FsServiceTest, ACreateIsRefusedWhileTheProgramNearsItsLimitOnOpenFiles) {
    // The count before any create; the lowered limit is placed a set distance above it.
    const long open = platform::DescriptorGauge::system().use()->open;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A limit that leaves 44 descriptors above the reserve it keeps.
    long limit = open + 44;
    while (limit - open - descriptor_reserve(limit) < 44) ++limit;
    rlimit lowered = saved;
    // setrlimit cannot raise the soft limit above the hard one, so the lowered limit is clamped to
    // it.
    lowered.rlim_cur = std::min<rlim_t>(limit, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<QString> answers;
    for (int i = 0; i < 60; ++i) answers.push_back(error_of(fs("create", at(QStringLiteral("n-%1.txt").arg(i), 15))));
    // Restored before any assertion, so a failing check cannot leave the process under the lowered
    // limit.
    setrlimit(RLIMIT_NOFILE, &saved);

    const QRegularExpression reserve(QStringLiteral(
        "^too many open files: the program has (\\d+) of its (\\d+) descriptors open and keeps the last (\\d+) for "
        "its own files; try again once some are closed$"));
    // About 44 files fit; the rest are refused, each naming the count, the limit and the reserve of its moment.
    const auto created = std::count(answers.begin(), answers.end(), "<ok>");
    // A range rather than exactly 44, because the process's count may move during the run.
    EXPECT_GE(created, 40);
    EXPECT_LE(created, 44);
    // Refusals are read from index `created` on, which holds only while every success comes before
    // every refusal.
    for (std::size_t i = created; i < answers.size(); ++i) {
        const auto match = reserve.match(answers[i]);
        ASSERT_TRUE(match.hasMatch()) << answers[i].toStdString();
        EXPECT_EQ(match.captured(2).toLong(), long(lowered.rlim_cur));
        EXPECT_EQ(match.captured(3).toLong(), descriptor_reserve(long(lowered.rlim_cur)));
        // When refused, the room left under the limit was at most the reserve.
        EXPECT_LE(match.captured(2).toLong() - match.captured(1).toLong(), match.captured(3).toLong());
    }
    // The last name asked is past every success, so it must have been refused and made no file.
    EXPECT_FALSE(QFile::exists(local_ + "/n-59.txt")) << "a refused create makes no file";
}

TEST(FileResources, AWindowsBoundAndTheProgramsReserveDecideWhetherAFileMayOpen) {
    testing::FakeDescriptors descriptors(100, 4096);
    FileResources files(descriptors);
    // Fills "about" to its bound with real /dev/null descriptors, so each entry owns a descriptor
    // to close.
    for (int i = 0; i < FileResources::kMaxPerWindow; ++i) {
        ASSERT_TRUE(files.may_open("about")) << i;
        files.add("about", "f", UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    }
    // 4096 - 3840 = 256 free, exactly the reserve, so one more descriptor would leave 255.
    const QString reserve = QStringLiteral(
        "too many open files: the program has 3840 of its 4096 descriptors open and keeps the last 256 for its own "
        "files; try again once some are closed");
    struct Case {
        const char* what;
        long open;
        QString owner;
        QString error;  // empty: may open, and the file is then opened
    };
    // In order: each file allowed is held by its window for the cases after it.
    const Case cases[] = {
        {"a window at its bound", 100, "about", "too many open files: a window may hold 64 at once; close one first"},
        {"another window", 100, "settings", ""},
        {"a window holding one once the program nears its limit", 3840, "settings", reserve},
        {"a window's first file is not held to the reserve", 3840, "tags", ""},
        {"nor with every descriptor open", 4096, "main", ""},
        {"that window's second is", 3840, "tags", reserve},
        {"the window's own bound is told first", 3840, "about",
         "too many open files: a window may hold 64 at once; close one first"},
        {"room again once others are closed", 3839, "settings", ""},
    };
    // The cases show the order of the rules. A window's own bound is told first. The program's
    // reserve applies only to a window that already holds a file, so a window's first file opens
    // even with every descriptor in use. At 3839 open, one more leaves exactly 256 and is allowed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        descriptors.set_open(c.open);
        const Result<void> may = files.may_open(c.owner);
        EXPECT_EQ(may ? QString() : may.error().text, c.error);
        if (may) files.add(c.owner, "f", UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    }
    descriptors.set_open(100);
    // close_all frees every file "about" held, so its bound no longer stops it.
    files.close_all("about");
    EXPECT_TRUE(files.may_open("about"));
    // Once the window closed its files, its next one is its first again.
    descriptors.set_open(3840);
    files.close_all("tags");
    // "tags" held one file from the cases; once that is closed, even at 3840 open its next file
    // counts as its first and may open.
    EXPECT_TRUE(files.may_open("tags"));
}

TEST_F(FsServiceTest, RemoveFilesFoldersAndLinksWithoutFollowingThem) {
    ASSERT_TRUE(fs("remove", at(local_ + "/images/20240101-a.png")));
    EXPECT_FALSE(QFile::exists(local_ + "/images/20240101-a.png"));
    // A second remove of the same file fails with the system's error, naming the path as given.
    EXPECT_EQ(error_of(fs("remove", at(local_ + "/images/20240101-a.png"))),
              "failed to remove " + local_ + "/images/20240101-a.png: No such file or directory");

    ASSERT_TRUE(write_file(local_ + "/images/b.png", "b"));
    // Without recursive, a folder that holds anything is refused and left as it was.
    EXPECT_EQ(error_of(fs("remove", at("images", 15))), "failed to remove images: Directory not empty");
    // The folder holds a link to a folder outside: the link goes, its target stays.
    ASSERT_TRUE(fs("remove", at("images", 15, {{"recursive", true}})));
    EXPECT_FALSE(QFileInfo::exists(local_ + "/images"));
    EXPECT_EQ(read_file(outside_ + "/secret.txt"), "secret");
    EXPECT_EQ(error_of(fs("remove", at("images", 15, {{"recursive", true}}))),
              "failed to remove images: No such file or directory");

    // A link inside the scope that points out is removed itself.
    ASSERT_TRUE(fs("remove", at("link_out", 14)));
    // Checked with isSymLink because exists follows links; the link itself must be gone.
    EXPECT_FALSE(QFileInfo(data_ + "/link_out").isSymLink());
    EXPECT_EQ(read_file(outside_ + "/secret.txt"), "secret");
}

TEST_F(FsServiceTest, ArgumentsOfTheWrongShape) {
    struct Case {
        const char* command;
        QJsonObject args;
        const char* error;
    };
    // Each error names the first bad field, using a dotted path for option fields. An array entry
    // of 256 is outside the byte range, and a string "14" is not taken as an integer.
    const std::vector<Case> cases = {
        {"exists", {}, "invalid args `path` for command `exists`: expected a string"},
        {"read_file", {{"path", 1}}, "invalid args `path` for command `read_file`: expected a string"},
        {"read_file",
         {{"path", "a"}, {"options", "x"}},
         "invalid args `options` for command `read_file`: expected an object"},
        {"exists",
         {{"path", "a"}, {"options", QJsonObject{{"baseDir", "14"}}}},
         "invalid args `options.baseDir` for command `exists`: expected an integer"},
        {"write_text_file",
         {{"path", "a"}, {"options", QJsonObject{{"baseDir", 14}}}},
         "invalid args `data` for command `write_text_file`: expected a string or bytes"},
        {"write_text_file",
         {{"path", "a"}, {"data", QJsonArray{256}}},
         "invalid args `data` for command `write_text_file`: expected a string or bytes"},
        {"remove",
         {{"path", "a"}, {"options", QJsonObject{{"recursive", "yes"}}}},
         "invalid args `options.recursive` for command `remove`: expected a boolean"},
        {"write",
         {{"rid", "1"}, {"data", QJsonArray{}}},
         "invalid args `rid` for command `write`: expected an integer"},
        {"write", {{"rid", 1}, {"data", "text"}}, "invalid args `data` for command `write`: expected bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(error_of(fs(c.command, c.args)).toStdString(), c.error);
    }
    // The resources plugin applies the same argument checks: 1.5 is not an integer id.
    EXPECT_EQ(error_of(call(*resources_, *app_, "close", {{"rid", 1.5}})),
              "invalid args `rid` for command `close`: expected an integer");
}

// Names that flip between a real entry and a symbolic link out of the scope
// while the pages' operations run: what was checked must be what is opened.
TEST_F(FsServiceTest, ALinkSwappedInAfterTheCheckIsNeverFollowed) {
    const QString away = outside_ + "/dir";
    ASSERT_TRUE(write_file(away + "/f.txt", "secret-f"));
    ASSERT_TRUE(write_file(away + "/victim.txt", "keep me"));
    ASSERT_TRUE(write_file(away + "/only_outside.txt", "x"));
    ASSERT_TRUE(write_file(data_ + "/flipdir/f.txt", "inside"));
    ASSERT_TRUE(write_file(data_ + "/flipdir/victim.txt", "inside victim"));
    // flip is a real file inside, and flip_alt a link to the secret outside; the flipper keeps
    // exchanging the two names.
    ASSERT_TRUE(write_file(data_ + "/flip", "inside"));
    // flipdir is a real folder inside, and flipdir_alt a link to the folder away; the flipper
    // exchanges these too.
    ASSERT_TRUE(QFile::link(away, data_ + "/flipdir_alt"));
    ASSERT_TRUE(QFile::link(outside_ + "/secret.txt", data_ + "/flip_alt"));
    // Listings taken before the race, to show afterwards that nothing outside was created or
    // removed.
    const QStringList outside_before = QDir(outside_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const QStringList away_before = QDir(away).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    // Each exchange swaps the real entry and the link in one step.
    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    // RENAME_EXCHANGE swaps two names in one step, so each name is at every moment either the real
    // entry or the link out. The thread stops when told, or after 20 s as a safety bound.
    std::thread flipper([&] {
        const QByteArray file = QFile::encodeName(data_ + "/flip"), file_alt = QFile::encodeName(data_ + "/flip_alt");
        const QByteArray dir = QFile::encodeName(data_ + "/flipdir"),
                         dir_alt = QFile::encodeName(data_ + "/flipdir_alt");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < until) {
            ::renameat2(AT_FDCWD, file.constData(), AT_FDCWD, file_alt.constData(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, dir.constData(), AT_FDCWD, dir_alt.constData(), RENAME_EXCHANGE);
            ++flips;
        }
    });

    // Enough rounds that the swaps land between checks and uses, however slow the machine.
    int leaked_reads = 0, outside_exists = 0, reads = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Runs until both more than 300 reads and more than 300 flips have happened, or 15 s have
    // passed. This gives the swaps many chances to land between a check and a use.
    for (int round = 0; (reads <= 300 || flips <= 300) && std::chrono::steady_clock::now() < until; ++round) {
        for (const char* name : {"flip", "flipdir/f.txt"}) {
            auto r = fs("read_file", at(name, 14));
            ++reads;
            // A leak means a read answered the exact bytes of one of the outside files.
            if (r && (r.value() == bytes_to_json("secret") || r.value() == bytes_to_json("secret-f"))) ++leaked_reads;
            (void)fs("write_text_file",
                     QJsonObject{
                         {"path", name}, {"data", "+"}, {"options", QJsonObject{{"baseDir", 14}, {"append", true}}}});
        }
        auto seen = fs("exists", at("flipdir/only_outside.txt", 14));
        // only_outside.txt exists only in the away folder, so true means exists looked through the
        // link.
        if (seen && seen.value() == QJsonValue(true)) ++outside_exists;
        (void)fs(
            "write_text_file",
            QJsonObject{{"path", "flipdir/f.txt"}, {"data", "replaced"}, {"options", QJsonObject{{"baseDir", 14}}}});
        (void)fs("write_text_file",
                 QJsonObject{{"path", "flipdir/made/x.txt"}, {"data", "x"}, {"options", QJsonObject{{"baseDir", 14}}}});
        (void)fs("remove", at("flipdir/victim.txt", 14));
        (void)fs("remove", at("flipdir/made", 14, {{"recursive", true}}));
        auto rid = fs("create", at("flipdir/created.txt", 14));
        // Each created file is closed at once, or the window's bound of 64 would stop the creates
        // after 64 rounds.
        if (rid) (void)call(*resources_, *app_, "close", {{"rid", rid.value()}});
    }
    stop = true;
    flipper.join();
    // Makes sure the race really ran: enough swaps and reads took place for the zero counts below
    // to mean something.
    ASSERT_GT(flips.load(), 100);
    ASSERT_GT(reads, 100);

    EXPECT_EQ(leaked_reads, 0) << "reads that answered an outside file's bytes";
    EXPECT_EQ(outside_exists, 0) << "exists that saw a file outside";
    EXPECT_EQ(read_file(outside_ + "/secret.txt"), "secret");
    // Appends, replacing writes and removes through flipdir never reached the away folder's files.
    EXPECT_EQ(read_file(away + "/f.txt"), "secret-f");
    EXPECT_EQ(read_file(away + "/victim.txt"), "keep me");
    EXPECT_EQ(QDir(outside_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), outside_before);
    EXPECT_EQ(QDir(away).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), away_before)
        << "nothing created or removed outside";
}

// A FIFO named like a file the pages read: opening it for reading would wait
// for a writer for ever and hold every later file call of every window.
TEST_F(FsServiceTest, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    const QString fifo = data_ + "/language.json";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        const char* command;
        QJsonObject args;
        QString answer;  // the error text, or "<ok>"
    };
    const std::vector<Case> cases = {
        {"read_file", at("language.json", 14), "failed to read language.json: not a regular file"},
        {"write_text_file",
         QJsonObject{
             {"path", "language.json"}, {"data", "{}"}, {"options", QJsonObject{{"baseDir", 14}, {"append", true}}}},
         "failed to write language.json: not a regular file"},
        {"write_text_file",
         QJsonObject{{"path", "language.json"}, {"data", "{}"}, {"options", QJsonObject{{"baseDir", 14}}}},
         "failed to write language.json: not a regular file"},
        {"create", at("language.json", 14), "failed to create language.json: not a regular file"},
        {"exists", at("language.json", 14), "<ok>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Handled directly with an Answer and a 3 s wait, rather than through call, so a blocked
        // worker shows up as a timeout instead of hanging the test.
        testing::Answer answer;
        Invocation inv{c.command, c.args, Caller{"settings", true}, answer.respond()};
        ASSERT_TRUE(fs_->handle(*app_, inv));
        auto r = answer.get(std::chrono::seconds(3));
        if (!r && r.error().text == "no answer in time") {
            // Lets the blocked worker go, so the test ends.
            const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
            if (reader >= 0) ::close(reader);
            FAIL() << "the file worker blocked on the FIFO";
        }
        EXPECT_EQ(error_of(r), c.answer);
    }
    // A reader that waits on the FIFO makes no difference.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(error_of(fs("create", at("language.json", 14))), "failed to create language.json: not a regular file");
    EXPECT_EQ(error_of(fs("write_text_file", QJsonObject{{"path", "language.json"},
                                                         {"data", "{}"},
                                                         {"options", QJsonObject{{"baseDir", 14}, {"append", true}}}})),
              "failed to write language.json: not a regular file");
    ::close(reader);
    // The replacing write did not rename a new regular file over the FIFO.
    EXPECT_TRUE(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile()) << "the FIFO is not replaced";
    // The worker still answers everyone.
    EXPECT_EQ(fs("read_file", at("userSettings.json", 14), "main").value(), bytes_to_json("{}"));
}

// A write that the file system refuses part-way (a full disk; here the file
// size limit, which fails the same calls) answers its error and leaves the old
// file whole.
TEST_F(FsServiceTest, AFailedWriteAnswersItsErrorAndKeepsTheOldFile) {
    const QString settings = data_ + "/userSettings.json";
    ASSERT_TRUE(write_file(settings, R"({"theme":"dark"})"));
    auto rid = fs("create", at("language.json", 14));
    ASSERT_TRUE(rid);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail with EFBIG ("File too
    // large") instead of ending the process. The old handler is restored after.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Not one byte fits: a small text fails only when its buffer is flushed.
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    const auto write_settings = [&](const QString& text, bool append) {
        return fs("write_text_file", QJsonObject{{"path", "userSettings.json"},
                                                 {"data", text},
                                                 {"options", QJsonObject{{"baseDir", 14}, {"append", append}}}});
    };
    auto small = write_settings(R"({"theme":"light"})", false);
    const QByteArray after_small = read_file(settings);
    // 64 KiB of text, large enough to fail while it is being written rather than only at the final
    // flush.
    auto large = write_settings(QString(64 * 1024, 'x'), false);
    const QByteArray after_large = read_file(settings);
    auto appended = write_settings("x", true);
    auto written = fs("write", QJsonObject{{"rid", rid.value()}, {"data", bytes_to_json("{}")}});
    // The limit is restored before any check, so a failing assertion cannot leave the process
    // unable to write.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(error_of(small), "failed to write userSettings.json: File too large");
    EXPECT_EQ(after_small, R"({"theme":"dark"})") << "the old file stays whole";
    EXPECT_EQ(error_of(large), "failed to write userSettings.json: File too large");
    EXPECT_EQ(after_large, R"({"theme":"dark"})") << "the old file stays whole";
    // Neither failed replace left its temporary file behind; hidden names are counted too.
    EXPECT_EQ(QDir(data_).entryList({"userSettings.json*"}, QDir::Files | QDir::Hidden).size(), 1)
        << "no temporary file left behind";
    EXPECT_EQ(error_of(appended), "failed to write userSettings.json: File too large");
    EXPECT_EQ(read_file(settings), R"({"theme":"dark"})");
    EXPECT_EQ(error_of(written), "failed to write language.json: File too large");

    // The same writes go through once there is room, and the file is private.
    ASSERT_TRUE(
        fs("write_text_file",
           QJsonObject{{"path", "userSettings.json"}, {"data", "{}"}, {"options", QJsonObject{{"baseDir", 14}}}}));
    EXPECT_EQ(read_file(settings), "{}");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(settings).constData(), &info), 0);
    // Only the owner's read and write bits: a replaced settings file is private.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A relative path of `bytes` bytes made of one-letter names, the last one "x" or "xx".
QString short_names(qsizetype bytes) {
    // Worked example: 7 bytes is odd, so it gives (7 - 1) / 2 = 3 "a/" then "x", which is
    // "a/a/a/x". 8 bytes gives (8 - 2) / 2 = 3 "a/" then "xx", also 8 bytes.
    const bool odd = bytes % 2 == 1;
    return QString("a/").repeated((bytes - (odd ? 1 : 2)) / 2) + (odd ? "x" : "xx");
}

// The system opens no path of PATH_MAX (4096) bytes or more, and no name past
// NAME_MAX (255) bytes: such paths are refused before any walk, however long.
TEST_F(FsServiceTest, PathsPastTheSystemsLimitsAreRefusedAndTheLongestOnesServed) {
    // The data folder's encoded bytes plus the joining slash. short_names(4095 - base) therefore
    // makes the joined path exactly 4095 bytes, the longest allowed.
    const qsizetype base = QFile::encodeName(data_).size() + 1;  // the joined path's share before the page's
    const QString too_long = "invalid path: longer than 4095 bytes";
    const QString long_name = "invalid path: a name longer than 255 bytes";
    struct Case {
        const char* what;
        QString path;
        std::optional<qint64> base;
        QString refusal;  // empty: answered as usual
    };
    // Lengths are counted in encoded bytes: 128 letters of two bytes each are 256 bytes, one past
    // the name limit. Paths of many names, or of names that go back up, are refused on their
    // length before any walk.
    const std::vector<Case> cases = {
        {"short names up to the limit", short_names(4095 - base), 14, {}},
        {"one byte past it", short_names(4096 - base), 14, too_long},
        {"half a million names", QString("a/").repeated(500000), 14, too_long},
        {"an absolute path", "/" + QString("a/").repeated(2048), std::nullopt, too_long},
        {"names that go back up", QString("a/../").repeated(900), 14, too_long},
        {"a name of 255 bytes", QString(255, 'n'), 14, {}},
        {"a name of 256 bytes", QString(256, 'n'), 14, long_name},
        {"a name of 128 two-byte letters", QString(128, QChar(0xe9)), 14, long_name},
        {"a long name inside", "sub/" + QString(256, 'n') + "/x", 14, long_name},
    };
    ASSERT_EQ(short_names(7).size(), 7);
    ASSERT_EQ(short_names(8).size(), 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refusal.isEmpty()) {
            // An allowed path that does not exist answers false rather than an error.
            EXPECT_EQ(fs("exists", at(c.path, c.base)).value(), QJsonValue(false));
            continue;
        }
        // Each refused path gets the same text from all five commands, so the length check comes
        // before anything a command does.
        for (const char* command : {"exists", "read_file", "write_text_file", "create", "remove"}) {
            QJsonObject args = at(c.path, c.base);
            args.insert("data", "x");
            EXPECT_EQ(error_of(fs(command, args)), c.refusal) << command;
        }
    }
    // The longest path the system takes is written through every folder on its way, and read back.
    const QString deepest = short_names(4095 - base);
    ASSERT_TRUE(fs("write_text_file",
                   QJsonObject{{"path", deepest}, {"data", "deep"}, {"options", QJsonObject{{"baseDir", 14}}}}));
    EXPECT_EQ(fs("exists", at(deepest, 14)).value(), QJsonValue(true));
    auto back = fs("read_file", at(deepest, 14));
    ASSERT_TRUE(back) << error_of(back).toStdString();
    EXPECT_EQ(bytes_from_json(back.value()), QByteArray("deep"));
    // Removing the top "a" recursively takes the whole 4095-byte tree with it.
    EXPECT_TRUE(fs("remove", at("a", 14, QJsonObject{{"recursive", true}})));
    EXPECT_FALSE(QFile::exists(data_ + "/a"));
}

TEST(FileScope, PatternsDeniedEntriesAndTheWayToAnAllowedFolder) {
    // The config and data folders are the same path here, as in the FakeApp fixture.
    AppDirs dirs{"/h/.config/com.zov.Quillmark", "/h/.config/com.zov.Quillmark", "/h/.local/share/com.zov.Quillmark",
                 "/h/.local/share/com.zov.Quillmark/logs"};
    // Allowed: the config folder itself, .json files directly in it, and all of the local data.
    // Denied: the logs folder and everything under it. Denial wins over the local-data pattern.
    const FileScope scope(Scope{{"$APPCONFIG", "$APPCONFIG/*.json", "$APPLOCALDATA/**"}, {"$APPLOCALDATA/logs/**"}},
                          dirs);
    struct Case {
        const char* path;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"/h/.config/com.zov.Quillmark", true},
        {"/h/.config/com.zov.Quillmark/a.json", true},
        {"/h/.config/com.zov.Quillmark/.json", true},
        {"/h/.config/com.zov.Quillmark/a.txt", false},
        {"/h/.config/com.zov.Quillmark/sub/a.json", false},
        {"/h/.config/com.zov.Quillmark.json", false},
        {"/h/.local/share/com.zov.Quillmark/images/x.png", true},
        {"/h/.local/share/com.zov.Quillmark/logs", false},  // "/**" takes in the folder itself
        {"/h/.local/share/com.zov.Quillmark/logs/logs.log", false},
        {"/h/.local/share", false},
    };
    for (const Case& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
    EXPECT_TRUE(scope.leads_to_allowed("/h/.local/share"));
    // True for folders above an allowed folder. The allowed config folder itself gives false, so
    // only folders strictly above one lead to it.
    EXPECT_TRUE(scope.leads_to_allowed("/h"));
    EXPECT_FALSE(scope.leads_to_allowed("/h/.cache"));
    EXPECT_FALSE(scope.leads_to_allowed("/h/.config/com.zov.Quillmark"));
    // Folders that a removal with all they hold would take a denied path with.
    EXPECT_TRUE(scope.holds_denied("/h/.local/share/com.zov.Quillmark"));
    EXPECT_TRUE(scope.holds_denied("/h"));
    // True for a folder that holds a denied path at any depth, even one far above it.
    EXPECT_TRUE(scope.holds_denied("/"));
    EXPECT_FALSE(scope.holds_denied("/h/.local/share/com.zov.Quillmark/images"));
    // "log" is not a prefix match for "logs": names are compared whole.
    EXPECT_FALSE(scope.holds_denied("/h/.local/share/com.zov.Quillmark/log"));
    EXPECT_FALSE(scope.holds_denied("/h/.config/com.zov.Quillmark"));
}

TEST(CanonicalPath, ResolvesLikeTheFileSystemDoes) {
    QTemporaryDir tmp;
    const QString root = QFileInfo(tmp.path()).canonicalFilePath();
    ASSERT_TRUE(QDir().mkpath(root + "/a/b"));
    ASSERT_TRUE(QFile::link(root + "/a/b", root + "/ab"));
    // Relative to a, "b/../.." resolves to a/b, then a, then root, so a/up/a is root/a.
    ASSERT_TRUE(QFile::link("b/../..", root + "/a/up"));
    QFile file(root + "/a/b/file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A short path whose link makes it longer than the system takes.
    ASSERT_TRUE(QFile::link(QString("w/").repeated(2030), root + "/widen"));
    struct Case {
        QString in;
        std::optional<QString> out;
    };
    const std::vector<Case> cases = {
        {root + "/a/./b/", root + "/a/b"},
        {root + "/ab/..", root + "/a"},  // ".." after a link goes up from its target
        {root + "/a/up/a", root + "/a"},
        {root + "/ab/new/../x", root + "/a/b/x"},
        {root + "/missing/../a", root + "/a"},
        {"/..", "/"},
        {root + "/a/b/file/../..", root + "/a"},  // ".." after a file
        {root + "/missing/more/../../ab/new", root + "/a/b/new"},
        {root + "/" + QString(256, 'n'), std::nullopt},
        {root + QString("/a").repeated(2048), std::nullopt},
        {root + "/widen/" + QString(60, 'x'), std::nullopt},
    };
    // Names that do not exist are resolved lexically after the existing part. A name over 255
    // bytes, or a path over the limit, whether written or reached through a link, gives nullopt.
    for (const Case& c : cases) EXPECT_EQ(canonical_path(c.in), c.out) << c.in.toStdString();
}

}  // namespace
}  // namespace qm
