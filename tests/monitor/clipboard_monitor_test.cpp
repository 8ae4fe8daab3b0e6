/*
 * Tests the clipboard monitor. read_starting_point takes what the clipboard holds without
 * announcing it, and each run_monitor_cycle compares a new read with what was last taken. A new
 * text is broadcast as a clipboard-change event; a new image is first saved as a PNG in the images
 * folder under the local data directory. The clipboard_manager plugin runs these cycles on its own
 * thread. A FakeClipboard, shared through shared_ptr with FakeReader, stands in for the system
 * clipboard and counts reads and owner changes, and FakeClock drives the time gates. MonitorTest
 * gives each run fresh directories and captures log lines, so messages() and events() can be
 * compared as plain strings. Later tests cover debug_path, the PNG writer and decoder, and the
 * queue of images that wait for a failed save to pass.
 */
#include "monitor/clipboard_monitor.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "monitor/clipboard_image.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- test doubles

class FakeClock : public Clock {
public:
    // now is atomic because, in the plugin tests, the monitor thread advances it inside
    // wait_for_change while the test thread polls it.
    std::int64_t now_ms() const override { return now.load(); }
    QDateTime local_now() const override { return local; }

    std::atomic<std::int64_t> now{1'700'000'000'000};
    // local is returned as set and never moves with now; saved image names take their leading 14
    // digits from it, which is why the tests can predict the start of a file name.
    QDateTime local{QDate(2024, 3, 5), QTime(7, 8, 9)};
};

// What the in-memory clipboard holds; nullopt reads fail.
struct ClipContent {
    // A nullopt field makes the matching read fail; an empty QString or an empty ClipboardImage is
    // a successful read of nothing, and the monitor treats the two differently.
    std::optional<QString> text;
    std::optional<ClipboardImage> image;
};

// Every field except the atomics is guarded by mutex. The test thread changes content through
// set(), and FakeReader reads it, possibly from the plugin's thread.
struct FakeClipboard {
    std::mutex mutex;
    std::condition_variable changed;
    ClipContent content;
    // This counter plays the owner-change count the monitor's change gate compares from cycle to
    // cycle; when it is nullopt, change_count reports that the reader cannot tell and
    // wait_for_change returns false at once.
    std::optional<std::uint64_t> changes = 0;  // nullopt: the reader cannot tell
    int text_reads = 0;
    int image_reads = 0;
    std::atomic<bool> interrupted{false};
    bool owner_unchanged = false;  // what the reader vouches for
    int owner_checks = 0;          // calls of owner_unchanged()
    bool known_empty = false;      // what the reader tells of an owner
    // When set, waits pass this clock's time instead of sleeping, up to
    // `simulated_until`; there simulated time stops and waits block until a
    // change or an interrupt.
    FakeClock* simulated = nullptr;
    // Atomic because the test thread compares simulated time against it in its polling loop while
    // the monitor thread reads it inside wait_for_change.
    std::atomic<std::int64_t> simulated_until = 0;
    std::vector<QString> notices;                        // handed out at the next take_notices()
    std::optional<ClipContent> copied_during_text_read;  // another program copies meanwhile

    // owner_changes 0 models an owner serving new data without taking the clipboard again, and 2
    // models two copies between two cycles. notify_all runs after the lock is released, so woken
    // waiters do not block straight away on the mutex.
    void set(ClipContent c, int owner_changes = 1) {
        {
            std::lock_guard lock(mutex);
            content = std::move(c);
            if (changes) *changes += owner_changes;
        }
        changed.notify_all();
    }
};

// Each method takes the shared mutex, so the test can read the counters under the same lock while
// the plugin's thread is reading.
class FakeReader : public ClipboardReader {
public:
    explicit FakeReader(std::shared_ptr<FakeClipboard> clip) : clip_(std::move(clip)) {}
    Result<QString> read_text() override {
        std::lock_guard lock(clip_->mutex);
        ++clip_->text_reads;
        // Models another program copying while the text is being read: the content is swapped and
        // the change count moves during the read. exchange clears the pending copy, so this
        // happens once.
        if (clip_->copied_during_text_read) {
            clip_->content = *std::exchange(clip_->copied_during_text_read, std::nullopt);
            if (clip_->changes) ++*clip_->changes;
        }
        if (!clip_->content.text) return fail("no text");
        return *clip_->content.text;
    }
    bool owner_unchanged() override {
        std::lock_guard lock(clip_->mutex);
        ++clip_->owner_checks;
        return clip_->owner_unchanged;
    }
    bool known_empty() override {
        std::lock_guard lock(clip_->mutex);
        return clip_->known_empty;
    }
    std::vector<QString> take_notices() override {
        std::lock_guard lock(clip_->mutex);
        return std::exchange(clip_->notices, {});
    }
    Result<ClipboardImage> read_image() override {
        std::lock_guard lock(clip_->mutex);
        ++clip_->image_reads;
        if (!clip_->content.image) return fail("no image");
        return *clip_->content.image;
    }
    std::optional<std::uint64_t> change_count() override {
        std::lock_guard lock(clip_->mutex);
        return clip_->changes;
    }
    // Returns false only when there is no change count. Under a simulated clock, a timeout that
    // fits before simulated_until moves the clock forward and returns at once; otherwise the clock
    // is pinned at simulated_until and the call blocks for real until a change or an interrupt.
    // Example: with 500 ms left and a timeout of 1000 ms, now jumps to simulated_until and the
    // thread sleeps.
    bool wait_for_change(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(clip_->mutex);
        if (!clip_->changes) return false;
        const std::uint64_t seen = *clip_->changes;
        // seen is taken under the lock, so a change made while wait has released the lock still
        // differs from it and wakes the thread.
        const auto woken = [&] { return clip_->interrupted || *clip_->changes != seen; };
        if (FakeClock* clock = clip_->simulated) {
            if (clock->now + timeout.count() <= clip_->simulated_until) {
                clock->now += timeout.count();
            } else {
                clock->now = clip_->simulated_until.load();
                clip_->changed.wait(lock, woken);
            }
            // true here means the reader can wait for a change, not that a change happened.
            return true;
        }
        clip_->changed.wait_for(lock, timeout, woken);
        return true;
    }
    // The flag is set under the mutex before notify_all, so a waiter cannot test woken, miss the
    // flag and then sleep through the notification.
    void interrupt() override {
        {
            std::lock_guard lock(clip_->mutex);
            clip_->interrupted = true;
        }
        clip_->changed.notify_all();
    }

private:
    std::shared_ptr<FakeClipboard> clip_;
};

using testing::FakeApp;

// The monitor keeps its images in the local data directory.
AppDirs local_data_dir(const QString& path) {
    // Every directory points at the same path; the monitor only uses local_data, under which
    // images are saved.
    return AppDirs{.config = path, .data = path, .local_data = path, .log = path};
}

// The lines and their mutex are shared with the fixture, so the fixture can still read what was
// written after log::install has taken the facility that owns this target.
class RecordedLog : public log::Target {
public:
    explicit RecordedLog(std::shared_ptr<std::vector<std::string>> lines, std::shared_ptr<std::mutex> mutex)
        : lines_(std::move(lines)), mutex_(std::move(mutex)) {}
    void write(log::Level, const std::string& line) override {
        std::lock_guard lock(*mutex_);
        lines_->push_back(line);
    }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
    std::shared_ptr<std::mutex> mutex_;
};

// Four bytes per pixel, filled with (i*37 + seed*11) mod 256, so two seeds give images of the same
// size with different bytes (as kSquare and kOther). qsizetype{4} makes the product 64-bit before
// width and height are multiplied in.
ClipboardImage make_image(std::uint32_t width, std::uint32_t height, int seed) {
    ClipboardImage image;
    image.width = width;
    image.height = height;
    image.rgba.resize(qsizetype{4} * width * height);
    for (qsizetype i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<char>((i * 37 + seed * 11) & 0xff);
    return image;
}

// Only the declared size changes and the bytes stay the same, so the buffer can disagree with
// width*height*4; tests use this for the same bytes in other shapes and for buffer-length checks.
ClipboardImage reshaped(ClipboardImage image, std::uint32_t width, std::uint32_t height) {
    image.width = width;
    image.height = height;
    return image;
}

struct DecodedPng {
    std::uint32_t width = 0, height = 0;
    QByteArray rgba;
};

// Decodes with libpng itself, independent of the program's own decoder.
std::optional<DecodedPng> decode_file(const QString& path) {
    // The libpng simplified API requires the struct to be zeroed and its version set before
    // reading begins.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, QFile::encodeName(path).constData())) return std::nullopt;
    // PNG_FORMAT_RGBA asks libpng to convert whatever the file holds to 8-bit RGBA, so the result
    // can be compared byte for byte with a ClipboardImage.
    image.format = PNG_FORMAT_RGBA;
    DecodedPng out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 lets libpng use the minimal stride, which matches the tightly packed rows
    // of ClipboardImage.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
    return out;
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives an empty array, just as an empty file would.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Chunk {
    std::string type;
    QByteArray data;
};

// Each PNG chunk is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte CRC, hence
// 12+length per step; the CRC is not checked. Example: an IHDR of length 13 right after the 8-byte
// signature puts the next chunk at 8+12+13=33.
std::vector<Chunk> list_chunks(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    // The PNG signature is compared with an explicit length of 8, because sizeof the literal also
    // counts its terminating NUL.
    if (!bytes.startsWith(QByteArray(signature, 8))) return {};
    std::vector<Chunk> chunks;
    qsizetype at = 8;
    // The walk stops once fewer than 12 bytes remain; a chunk whose length runs past the end gets
    // whatever data mid() can give, not an error.
    while (at + 12 <= bytes.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
        const std::uint32_t length = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        chunks.push_back({std::string(bytes.constData() + at + 4, 4), bytes.mid(at + 8, length)});
        at += 12 + length;
    }
    return chunks;
}

// Fourteen digits, a hyphen, then a lowercase version-4 UUID pattern and .png: 14+1+36+4 makes the
// 55 characters checked for a saved name.
const QRegularExpression kFileName(
    QStringLiteral("^\\d{14}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png$"));

class MonitorTest : public ::testing::Test {
protected:
    // The recording target is installed before start_afresh, so records from the first run are
    // captured; TearDown removes the facility so the next test installs its own.
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        auto facility = std::make_shared<log::Facility>();
        facility->add_target(std::make_unique<RecordedLog>(lines, lines_mutex));
        log::install(facility);
        start_afresh();
    }
    void TearDown() override { log::uninstall(); }

    // A new application with its own directories and an empty log.
    void start_afresh() {
        // Each run gets its own folder (run1, run2 and so on), so runs within one test never share
        // an images folder; the first_in_folder record in saved() depends on this.
        ++runs;
        local_data = temp.path() + "/run" + QString::number(runs) + "/local/com.zov.Quillmark";
        app = std::make_unique<FakeApp>(local_data_dir(local_data));
        std::lock_guard lock(*lines_mutex);
        // Records left over from an earlier run in the same test are dropped along with the old
        // application.
        lines->clear();
    }

    QString images() const { return local_data + "/images"; }

    // The monitor's messages, with file names and the folder made readable.
    std::vector<std::string> messages() {
        // Info records as they are; a warning or error with its level before it.
        static const std::string target = " quillmark_lib::clipboard_monitor] ";
        std::vector<std::string> out;
        std::lock_guard lock(*lines_mutex);
        for (const std::string& line : *lines) {
            const std::size_t end = line.find(target);
            EXPECT_TRUE(line.rfind('[', 0) == 0 && end != std::string::npos) << line;
            if (end == std::string::npos) continue;
            const std::string level = line.substr(1, end - 1);
            QString message = QString::fromStdString(line.substr(end + target.size()));
            if (level != "INFO") message.prepend(QString::fromStdString(level + " "));
            message.replace(debug_path(images()), "<images>");
            message.replace(QRegularExpression(QRegularExpression::escape(images()) + "/\\d{14}-[0-9a-f-]{36}\\.png"),
                            "<file>");
            out.push_back(message.toStdString());
        }
        // Clearing means each call returns only the records since the previous call; tests call
        // messages() without using the result just to discard records.
        lines->clear();
        return out;
    }

    // "text:<content>" or "image:<w>x<h>", after checking the image's file.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // take_broadcasts drains the fake application, so each call sees only events sent since
        // the last call.
        for (const auto& [name, sent] : app->take_broadcasts()) {
            EXPECT_EQ(name, "clipboard-change");
            const QJsonObject payload = sent.toObject();
            const QString type = payload.value("type").toString();
            if (type == "text") {
                EXPECT_EQ(payload.keys(), (QStringList{"content", "type"}));
                // Long texts by their length, so a failure stays readable.
                const QString content = payload.value("content").toString();
                // Worked: a 4 MiB text shows as "text:4194304 characters", and anything up to 64
                // characters shows in full.
                out.push_back("text:" + (content.size() > 64 ? std::to_string(content.size()) + " characters"
                                                             : content.toStdString()));
            } else {
                EXPECT_EQ(payload.keys(), (QStringList{"file_name", "file_path", "type"}));
                const QString name = payload.value("file_name").toString();
                const QString path = payload.value("file_path").toString();
                // An image event is accepted only if its name has the expected form, its path is
                // that name in the images folder, and libpng can decode the file.
                EXPECT_TRUE(kFileName.match(name).hasMatch()) << name.toStdString();
                EXPECT_EQ(path, images() + "/" + name);
                const auto decoded = decode_file(path);
                EXPECT_TRUE(decoded.has_value()) << path.toStdString();
                out.push_back("image:" + (decoded
                                              ? std::to_string(decoded->width) + "x" + std::to_string(decoded->height)
                                              : std::string("unreadable")));
            }
        }
        return out;
    }

    // Holds every run's directories; QTemporaryDir removes it with the fixture by default.
    QTemporaryDir temp;
    int runs = 0;
    QString local_data;
    std::unique_ptr<FakeApp> app;
    // One clock for the whole fixture; tests move now forward by the monitor's pause or interval
    // to pass its time gates.
    FakeClock clock;
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> lines_mutex = std::make_shared<std::mutex>();
};

// ---------------------------------------------------------------- the cycle

struct Step {
    const char* what;
    ClipContent clip;
    std::vector<std::string> events;
    std::vector<std::string> records;
    // Owner changes the step's set() reports; 0 models a quiet replacement, 2 a copy and a copy
    // back between cycles.
    int owner_changes = 1;
    // When true, the fake application fails that step's broadcasts, so the event is lost while the
    // records still appear.
    bool broadcast_fails = false;
};

struct Sequence {
    const char* name;
    ClipContent start;
    std::vector<std::string> start_records;
    std::vector<Step> steps;
};

// Both are 2x2 images of 16 bytes and differ only in their bytes, so they count as two distinct
// images.
const ClipboardImage kSquare = make_image(2, 2, 1);
const ClipboardImage kOther = make_image(2, 2, 2);

// The records of one saved image in a cycle: the change, the folder's creation only on the first
// save into a run's folder, the saved size and the saved path.
std::vector<std::string> saved(const std::string& size, std::uint32_t bytes, bool first_in_folder) {
    std::vector<std::string> r{"image changed: " + std::to_string(bytes) + " bytes"};
    if (first_in_folder) r.push_back("图片存储目录创建成功: <images>");
    r.push_back("图片已保存: " + size + " 像素");
    r.push_back("图片已保存到: <file>");
    return r;
}

// The sequences show that the monitor compares with the last text and the last image it took, each
// kept apart: an image without text leaves the last text A in place, so A coming back is not
// announced. A failed read and an empty text change nothing either. Worked: the key emoji after
// two CJK characters counts as 3 characters, although the QString holds 4 UTF-16 units.
const std::vector<Sequence> kSequences = {
    {"content at start-up is not announced",
     {QString("hello"), kSquare},
     {"初始化剪贴板文本内容成功: 5 characters", "初始化剪贴板图片内容成功: 16 bytes"},
     {
         {"unchanged", {QString("hello"), kSquare}, {}, {}, 0},
         {"copied again", {QString("hello"), kSquare}, {}, {}},
     }},
    {"the same text twice",
     {},
     {},
     {
         {"new text", {QString("A"), {}}, {"text:A"}, {"text changed: 1 characters"}},
         {"copied again", {QString("A"), {}}, {}, {}},
     }},
    {"a text changed back within one pause",
     {QString("A"), {}},
     {"初始化剪贴板文本内容成功: 1 characters"},
     {
         {"B then A again before the cycle", {QString("A"), {}}, {}, {}, 2},
     }},
    {"text A, then an image, then A again",
     {},
     {},
     {
         {"text", {QString("A"), {}}, {"text:A"}, {"text changed: 1 characters"}},
         {"image without text", {{}, kSquare}, {"image:2x2"}, saved("2x2", 16, true)},
         {"A again", {QString("A"), {}}, {}, {}},
         {"the image again", {{}, kSquare}, {}, {}},
     }},
    {"empty texts are never announced",
     {QString(""), {}},
     {"初始化剪贴板文本内容为空"},
     {
         {"empty", {QString(""), {}}, {}, {}},
         {"B", {QString("B"), {}}, {"text:B"}, {"text changed: 1 characters"}},
         {"empty again", {QString(""), {}}, {}, {}},
         {"B after the empty text", {QString("B"), {}}, {}, {}},
     }},
    {"texts are taken as read, blanks and letter case included",
     {},
     {},
     {
         {"blanks", {QString("   "), {}}, {"text:   "}, {"text changed: 3 characters"}},
         {"letter case", {QString("Ab\r\n"), {}}, {"text:Ab\r\n"}, {"text changed: 4 characters"}},
         {"other line end", {QString("Ab\n"), {}}, {"text:Ab\n"}, {"text changed: 3 characters"}},
         {"emoji count as one",
          {QString::fromUtf8("密码\xF0\x9F\x94\x91"), {}},
          {"text:密码\xF0\x9F\x94\x91"},
          {"text changed: 3 characters"}},
     }},
    {"failed reads change nothing",
     {},
     {},
     {
         {"nothing readable", {}, {}, {}},
         {"still nothing", {}, {}, {}},
         {"a text at last", {QString("x"), {}}, {"text:x"}, {"text changed: 1 characters"}},
         {"unreadable again", {}, {}, {}},
         {"the same text", {QString("x"), {}}, {}, {}},
     }},
    {"the same bytes in another shape are another image",
     {{}, kSquare},
     {"初始化剪贴板图片内容成功: 16 bytes"},
     {
         {"4x1", {{}, reshaped(kSquare, 4, 1)}, {"image:4x1"}, saved("4x1", 16, true)},
         {"4x1 again", {{}, reshaped(kSquare, 4, 1)}, {}, {}},
         {"1x4", {{}, reshaped(kSquare, 1, 4)}, {"image:1x4"}, saved("1x4", 16, false)},
         {"other bytes", {{}, kOther}, {"image:2x2"}, saved("2x2", 16, false)},
     }},
    {"an image without bytes is not announced",
     {{}, ClipboardImage{}},
     {"初始化剪贴板图片内容为空"},
     {
         {"still empty", {{}, ClipboardImage{}}, {}, {}},
     }},
    {"a failed broadcast is not repeated",
     {},
     {},
     {
         {"lost", {QString("A"), {}}, {}, {"text changed: 1 characters"}, 1, true},
         {"same text", {QString("A"), {}}, {}, {}},
         {"lost image", {{}, kSquare}, {}, saved("2x2", 16, true), 1, true},
         {"same image", {{}, kSquare}, {}, {}},
         {"a new text", {QString("B"), {}}, {"text:B"}, {"text changed: 1 characters"}},
     }},
    {"a new text and a new image in one cycle",
     {},
     {},
     {
         {"both",
          {QString("T"), kSquare},
          {"text:T", "image:2x2"},
          {"text changed: 1 characters", "image changed: 16 bytes", "图片存储目录创建成功: <images>",
           "图片已保存: 2x2 像素", "图片已保存到: <file>"}},
     }},
};

// Each sequence starts with a fresh application and clipboard. Each step sets the content,
// advances the clock by one pause and runs one cycle, then compares the events and the records.
TEST_F(MonitorTest, SequencesOfClipboardContent) {
    for (const Sequence& sequence : kSequences) {
        SCOPED_TRACE(sequence.name);
        start_afresh();
        auto clip = std::make_shared<FakeClipboard>();
        clip->set(sequence.start);
        MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
        EXPECT_EQ(messages(), sequence.start_records);
        EXPECT_EQ(events(), std::vector<std::string>{});

        for (const Step& step : sequence.steps) {
            SCOPED_TRACE(step.what);
            clip->set(step.clip, step.owner_changes);
            // The broadcast error is set or cleared at every step, so a failing step does not
            // carry over into the next one.
            app->set_broadcast_error(step.broadcast_fails ? std::optional<QString>("no window listens") : std::nullopt);
            clock.now += kMonitorPauseMs;
            run_monitor_cycle(state);
            EXPECT_EQ(events(), step.events);
            EXPECT_EQ(messages(), step.records);
        }
    }
}

// A file named like the images folder makes the folder impossible to create, so saving fails with
// ENOTDIR. The same image copied again is not retried and logs nothing; once the blocker is
// removed, a different image is saved and announced.
TEST_F(MonitorTest, FailedSaveIsLoggedOnceAndNotRetried) {
    QDir().mkpath(local_data);
    QFile blocker(images());  // a file where the folder belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    auto clip = std::make_shared<FakeClipboard>();
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    clip->set({{}, kSquare});
    // No clock advance is needed here: the owner change reported by set() lets the cycle read at
    // once.
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"image changed: 16 bytes", "保存图片失败: Not a directory (os error 20)"}));

    clip->set({{}, kSquare});
    run_monitor_cycle(state);
    EXPECT_EQ(messages(), std::vector<std::string>{});

    // Once the folder can be made again, a different image is saved normally.
    QFile::remove(images());
    clip->set({{}, kOther});
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{"image:2x2"});
}

// ---------------------------------------------------------------- the change gate

TEST_F(MonitorTest, GateSkipsReadsUntilTheOwnerChangesOrTheSafetyIntervalPasses) {
    // Without a new owner, cycles inside the full-read interval read nothing. After the interval a
    // full read catches a quiet replacement (one more image read); a new owner is read at the next
    // cycle; and a clock moved back by a minute still gets a read instead of stalling the gate.
    auto clip = std::make_shared<FakeClipboard>();
    clip->set({QString("A"), kSquare});
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    messages();
    // The starting point already read the image once; later counts are taken relative to this.
    const int reads_at_start = clip->image_reads;

    // No new owner: the cycles within the interval read nothing.
    for (int i = 0; i < 5; ++i) {
        clock.now += kMonitorPauseMs;
        run_monitor_cycle(state);
    }
    EXPECT_EQ(clip->image_reads, reads_at_start);

    // An owner that replaced its data without taking the selection again is
    // caught by the full read once the interval has passed.
    clip->set({QString("B"), kSquare}, 0);
    clock.now += kFullReadEveryMs;
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{"text:B"});
    EXPECT_EQ(clip->image_reads, reads_at_start + 1);

    // A new owner is read at the next cycle.
    clip->set({QString("C"), kSquare});
    clock.now += kMonitorPauseMs;
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{"text:C"});

    // A clock set back does not stall the safety net.
    clip->set({QString("D"), kSquare}, 0);
    clock.now -= 60'000;
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{"text:D"});

    // A reader that vouches for its owner spares the safety-net read, a
    // large image each time; a new owner is still read.
    // (With a short text it would read that text at every cycle.)
    clip->set({{}, kSquare}, 0);
    clock.now += kMonitorPauseMs;
    run_monitor_cycle(state);
    clip->owner_unchanged = true;
    const int reads_vouched = clip->image_reads;
    for (int i = 0; i < 3; ++i) {
        clock.now += kFullReadEveryMs;
        EXPECT_TRUE(run_monitor_cycle(state));  // and no pause needs to follow
    }
    EXPECT_EQ(clip->image_reads, reads_vouched);
    clip->set({QString("E"), kSquare});
    clock.now += kMonitorPauseMs;
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{"text:E"});
}

// An owner may serve new data without taking the clipboard again, so no new
// owner is reported: a short text is read at every cycle all the same, while
// a long text and an image wait for a new owner (the reader vouches for this
// one, so the safety net reads nothing either).
TEST_F(MonitorTest, ShortTextsAreReadAtEveryCycleLongTextsAndImagesOnlyWhenTheOwnerChanges) {
    // long_a and long_b are one character over kTextReadEachCycle, the longest text still read at
    // every cycle without a new owner.
    const QString long_a(kTextReadEachCycle + 1, QChar('a'));
    const QString long_b(kTextReadEachCycle + 1, QChar('b'));
    struct Case {
        const char* name;
        ClipContent first, second;
        std::vector<std::string> seen;      // at the cycle after the owner's quiet change
        // Worked: a short text was already seen at the first quiet cycle, so a new owner serving
        // it adds 0 events; a long text or an image was never read, so it adds 1.
        std::size_t seen_with_a_new_owner;  // events once another owner serves the same
    };
    const Case cases[] = {
        {"a short text", {QString("one"), {}}, {QString("two"), {}}, {"text:two"}, 0},
        {"a text of the longest read each cycle",
         {QString(kTextReadEachCycle, 'x'), {}},
         {QString(kTextReadEachCycle, 'y'), {}},
         {"text:" + std::to_string(kTextReadEachCycle) + " characters"},
         0},
        {"a long text", {long_a, {}}, {long_b, {}}, {}, 1},
        {"an image", {{}, kSquare}, {{}, kOther}, {}, 1},
        {"a short text beside an image", {QString("one"), kSquare}, {QString("two"), kOther}, {"text:two"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        auto clip = std::make_shared<FakeClipboard>();
        MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
        clip->set(c.first);
        clock.now += kMonitorPauseMs;
        run_monitor_cycle(state);
        events();
        // From here the reader vouches for its owner, so the safety-net read after
        // kFullReadEveryMs reads nothing either.
        clip->owner_unchanged = true;

        for (int cycle = 0; cycle < 3; ++cycle) {
            // Each cycle sets the second content again with no owner change, so only the first of
            // the three cycles can show anything new.
            clip->set(c.second, 0);
            clock.now += kMonitorPauseMs;
            run_monitor_cycle(state);
            EXPECT_EQ(events(), cycle == 0 ? c.seen : std::vector<std::string>{});
        }
        clock.now += kFullReadEveryMs;
        run_monitor_cycle(state);
        EXPECT_EQ(events(), std::vector<std::string>{});

        // A new owner is read in full: what was left unseen comes now.
        clip->owner_unchanged = false;
        clip->set(c.second);
        clock.now += kMonitorPauseMs;
        run_monitor_cycle(state);
        EXPECT_EQ(events().size(), c.seen_with_a_new_owner);
    }
}

// Turning a copied text of megabytes into JSON takes seconds: the monitor
// hands the text over and the event-loop thread makes the payload, so the
// cycles go on and the copies made meanwhile are seen.
TEST_F(MonitorTest, TheEventOfANewTextIsMadeOnTheEventLoopThread) {
    // 4 MiB of one character. hold_main_calls queues the calls meant for the event-loop thread, so
    // both cycles finish before any payload is built; run_queued returns 2 and the events come in
    // copy order.
    const QString large(4 * 1024 * 1024, QChar('l'));
    auto clip = std::make_shared<FakeClipboard>();
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    app->hold_main_calls = true;
    for (const QString& text : {large, QString("right after it")}) {
        clip->set({text, {}});
        clock.now += kMonitorPauseMs;
        run_monitor_cycle(state);
    }
    EXPECT_EQ(app->broadcasts().size(), 0u);
    EXPECT_EQ(app->run_queued(), 2u);
    EXPECT_EQ(events(), (std::vector<std::string>{"text:4194304 characters", "text:right after it"}));
}

// An idle hour of the monitor thread in simulated time: with an owner the
// safety net asks after it at every interval; with none there is nothing to
// ask, and the thread sleeps until an owner comes. Either way a new owner is
// read at once.
TEST_F(MonitorTest, IdleMonitorChecksAnOwnerAtEachIntervalAndSleepsWhileThereIsNone) {
    // With an owner, the thread asks after it once per full-read interval, hour / kFullReadEveryMs
    // times in all; with none it makes no check at all. The only text read is the starting one.
    constexpr std::int64_t kHour = 3'600'000;
    struct Case {
        const char* name;
        bool known_empty;
        int owner_checks;
    };
    const Case cases[] = {
        {"an owner", false, static_cast<int>(kHour / kFullReadEveryMs)},
        {"no owner", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        FakeClock simulated;
        auto clip = std::make_shared<FakeClipboard>();
        clip->owner_unchanged = true;  // the reader vouches for the owner, or for the lack of one
        clip->known_empty = c.known_empty;
        clip->simulated = &simulated;
        clip->simulated_until = simulated.now + kHour;
        // setup starts the monitor thread on the simulated clock. Simulated time only advances
        // inside wait_for_change, so the loop waits up to 10 s of real time for the thread to
        // reach simulated_until.
        auto plugin = clipboard_manager_plugin([clip] { return std::make_unique<FakeReader>(clip); }, simulated);
        ASSERT_TRUE(plugin->setup(*app).ok());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (simulated.now < clip->simulated_until && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(simulated.now, clip->simulated_until);
        {
            std::lock_guard lock(clip->mutex);
            EXPECT_EQ(clip->owner_checks, c.owner_checks);
            EXPECT_EQ(clip->text_reads, 1);  // the starting point alone
        }

        {
            std::lock_guard lock(clip->mutex);
            // Cleared under the lock before the copy, so the woken thread sees an owner when it
            // looks.
            clip->known_empty = false;
        }
        clip->set({QString("new owner"), {}});
        // The shared deadline still applies; if no broadcast arrives in time, the events check
        // below fails instead of the test hanging.
        while (app->broadcasts().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(events(), std::vector<std::string>{"text:new owner"});
        // Stops the thread before the next case's start_afresh replaces the application it uses.
        plugin->on_exit(*app);
    }
}

// Notices from the reader are logged in the cycle that collected them, after the cycle's own
// change record.
TEST_F(MonitorTest, ReaderNoticesAreLoggedInTheirCycle) {
    auto clip = std::make_shared<FakeClipboard>();
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    clip->set({QString("A"), {}});
    clip->notices = {"image skipped: 17000x17000 pixels, more than 1024 MiB of pixels"};
    run_monitor_cycle(state);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"text changed: 1 characters",
                                        "image skipped: 17000x17000 pixels, more than 1024 MiB of pixels"}));
}

// The copy made during the starting read leaves last_text empty and logs no starting record, so
// the next cycle announces the copied text as new.
TEST_F(MonitorTest, ACopyDuringTheStartingReadIsAnnounced) {
    auto clip = std::make_shared<FakeClipboard>();
    clip->set({QString("before start"), {}});
    clip->copied_during_text_read = ClipContent{QString("during start"), {}};
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    EXPECT_EQ(state.last_text, "");
    EXPECT_EQ(messages(), std::vector<std::string>{});
    clock.now += kMonitorPauseMs;
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{"text:during start"});
}

// Without a change count there is no gate: 1 starting read plus 3 cycles makes 4 text reads, even
// with no clock advance.
TEST_F(MonitorTest, ReaderWithoutChangeCountReadsEveryCycle) {
    auto clip = std::make_shared<FakeClipboard>();
    clip->changes.reset();
    clip->set({QString("A"), {}});
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    for (int i = 0; i < 3; ++i) run_monitor_cycle(state);
    EXPECT_EQ(clip->text_reads, 4);
    clip->set({QString("B"), {}});
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{"text:B"});
}

// ---------------------------------------------------------------- the plug-in and its thread

TEST_F(MonitorTest, PluginTakesTheStartingPointBeforeSetupAndAnnouncesLaterCopiesOnceSetUp) {
    // The plugin reads the starting point on its own, before setup: the loop waits until both a
    // text and an image read have happened.
    auto clip = std::make_shared<FakeClipboard>();
    clip->set({QString("at start"), {}});
    auto plugin = clipboard_manager_plugin([clip] { return std::make_unique<FakeReader>(clip); }, Clock::system());
    EXPECT_EQ(plugin->name(), "clipboard_manager");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto read_twice = [&] {
        std::lock_guard lock(clip->mutex);
        return clip->text_reads > 0 && clip->image_reads > 0;
    };
    while (!read_twice() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(read_twice());  // the starting point, with no setup yet

    // Copied while the rest of the program starts: announced once set up.
    clip->set({QString("copied"), {}});
    // Three pauses of real time, room for several cycles, yet nothing may be broadcast or logged
    // before setup.
    std::this_thread::sleep_for(3 * std::chrono::milliseconds(kMonitorPauseMs));
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(messages(), std::vector<std::string>{});  // records wait for the log too

    ASSERT_TRUE(plugin->setup(*app).ok());
    while (app->broadcasts().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(events(), std::vector<std::string>{"text:copied"});
    const std::vector<std::string> records = messages();
    ASSERT_FALSE(records.empty());
    // The starting record comes first once set up, and "at start" is 8 characters long.
    EXPECT_EQ(records.front(), "初始化剪贴板文本内容成功: 8 characters");
    EXPECT_TRUE(QDir(images()).exists());  // made before the first cycle

    plugin->on_exit(*app);
    // on_exit interrupts the reader, and a copy made afterwards brings no event.
    EXPECT_TRUE(clip->interrupted);
    clip->set({QString("after exit"), {}});
    std::this_thread::sleep_for(3 * std::chrono::milliseconds(kMonitorPauseMs));
    EXPECT_EQ(events(), std::vector<std::string>{});
}

// Every file ending in .png.part, hidden ones included, is removed when the plugin starts, and
// kept.png stays. The records are sorted because the removal order follows the directory listing.
TEST_F(MonitorTest, UnfinishedImageFilesAreRemovedAtStart) {
    QDir().mkpath(images());
    for (const char* name : {"20240101000000-a.png.part", "kept.png", ".hidden.png.part"}) {
        QFile file(images() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("partial");
    }
    auto clip = std::make_shared<FakeClipboard>();
    auto plugin = clipboard_manager_plugin([clip] { return std::make_unique<FakeReader>(clip); }, Clock::system());
    ASSERT_TRUE(plugin->setup(*app).ok());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls until one file is left or 10 s have passed, so a removal that never happens shows in
    // the assertion below instead of hanging.
    while (QDir(images()).entryList(QDir::Files | QDir::Hidden).size() > 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    plugin->on_exit(*app);
    EXPECT_EQ(QDir(images()).entryList(QDir::Files | QDir::Hidden), QStringList{"kept.png"});
    std::vector<std::string> records = messages();
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::string>{
                           "removed unfinished image file: " + debug_path(images() + "/.hidden.png.part").toStdString(),
                           "removed unfinished image file: " +
                               debug_path(images() + "/20240101000000-a.png.part").toStdString()}));
}

TEST_F(MonitorTest, PluginGoingAwayStopsItsThread) {
    auto clip = std::make_shared<FakeClipboard>();
    auto plugin = clipboard_manager_plugin([clip] { return std::make_unique<FakeReader>(clip); }, Clock::system());
    ASSERT_TRUE(plugin->setup(*app).ok());
    plugin.reset();  // joins; the application handle may go right after
    EXPECT_TRUE(clip->interrupted);
}

// ---------------------------------------------------------------- images folder

TEST_F(MonitorTest, ImagesFolderIsMadeWithItsParentsAndLoggedOnce) {
    // The local data directory does not exist yet, so ensure_images_dir creates it with its
    // parents. The second call logs nothing, since the folder is already there.
    ASSERT_FALSE(QDir(local_data).exists());
    ASSERT_TRUE(ensure_images_dir(*app).ok());
    EXPECT_TRUE(QDir(images()).exists());
    ASSERT_TRUE(ensure_images_dir(*app).ok());
    EXPECT_EQ(messages(), std::vector<std::string>{"图片存储目录创建成功: <images>"});

    // Removed while running (clearing the history): the next save makes it again.
    ASSERT_TRUE(QDir(images()).removeRecursively());
    // Saving after the folder was removed creates it again and logs that. The "saved to" record
    // does not appear here, so save_clipboard_image alone does not write it; the cycle does.
    ASSERT_TRUE(save_clipboard_image(*app, kSquare, clock).ok());
    EXPECT_EQ(messages(), (std::vector<std::string>{"图片存储目录创建成功: <images>", "图片已保存: 2x2 像素"}));
}

// The error text has the form "message (os error N)", and a failed ensure_images_dir logs nothing
// itself. An application with no directories at all gets its own message.
TEST_F(MonitorTest, ImagesFolderErrors) {
    QDir().mkpath(QFileInfo(local_data).path());
    QFile blocker(local_data);  // a file where the local data directory belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Result<void> made = ensure_images_dir(*app);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().text, "Not a directory (os error 20)");
    EXPECT_EQ(messages(), std::vector<std::string>{});

    FakeApp nowhere{AppDirs{}};
    EXPECT_EQ(ensure_images_dir(nowhere).error().text, "获取应用本地数据目录失败");
}

// Whoever plants a link for the images folder must not get copied images, or
// the start-up clean-up, in the folder it points at.
TEST_F(MonitorTest, AnImagesFolderLinkIsRefusedAndNothingLandsWhereItPoints) {
    const QString elsewhere = temp.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    QFile unfinished(elsewhere + "/theirs.part");
    ASSERT_TRUE(unfinished.open(QIODevice::WriteOnly));
    unfinished.close();
    ASSERT_TRUE(QDir().mkpath(local_data));
    // The images folder is a symbolic link to another directory, which holds a .part file that the
    // start-up clean-up must leave alone.
    ASSERT_TRUE(QFile::link(elsewhere, images()));
    const std::string refused =
        "the images folder " + debug_path(images()).toStdString() + " is a symbolic link; no image is saved through it";

    const Result<void> made = ensure_images_dir(*app);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().text.toStdString(), refused);
    // The clean-up runs through the link too, and theirs.part must survive it, as checked below.
    remove_unfinished_images(*app);

    auto clip = std::make_shared<FakeClipboard>();
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    clip->set({{}, kSquare});
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{});
    // The cycle logs the change and then the refusal as a save failure; no image lands where the
    // link points.
    EXPECT_EQ(messages(), (std::vector<std::string>{"image changed: 16 bytes",
                                                    "保存图片失败: the images folder <images> is a symbolic link; no "
                                                    "image is saved through it"}));
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList{"theirs.part"});
    EXPECT_TRUE(QFileInfo(images()).isSymLink()) << "left in its place";
}

// The writer itself never writes through a link: not one at the file's name,
// nor at its temporary name, nor a folder swapped for a link after the check.
TEST_F(MonitorTest, TheImageWriterNeverWritesThroughALink) {
    // write_png_file never writes through a link. A link at the final name is replaced by the
    // image, leaving the victim as it was; a link at the temporary .part name fails with EEXIST; a
    // folder that is a link fails with ENOTDIR.
    const QString elsewhere = temp.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString victim = elsewhere + "/victim";
    struct Case {
        const char* what;
        QString folder;  // where the image is written
        QString link;    // the link planted, pointing at the victim or its folder
        QString link_to;
        bool saved;         // a link at the name itself is replaced by the image
        const char* error;  // when not saved
    };
    const QString name = "20240305070809-00000000-0000-4000-8000-000000000000.png";
    const Case cases[] = {
        {"a link at the file's name", images(), images() + "/" + name, victim, true, ""},
        {"a link at the temporary name", images(), images() + "/" + name + ".part", victim, false,
         "File exists (os error 17)"},
        {"the folder a link", local_data + "/swapped", local_data + "/swapped", elsewhere, false,
         "Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts over: the last case's link is removed, the images folder is made again
        // and the victim gets its original contents back.
        QFile::remove(c.link);
        QDir(images()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(images()));
        QFile theirs(victim);
        ASSERT_TRUE(theirs.open(QIODevice::WriteOnly | QIODevice::Truncate));
        theirs.write("theirs");
        theirs.close();
        ASSERT_TRUE(QFile::link(c.link_to, c.link));

        const Result<void> written = write_png_file(c.folder + "/" + name, kSquare.rgba, 2, 2);
        EXPECT_EQ(written.ok(), c.saved);
        if (!c.saved) {
            EXPECT_EQ(written.error().text.toStdString(), c.error);
        }
        // In every case the victim still holds its own bytes and is the only file where the links
        // point.
        EXPECT_EQ(read_all(victim), "theirs");
        EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList{"victim"});
        if (c.saved) {
            EXPECT_FALSE(QFileInfo(c.link).isSymLink());
            EXPECT_TRUE(decode_file(c.link).has_value());
        }
    }
}

TEST(DebugPath, EscapesLikeTheRecordsShowPaths) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"/home/user/.local/share/com.zov.Quillmark/images", "\"/home/user/.local/share/com.zov.Quillmark/images\""},
        {"C:\\Users\\user", "\"C:\\\\Users\\\\user\""},
        {"/home/o'brien/\"q\"", "\"/home/o\\'brien/\\\"q\\\"\""},
        {"/tab\there\r\n", "\"/tab\\there\\r\\n\""},
        {QString::fromUtf8("/home/用户 名"), QString::fromUtf8("\"/home/用户 名\"")},
        {QString::fromUtf8("/e\xCC\x81/\xE2\x80\x8B/\xC2\xA0"), "\"/e\\u{301}/\\u{200b}/\\u{a0}\""},
        {QString("/x") + QChar(0xD800), "\"/x\\u{d800}\""},
        {QString("/nul") + QChar(0), "\"/nul\\0\""},
    };
    for (const auto& [path, shown] : cases) EXPECT_EQ(debug_path(path), shown) << path.toStdString();
}

// Grapheme extenders are escaped whatever their category: marks, the joiner
// control, a halfwidth letter modifier, tags; their neighbours stay as they are.
TEST(DebugPath, EscapesEveryGraphemeExtender) {
    // Each character sits between a and b, so an escape that also swallowed its neighbours would
    // show; the cases pair escaped characters with similar ones that stay as they are.
    struct Case {
        char32_t c;
        bool escaped;
    };
    const Case cases[] = {
        {0x0301, true},   // combining acute accent, Mn
        {0x20DD, true},   // combining enclosing circle, Me
        {0x09BE, true},   // Bengali vowel sign AA, Mc
        {0x09BF, false},  // Bengali vowel sign I, Mc without the property
        {0x09D7, true},   {0x0CD5, true},  {0x0CD6, true},  {0x0CC3, false}, {0x1B35, true},
        {0x302E, true},   {0x302F, true},  {0x3030, false}, {0xFF9E, true},  // halfwidth katakana voiced sound mark, Lm
        {0xFF9F, true},   {0xFF9D, false}, {0xFFA0, false}, {0x200C, true},  // zero width non-joiner
        {0x1133E, true},  {0x1D165, true}, {0x1D16E, true}, {0x1D172, true}, {0x1D173, true},  // Cf
        {0x1D164, false}, {0xE0020, true},                                                     // tag space
        {0xE0041, true},  {0xE007F, true}, {U'a', false},   {0x0915, false},                   // Devanagari letter KA
    };
    for (const Case& c : cases) {
        const QString raw = QString::fromUcs4(&c.c, 1);
        const QString shown = c.escaped ? "\\u{" + QString::number(static_cast<uint>(c.c), 16) + "}" : raw;
        EXPECT_EQ(debug_path("/a" + raw + "b"), "\"/a" + shown + "b\"") << std::hex << static_cast<uint>(c.c);
    }
}

// ---------------------------------------------------------------- the PNG writer

TEST_F(MonitorTest, SavedFileIsAPngWithOnlyCriticalChunksAndTheInputPixels) {
    // A 5x3 image must come out as IHDR, one or more IDAT chunks and IEND with no other chunk,
    // decode to the same bytes, and leave no temporary file behind.
    ClipboardImage image = make_image(5, 3, 7);
    const Result<SavedImage> result = save_clipboard_image(*app, image, clock);
    ASSERT_TRUE(result.ok()) << result.error().text.toStdString();
    const SavedImage& saved = result.value();

    EXPECT_EQ(saved.file_name.size(), 55);
    EXPECT_TRUE(kFileName.match(saved.file_name).hasMatch()) << saved.file_name.toStdString();
    EXPECT_TRUE(saved.file_name.startsWith("20240305070809-"));  // the clock's local time
    EXPECT_EQ(saved.file_path, images() + "/" + saved.file_name);
    EXPECT_TRUE(QDir::isAbsolutePath(saved.file_path));

    const std::vector<Chunk> chunks = list_chunks(saved.file_path);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    // Any chunk between the first and the last must be IDAT, so gamma, text or time chunks would
    // fail this.
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");
    const QByteArray ihdr = chunks.front().data;
    ASSERT_EQ(ihdr.size(), 13);
    EXPECT_EQ(ihdr.left(8), QByteArray("\0\0\0\5\0\0\0\3", 8));  // width, height
    EXPECT_EQ(ihdr.mid(8), QByteArray("\x08\x06\0\0\0", 5));     // depth 8, RGBA, no interlace

    const auto decoded = decode_file(saved.file_path);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->rgba, image.rgba);
    EXPECT_EQ(QDir(images()).entryList(QDir::Files), QStringList{saved.file_name});  // no temporary left
}

// Width 640 makes a row stride of 2560 bytes. In PNG each scanline starts with its filter byte: 2
// is Up and 1 is Sub. Rows with y%4==0 are noise and their filter is not checked.
TEST_F(MonitorTest, LargeImageIsFilteredPerRowAndDecodesBack) {
    // Large enough to be compressed in several bands. Rows 4k+1 repeat the noise
    // row above (Up wins); rows 4k+2 and 4k+3 are smooth across (Sub wins).
    const std::uint32_t width = 640, height = 480;
    ClipboardImage image = make_image(width, height, 3);
    const qsizetype stride = qsizetype{4} * width;
    for (std::uint32_t y = 0; y < height; ++y) {
        char* row = image.rgba.data() + stride * y;
        if (y % 4 == 1) std::memcpy(row, row - stride, stride);
        if (y % 4 >= 2) {
            // Neighbouring pixels differ by 1 in every channel, so Sub turns the row into nearly
            // constant small values.
            for (qsizetype i = 0; i < stride; ++i) row[i] = static_cast<char>(i / 4 + y * 37 + i % 4);
        }
    }
    const Result<SavedImage> saved = save_clipboard_image(*app, image, clock);
    ASSERT_TRUE(saved.ok()) << saved.error().text.toStdString();
    const auto decoded = decode_file(saved.value().file_path);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->rgba == image.rgba);

    QByteArray stream;
    for (const Chunk& chunk : list_chunks(saved.value().file_path)) {
        if (chunk.type == "IDAT") stream += chunk.data;
    }
    // Worked: (1+2560)*480 = 1,229,280 bytes; the inflated stream must have exactly this length,
    // one filter byte plus one row for each scanline.
    QByteArray scanlines((1 + stride) * height, Qt::Uninitialized);
    uLongf length = static_cast<uLongf>(scanlines.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(scanlines.data()), &length,
                         reinterpret_cast<const Bytef*>(stream.constData()), static_cast<uLong>(stream.size())),
              Z_OK);
    ASSERT_EQ(length, static_cast<uLongf>(scanlines.size()));
    for (std::uint32_t y = 0; y < height; ++y) {
        const int filter = scanlines.at((1 + stride) * y);
        if (y % 4 == 1) {
            EXPECT_EQ(filter, 2) << "row " << y;
        } else if (y % 4 >= 2) {
            EXPECT_EQ(filter, 1) << "row " << y;
        }
    }
}

// Where deflate's matching saves little (noise) the writer stops searching for
// matches part way through each band and codes runs; the file is then smaller
// than level 1 would make it. A picture that compresses well keeps matching.
// Either way the pixels decode back exactly.
TEST_F(MonitorTest, IncompressibleBandsAreCodedAsRunsAndDecodeBack) {
    // The noise comes from a linear congruential generator with alpha forced to 0xff. Both images
    // are recompressed at level 1 from the same scanlines: noise must come out under 0.995 of that
    // size, and the smooth image under 1.05 of it.
    const std::uint32_t width = 1024, height = 2048;
    ClipboardImage noise = make_image(width, height, 0);
    std::uint32_t state = 12345;
    for (qsizetype i = 0; i < noise.rgba.size(); ++i) {
        state = state * 1103515245u + 12345u;
        noise.rgba[i] = static_cast<char>(i % 4 == 3 ? 0xff : state >> 24);  // opaque, as copied pictures are
    }
    ClipboardImage smooth = make_image(width, height, 5);
    struct Case {
        const char* name;
        const ClipboardImage* image;
        bool runs;  // smaller than level 1; otherwise about its size
    };
    // The smooth case is make_image's repeating pattern, which compresses well, so matching is
    // kept there.
    for (const Case& c : {Case{"noise", &noise, true}, Case{"smooth", &smooth, false}}) {
        SCOPED_TRACE(c.name);
        const Result<SavedImage> saved = save_clipboard_image(*app, *c.image, clock);
        ASSERT_TRUE(saved.ok()) << saved.error().text.toStdString();
        const auto decoded = decode_file(saved.value().file_path);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->rgba == c.image->rgba);

        QByteArray stream;
        for (const Chunk& chunk : list_chunks(saved.value().file_path)) {
            if (chunk.type == "IDAT") stream += chunk.data;
        }
        QByteArray scanlines((1 + qsizetype{4} * width) * height, Qt::Uninitialized);
        uLongf length = static_cast<uLongf>(scanlines.size());
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(scanlines.data()), &length,
                             reinterpret_cast<const Bytef*>(stream.constData()), static_cast<uLong>(stream.size())),
                  Z_OK);
        QByteArray level1(static_cast<qsizetype>(compressBound(length)), Qt::Uninitialized);
        uLongf level1_size = static_cast<uLongf>(level1.size());
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(level1.data()), &level1_size,
                            reinterpret_cast<const Bytef*>(scanlines.constData()), length, Z_BEST_SPEED),
                  Z_OK);
        // Both sizes cover only the compressed scanlines, so chunk headers do not affect the
        // ratio.
        const double ratio = double(stream.size()) / double(level1_size);
        if (c.runs) {
            EXPECT_LT(ratio, 0.995);
        } else {
            EXPECT_LT(ratio, 1.05);
        }
    }
}

// Two saves in the same local second share the first 15 characters (14 digits and a hyphen) and
// differ in the UUID part, so neither file overwrites the other.
TEST_F(MonitorTest, TwoSavesInOneSecondMakeTwoFiles) {
    const auto first = save_clipboard_image(*app, kSquare, clock);
    const auto second = save_clipboard_image(*app, kSquare, clock);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value().file_name.left(15), second.value().file_name.left(15));
    EXPECT_NE(first.value().file_name, second.value().file_name);
    EXPECT_EQ(QDir(images()).entryList(QDir::Files).size(), 2);
}

// A buffer longer than width*height*4 is accepted and its extra bytes are dropped (the decoded
// image equals its first 24 bytes). One byte short is refused, and so are sizes whose product
// overflows 64 bits or whose 0x10000 squared times 4 pixel bytes far exceed a 16-byte buffer. The
// images folder is made in every case, and no file is left behind.
TEST_F(MonitorTest, BufferLengthIsCheckedAgainstTheShape) {
    struct Case {
        const char* what;
        ClipboardImage image;
        std::optional<QString> error;  // nullopt: saved
    };
    ClipboardImage longer = make_image(3, 2, 4);
    longer.rgba.append(7, '\x55');
    ClipboardImage shorter = make_image(3, 2, 4);
    shorter.rgba.chop(1);
    const std::vector<Case> cases = {
        {"longer buffer", longer, std::nullopt},
        {"one byte short", shorter, QString("无法创建图像缓冲区")},
        {"product beyond 64 bits", reshaped(kSquare, 0xFFFFFFFFu, 0xFFFFFFFFu), QString("无法创建图像缓冲区")},
        {"huge but in range", reshaped(kSquare, 0x10000u, 0x10000u), QString("无法创建图像缓冲区")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<SavedImage> result = save_clipboard_image(*app, c.image, clock);
        EXPECT_TRUE(QDir(images()).exists());
        if (!c.error) {
            ASSERT_TRUE(result.ok());
            const auto decoded = decode_file(result.value().file_path);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(decoded->rgba, c.image.rgba.left(4 * 3 * 2));
            QFile::remove(result.value().file_path);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().text, *c.error);
        }
        EXPECT_EQ(QDir(images()).entryList(QDir::Files), QStringList{});
    }
}

// Width 0 is refused by the encoder with a non-empty message, and the refusal leaves neither a
// file, hidden or not, nor a record.
TEST_F(MonitorTest, EncoderRefusalLeavesNoFileAndNoRecord) {
    ASSERT_TRUE(ensure_images_dir(*app).ok());
    messages();
    const Result<SavedImage> result = save_clipboard_image(*app, reshaped(kSquare, 0, 4), clock);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().text.isEmpty());
    EXPECT_EQ(QDir(images()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    EXPECT_EQ(messages(), std::vector<std::string>{});
}

// ---------------------------------------------------------------- decoding clipboard PNG data

QByteArray chunk(const char* type, const QByteArray& data) {
    // Builds a chunk by hand: big-endian length, type, data, then the CRC-32 of type and data as
    // the PNG format requires, so a file can claim anything in its header.
    QByteArray out;
    const auto length = static_cast<std::uint32_t>(data.size());
    out.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    QByteArray body = QByteArray(type, 4) + data;
    out += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.constData()), body.size());
    out.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    return out;
}

// The saved file decodes back to the same size and bytes. Empty data, a GIF header, half a file
// and an IHDR claiming 100000x100000 pixels with no image data are each refused with a message.
TEST_F(MonitorTest, DecodingRoundTripsAndRefusesBadData) {
    const ClipboardImage image = make_image(4, 3, 9);
    const auto saved = save_clipboard_image(*app, image, clock);
    ASSERT_TRUE(saved.ok());
    QFile file(saved.value().file_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();

    const Result<ClipboardImage> decoded = decode_png(png);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().width, 4u);
    EXPECT_EQ(decoded.value().height, 3u);
    EXPECT_EQ(decoded.value().rgba, image.rgba);

    // A few bytes claiming 100000 x 100000 pixels.
    QByteArray ihdr;
    for (std::uint32_t v : {100000u, 100000u})
        ihdr.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    ihdr.append("\x08\x06\0\0\0", 5);
    const QByteArray bomb = QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", {});

    const std::vector<std::pair<const char*, QByteArray>> bad = {
        {"empty", QByteArray()},
        {"not a PNG", QByteArray("GIF89a........")},
        {"truncated", png.left(png.size() / 2)},
        {"huge dimensions", bomb},
    };
    for (const auto& [what, bytes] : bad) {
        const Result<ClipboardImage> r = decode_png(bytes);
        EXPECT_FALSE(r.ok()) << what;
        if (!r.ok()) {
            EXPECT_FALSE(r.error().text.isEmpty()) << what;
        }
    }
}

// A PNG as other programs write them: any depth and colour type, with or
// without a gamma chunk.
QByteArray png_file(int depth, int colour_type, std::uint32_t width, std::uint32_t height, const QByteArray& samples,
                    std::optional<double> gamma = std::nullopt) {
    QByteArray out;
    // Writes through libpng into a QByteArray with a custom write function; no flush function is
    // given.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<QByteArray*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (gamma) png_set_gAMA(png, info, *gamma);
    png_write_info(png, info);
    // The stride is samples.size()/height, so samples must hold whole rows of equal length.
    const qsizetype stride = samples.size() / height;
    for (std::uint32_t y = 0; y < height; ++y) {
        png_write_row(png, reinterpret_cast<png_const_bytep>(samples.constData() + stride * y));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

// The decoder keeps the file's own values: 16-bit samples keep their high byte (0x80,0x12 gives
// 128), grey is copied into R, G and B, a missing alpha becomes 255, a gamma of 1.0 is not
// applied, and 2-bit grey 0,1,2,3 is scaled by 85 to 0,85,170,255.
TEST(DecodePng, KeepsTheFilesOwnValuesWithoutColourConversion) {
    struct Case {
        const char* what;
        QByteArray png;
        QByteArray rgba;
    };
    const std::vector<Case> cases = {
        {"16-bit RGB without gAMA: the high bytes",
         png_file(16, PNG_COLOR_TYPE_RGB, 2, 1, bytes({0x80, 0x12, 0x40, 0xff, 0xc8, 0xab, 0, 0, 0xff, 0xff, 1, 0})),
         bytes({128, 64, 200, 255, 0, 255, 1, 255})},
        {"16-bit RGBA", png_file(16, PNG_COLOR_TYPE_RGB_ALPHA, 1, 1, bytes({0x80, 0, 0x40, 0, 0xc8, 0, 0x7f, 0xff})),
         bytes({128, 64, 200, 127})},
        {"16-bit grey with alpha", png_file(16, PNG_COLOR_TYPE_GRAY_ALPHA, 1, 1, bytes({0x33, 0x44, 0x90, 0x01})),
         bytes({0x33, 0x33, 0x33, 0x90})},
        {"8-bit RGB with a gamma of 1.0: no conversion",
         png_file(8, PNG_COLOR_TYPE_RGB, 1, 1, bytes({128, 64, 200}), 1.0), bytes({128, 64, 200, 255})},
        {"2-bit grey", png_file(2, PNG_COLOR_TYPE_GRAY, 4, 1, bytes({0b00011011})),
         bytes({0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<ClipboardImage> decoded = decode_png(c.png);
        ASSERT_TRUE(decoded.ok()) << decoded.error().text.toStdString();
        EXPECT_EQ(decoded.value().rgba.toHex().toStdString(), c.rgba.toHex().toStdString());
    }
}

TEST_F(MonitorTest, FailedWritesLeaveNoFileAndTheMonitorGoesOn) {
    // Writes beyond 4 KiB fail as on a full disk.
    ASSERT_TRUE(ensure_images_dir(*app).ok());
    messages();
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // With the file size limit at 4 KiB and SIGXFSZ ignored, a write past the limit fails with
    // EFBIG instead of ending the process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    auto clip = std::make_shared<FakeClipboard>();
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    // 200x200 pixels of noise is 160000 bytes, which compresses far beyond 4 KiB, so the write
    // must hit the limit.
    ClipboardImage noise = make_image(200, 200, 5);
    std::uint32_t seed = 1;
    for (char& byte : noise.rgba) byte = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
    clip->set({{}, noise});
    run_monitor_cycle(state);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(events(), std::vector<std::string>{});
    // EFBIG is not a failure that passes, so the image is not queued: there is no "waits to be
    // saved" record, unlike the ENOSPC cases below.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"image changed: 160000 bytes", "保存图片失败: File too large (os error 27)"}));
    EXPECT_EQ(QDir(images()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    // The failure does not stop the monitor: a small image copied next is saved and announced.
    clip->set({{}, kSquare});
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{"image:2x2"});
}

// A disk that fills and frees: while full, every image write fails with
// ENOSPC before it reaches the images folder.
class Disk {
public:
    // Replaces the state's image store with one that fails with ENOSPC while full and otherwise
    // stores the image. The flag is captured by shared_ptr, so fill() and empty() reach the stored
    // function, and the flag lives on as long as that function does.
    explicit Disk(MonitorState& state) {
        state.store_image = [full = full_](const App& app, const EncodedImage& image) -> Result<SavedImage> {
            if (*full) return os_failure(ENOSPC);
            return store_clipboard_image(app, image);
        };
    }
    void fill() { *full_ = true; }
    void empty() { *full_ = false; }

private:
    std::shared_ptr<bool> full_ = std::make_shared<bool>(false);
};

// Only failures that can go away are waited out: a full disk or quota, running out of descriptors,
// and EIO. A file in the folder's place, a missing right, EFBIG and the encoder's own refusals are
// not.
TEST(ImageSaveFailures, OnlyThoseThatPassAreWaitedOut) {
    const struct {
        const char* what;
        Error error;
        bool passes;
    } cases[] = {
        {"a full disk", os_failure(ENOSPC), true},
        {"a full quota", os_failure(EDQUOT), true},
        {"no descriptor left in the program", os_failure(EMFILE), true},
        {"no descriptor left in the system", os_failure(ENFILE), true},
        {"an I/O error", os_failure(EIO), true},
        {"a file where the folder belongs", os_failure(ENOTDIR), false},
        {"no right to write", os_failure(EACCES), false},
        {"a file over the size limit", os_failure(EFBIG), false},
        {"the encoder's own refusal", fail("Invalid image width in IHDR"), false},
        {"a buffer too short", fail("无法创建图像缓冲区"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(save_failure_passes(c.error), c.passes);
    }
    EXPECT_EQ(os_failure(ENOSPC).text, "No space left on device (os error 28)");
}

TEST_F(MonitorTest, ImagesThatCannotBeSavedYetWaitAndAreAnnouncedInOrderOnceTheyCanBe) {
    ASSERT_TRUE(ensure_images_dir(*app).ok());
    messages();
    auto clip = std::make_shared<FakeClipboard>();
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    // The expected byte counts are the size of the encoded scanlines, so two waiting images report
    // twice that.
    const std::int64_t encoded = encode_clipboard_image(kSquare, clock).value().scanlines.size();
    const std::string one_waits = "the image waits to be saved: 1 waiting, " + std::to_string(encoded) + " bytes";
    const std::string two_wait = "the image waits to be saved: 2 waiting, " + std::to_string(2 * encoded) + " bytes";

    Disk disk(state);
    disk.fill();
    clip->set({{}, kSquare});
    run_monitor_cycle(state);
    EXPECT_EQ(messages(), (std::vector<std::string>{"image changed: 16 bytes",
                                                    "保存图片失败: No space left on device (os error 28)", one_waits}));
    // A text copied meanwhile is announced as ever; a different image waits behind the first.
    clock.now += kMonitorPauseMs;
    clip->set({QString("beside"), kOther});
    run_monitor_cycle(state);
    EXPECT_EQ(events(), std::vector<std::string>{"text:beside"});
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"text changed: 6 characters", "image changed: 16 bytes", two_wait}));
    // The same image staying on the clipboard is not taken again; retries before they are due do nothing.
    for (int i = 0; i < 3; ++i) {
        // 100 ms is below the first retry delay, so these cycles neither retry nor take the
        // unchanged image again.
        clock.now += 100;
        clip->set({QString("beside"), kOther});
        run_monitor_cycle(state);
    }
    EXPECT_EQ(messages(), std::vector<std::string>{});
    EXPECT_EQ(QDir(images()).entryList(QDir::Files | QDir::Hidden), QStringList{});

    disk.empty();
    clock.now += kImageRetryLongestMs;
    // Local time moves an hour before the save succeeds, yet both paths carry the old time: each
    // name was fixed when its image was copied.
    clock.local = clock.local.addSecs(3600);
    // No owner change here; the cycle saves because the retry is due, not because of a new read.
    clip->set({QString("beside"), kOther}, 0);
    run_monitor_cycle(state);
    // Both files, in the order copied, each with the name made when it was copied.
    const auto sent = app->take_broadcasts();
    ASSERT_EQ(sent.size(), 2u);
    const std::pair<QString, const ClipboardImage*> expected[] = {{"first", &kSquare}, {"second", &kOther}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].first.toStdString());
        const QString path = sent[i].payload.toObject().value("file_path").toString();
        const auto decoded = decode_file(path);
        ASSERT_TRUE(decoded.has_value()) << path.toStdString();
        EXPECT_EQ(decoded->rgba, expected[i].second->rgba);
        EXPECT_TRUE(path.contains("/20240305070809-")) << path.toStdString();
    }
    EXPECT_EQ(messages(), (std::vector<std::string>{"图片已保存: 2x2 像素", "图片已保存到: <file>",
                                                    "图片已保存: 2x2 像素", "图片已保存到: <file>"}));
    // Once both are saved the queue is empty and its byte count is back to 0.
    EXPECT_TRUE(state.waiting.images.empty());
    EXPECT_EQ(state.waiting.bytes, 0);
}

// Retry delays start at 200 ms and double up to 5000 ms: 200, 400, 800, 1600, 3200, then 5000 and
// 5000. A new image copied 10 ms later tries at once and takes the waiting one with it, so both
// are announced.
TEST_F(MonitorTest, RetriesOfWaitingImagesBackOffAndANewImageTriesAtOnce) {
    ASSERT_TRUE(ensure_images_dir(*app).ok());
    auto clip = std::make_shared<FakeClipboard>();
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    Disk disk(state);
    disk.fill();
    clip->set({{}, kSquare});
    run_monitor_cycle(state);
    // 200 ms, then doubling up to 5 s.
    for (std::int64_t delay : {200, 400, 800, 1600, 3200, 5000, 5000}) {
        SCOPED_TRACE(delay);
        EXPECT_EQ(state.waiting.next_try_ms - clock.now, delay);
        // Jumping exactly to next_try_ms makes each retry due; it fails again on the full disk and
        // schedules the next delay.
        clock.now = state.waiting.next_try_ms;
        save_waiting_images(state);
    }
    messages();
    disk.empty();
    // Copied well before the next try: the new image brings it forward.
    clip->set({{}, kOther});
    clock.now += 10;
    run_monitor_cycle(state);
    EXPECT_EQ(events(), (std::vector<std::string>{"image:2x2", "image:2x2"}));
}

TEST_F(MonitorTest, WaitingImagesAreBoundedAndWhatIsLeftAtTheEndIsCounted) {
    ASSERT_TRUE(ensure_images_dir(*app).ok());
    messages();
    auto clip = std::make_shared<FakeClipboard>();
    MonitorState state = read_starting_point(*app, std::make_unique<FakeReader>(clip), clock);
    const std::int64_t encoded = encode_clipboard_image(kSquare, clock).value().scanlines.size();
    // The limit equals one encoded image, so the second image finds no room and is lost with a
    // warning; the third is lost without a second warning.
    state.max_waiting_image_bytes = encoded;  // room for one
    const ClipboardImage third = make_image(2, 2, 3);

    Disk disk(state);
    disk.fill();
    for (const ClipboardImage* image : {&kSquare, &kOther, &third}) {
        clip->set({{}, *image});
        run_monitor_cycle(state);
    }
    // A limit far below 1 MiB shows as 0 MiB in the warning.
    const std::string lost = "WARN a copied image of " + std::to_string(encoded) + " bytes is lost: 1 images of " +
                             std::to_string(encoded) +
                             " bytes already wait to be saved, and at most 0 MiB of images wait";
    // Told once while no room comes back.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "image changed: 16 bytes", "保存图片失败: No space left on device (os error 28)",
                              "the image waits to be saved: 1 waiting, " + std::to_string(encoded) + " bytes",
                              "image changed: 16 bytes", lost, "image changed: 16 bytes"}));

    // The end: one more try, and what still fails is counted.
    give_up_waiting_images(state);
    disk.empty();
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(messages(), std::vector<std::string>{"ERROR 1 copied images (" + std::to_string(encoded) +
                                                   " bytes) could not be saved before the end and are lost: No space "
                                                   "left on device (os error 28)"});
    EXPECT_TRUE(state.waiting.images.empty());

    // Ending once the save goes through saves and announces what waited.
    disk.fill();
    clip->set({{}, kSquare});
    run_monitor_cycle(state);
    disk.empty();
    messages();
    // This time the disk is free at the final try, so the waiting image is saved and announced.
    give_up_waiting_images(state);
    EXPECT_EQ(events(), std::vector<std::string>{"image:2x2"});
}

}  // namespace
}  // namespace qm
