// Runs against a real X server: needs DISPLAY and xclip, skips otherwise.
#include "platform/x11/clipboard_reader_x11.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <zlib.h>
#include <QBuffer>
#include <QImage>

#include "monitor/clipboard_image.h"
#include "monitor/clipboard_monitor.h"
#include "tests/platform/x11/test_clipboard_owner.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace qm {
namespace {

using namespace std::chrono_literals;

// Polls done every 20 ms until it holds or the limit passes. It then asks once more, so a
// condition that turns true right at the deadline still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// xclip serving one file on the clipboard until it is stopped.
class Xclip {
public:
    // `after`: seconds before xclip takes the clipboard.
    explicit Xclip(const QString& file, const QString& type = QString(), const QString& after = QString()) {
        // -quiet keeps xclip in the foreground, serving the clipboard until this object kills it.
        QStringList args{"-quiet", "-selection", "clipboard"};
        if (!type.isEmpty()) args << "-t" << type;
        args << "-i" << file;
        if (after.isEmpty()) {
            process_.start("xclip", args);
        } else {
            // The shell sleeps, then exec replaces it with xclip ("$@" holds the arguments after
            // $0). The process that is later killed is therefore xclip itself, not a shell that
            // would leave xclip running.
            process_.start("sh", QStringList{"-c", "sleep " + after + "; exec xclip \"$@\"", "sh"} + args);
        }
        // This waits only for the start, not for xclip to own the clipboard; the tests poll the
        // reader for that.
        process_.waitForStarted();
    }
    ~Xclip() {
        // Killing xclip ends its ownership; waitForFinished reaps it before the next case starts
        // another owner.
        process_.kill();
        process_.waitForFinished();
    }

private:
    QProcess process_;
};

// Deterministic noise: a linear congruential sequence seeded with 12345 fills every byte from the
// top byte of its state, so equal sizes give byte-equal images, which the "the same again" case
// depends on.
ClipboardImage noise_image(std::uint32_t width, std::uint32_t height) {
    ClipboardImage image;
    image.width = width;
    image.height = height;
    // The qsizetype factor makes the product 64-bit; 1500x1000 pixels is 6,000,000 bytes.
    image.rgba.resize(qsizetype{4} * width * height);
    std::uint32_t x = 12345;
    for (char& byte : image.rgba) {
        x = x * 1103515245 + 12345;
        byte = static_cast<char>(x >> 24);
    }
    return image;
}

class X11ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body as well.
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "no X server (DISPLAY is not set)";
        if (QStandardPaths::findExecutable("xclip").isEmpty()) GTEST_SKIP() << "xclip is not installed";
        ASSERT_TRUE(temp.isValid());
    }

    // Returns the path. The QFile closes and flushes when it goes out of scope, before the caller
    // hands the path to xclip.
    QString write_file(const QString& name, const QByteArray& bytes) {
        QFile file(temp.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }

    QTemporaryDir temp;
};

TEST_F(X11ReaderTest, ReadsTextAsUtf8IncludingLargeTransfers) {
    X11ClipboardReader reader;
    ASSERT_TRUE(reader.connected());
    QString large;
    // About three million characters, enough that the owner must send them in pieces.
    for (int i = 0; large.size() < 3'000'000; ++i) large += QString::fromUtf8("line %1 密码 ✓\n").arg(i);

    const std::vector<std::pair<const char*, QString>> cases = {
        {"short", QString::fromUtf8("Grüße, 密码 ✓")},
        {"blanks and line ends kept", QString("  two\r\nlines \n")},
        {"several megabytes (INCR)", large},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        // Each case makes a new owner; the previous one was killed at the end of the last
        // iteration.
        Xclip owner(write_file("text", text.toUtf8()));
        QString seen;
        // The reader may still see the previous owner or none at all, so it is polled until the
        // text matches exactly. The failure message shows the first 80 characters of the last
        // read.
        EXPECT_TRUE(wait_until([&] {
            auto r = reader.read_text();
            seen = r.ok() ? r.value() : QString();
            return seen == text;
        })) << seen.left(80).toStdString();
        EXPECT_FALSE(reader.read_image().ok());  // no image offered
    }
}

TEST_F(X11ReaderTest, ReadsPngImagesAsStraightRgba) {
    X11ClipboardReader reader;
    ClipboardImage translucent = noise_image(7, 5);
    translucent.rgba[3] = 0;  // fully transparent pixel with colour: must not be premultiplied away
    // Alpha 1 on the second pixel: premultiplying would crush its colour, so only a straight RGBA
    // round trip keeps these bytes.
    translucent.rgba[7] = char(1);

    // Differs from the one before only at its end: its data leaves the cached
    // data after several chunks of the transfer.
    ClipboardImage tail_changed = noise_image(1500, 1000);
    // XOR 0x40 on byte size-5, the alpha byte of the next-to-last pixel, so the change lies only
    // in the final bytes.
    tail_changed.rgba[tail_changed.rgba.size() - 5] = char(tail_changed.rgba[tail_changed.rgba.size() - 5] ^ 0x40);

    const std::vector<std::pair<const char*, ClipboardImage>> cases = {
        {"small, translucent", translucent},
        {"large (INCR)", noise_image(1500, 1000)},
        {"the same again", noise_image(1500, 1000)},
        {"the same but for its last row", tail_changed},
    };
    for (const auto& [what, image] : cases) {
        SCOPED_TRACE(what);
        // The case name gives each PNG its own file.
        const QString path = temp.filePath(QString("%1.png").arg(what));
        ASSERT_TRUE(write_png_file(path, image.rgba, image.width, image.height).ok());
        Xclip owner(path, "image/png");
        ClipboardImage seen;
        // seen keeps the last successful read, so width and height are still checked after a
        // timeout.
        EXPECT_TRUE(wait_until([&] {
            auto r = reader.read_image();
            if (r.ok()) seen = r.value();
            return r.ok() && seen.rgba == image.rgba;
        }));
        EXPECT_EQ(seen.width, image.width);
        EXPECT_EQ(seen.height, image.height);
        EXPECT_FALSE(reader.read_text().ok());  // xclip offers only image/png
    }
}

TEST_F(X11ReaderTest, ChangeCountAdvancesWithEachNewOwnerOnly) {
    X11ClipboardReader reader;
    // The count is empty when XFixes is unavailable, and the rest of the test depends on it.
    const auto before = reader.change_count();
    ASSERT_TRUE(before.has_value()) << "XFixes is missing";

    std::optional<std::uint64_t> owned;
    {
        Xclip owner(write_file("a", "first"));
        // The count moves once xclip owns the clipboard; the text may need further polls before it
        // can be read.
        EXPECT_TRUE(wait_until([&] { return reader.change_count() != before; }));
        ASSERT_TRUE(wait_until([&] { return reader.read_text().ok(); }));
        // Recorded after a successful read, as the value that later reads of this same owner must
        // leave unchanged.
        owned = reader.change_count();
        (void)reader.read_text();
        (void)reader.read_image();
        // Gives any event caused by the reads time to arrive before the count is checked again.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(reader.change_count(), owned);  // reading is not a change
    }
    // The owner went away: the clipboard is empty, nothing to read, so no
    // change; but the reader no longer vouches for the owner.
    EXPECT_TRUE(wait_until([&] { return !reader.owner_unchanged(); }));
    EXPECT_EQ(reader.change_count(), owned);
    EXPECT_FALSE(reader.read_text().ok());
}

TEST_F(X11ReaderTest, WaitForChangeWakesOnANewOwnerAndOnInterrupt) {
    X11ClipboardReader reader;
    // The count before any owner is started, to compare with after each wait.
    const auto before = reader.change_count();
    ASSERT_TRUE(reader.wait_for_change(50ms));  // nothing happens: back after the timeout
    EXPECT_EQ(reader.change_count(), before);

    // xclip takes the clipboard 0.2 s after starting, so the wait below begins before the change.
    Xclip owner(write_file("w", "woken"), QString(), "0.2");
    const auto started = std::chrono::steady_clock::now();
    // This loops because a wait can return without the count having moved; the 60 s guard bounds
    // the loop.
    while (reader.change_count() == before && std::chrono::steady_clock::now() - started < 60s) {
        ASSERT_TRUE(reader.wait_for_change(60s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // woken by the owner, not the timeout
    EXPECT_TRUE(wait_until([&] { return reader.read_text().ok() && reader.read_text().value() == "woken"; }));

    // Another thread interrupts after 100 ms, while this thread is blocked in wait_for_change with
    // a 60 s timeout.
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        reader.interrupt();
    });
    const auto waiting = std::chrono::steady_clock::now();
    reader.wait_for_change(60s);
    EXPECT_LT(std::chrono::steady_clock::now() - waiting, 30s);
    stopper.join();
}

using testing::TestClipboardOwner;
using Options = TestClipboardOwner::Options;

QByteArray utf8(const char* text) { return QByteArray(text); }

// Wall time of f on the steady clock, truncated to whole milliseconds.
template <class F>
std::chrono::milliseconds timed(F&& f) {
    const auto started = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

TEST_F(X11ReaderTest, SlowOwnerIsGivenSecondsAndASilentOneIsGivenUpOnceLogged) {
    {
        // Answers each request after 1.5 s: the text arrives.
        TestClipboardOwner slow(Options{.targets = {{"UTF8_STRING", utf8("slowly rendered")}}, .answer_delay = 1500ms});
        ASSERT_TRUE(slow.ok());
        // A reader with default timeouts: a 1.5 s answer fits within them, since the read must
        // succeed.
        X11ClipboardReader reader;
        const Result<QString> text = reader.read_text();
        ASSERT_TRUE(text.ok()) << text.error().text.toStdString();
        EXPECT_EQ(text.value(), "slowly rendered");
        // A slow owner that answers leaves no notice.
        EXPECT_EQ(reader.take_notices(), std::vector<QString>{});
    }

    // silent: the owner never answers any request.
    TestClipboardOwner silent(Options{.targets = {{"UTF8_STRING", utf8("never sent")}}, .silent = true});
    // The positional form sets answer_ms to 300 and transfer_ms to 1000, in the order the
    // designated form further down spells out.
    X11ClipboardReader reader(nullptr, X11ReaderTimeouts{300, 1000});
    const auto before = reader.change_count();
    const auto first = timed([&] {
        const Result<QString> text = reader.read_text();
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().text, "the clipboard owner did not answer within 300 ms");
    });
    EXPECT_GE(first, 300ms);
    // The notice names the request that went unanswered, here TARGETS, the first one a read sends.
    EXPECT_EQ(reader.take_notices(),
              std::vector<QString>{"clipboard transfer abandoned: the clipboard owner did not answer within 300 ms "
                                   "(TARGETS)"});
    // The same owner is not waited for again, nor logged again, nor counted
    // as a change that would make every cycle read.
    const int asked = silent.requests();
    // Both reads are refused well under the 300 ms timeout, and the owner's request count shows
    // that nothing was sent to it.
    const auto again = timed([&] {
        EXPECT_FALSE(reader.read_text().ok());
        EXPECT_FALSE(reader.read_image().ok());
    });
    EXPECT_LT(again, 250ms);
    EXPECT_EQ(silent.requests(), asked);
    EXPECT_EQ(reader.take_notices(), std::vector<QString>{});
    EXPECT_EQ(reader.change_count(), before);

    // The next owner is read at once.
    TestClipboardOwner next(Options{.targets = {{"UTF8_STRING", utf8("next")}}});
    // A new owner clears the give-up, so its text is read as soon as it holds the clipboard.
    EXPECT_TRUE(wait_until([&] { return reader.read_text().ok() && reader.read_text().value() == "next"; }));

    // An interrupt ends a read at once, whatever the timeouts.
    TestClipboardOwner mute(Options{.targets = {{"UTF8_STRING", utf8("x")}}, .silent = true});
    // Sixty-second timeouts, so only the interrupt can end this read within the test.
    X11ClipboardReader patient(nullptr, X11ReaderTimeouts{60'000, 60'000});
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        patient.interrupt();
    });
    // The read blocks on the silent owner mute until the stopper thread interrupts it after 100
    // ms.
    EXPECT_EQ(patient.read_image().error().text, "the read was interrupted");
    stopper.join();
}

// An owner busy once (its first answer comes after the reader gave up, every
// later one at once) is asked again after a pause and read; while it stays
// silent the pauses grow, and no read waits for it in between.
TEST_F(X11ReaderTest, AnOwnerThatStoppedAnsweringIsAskedAgainAfterAPause) {
    struct Case {
        const char* name;
        std::chrono::milliseconds first_answer;
        bool answers_later;  // false: it never answers
    };
    const Case cases[] = {
        {"busy for its first request", 700ms, true},
        {"dead", 0ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 700 ms first answer outlasts answer_ms 200, so the first read gives up before it
        // arrives. In the dead case, silent means there is never an answer.
        TestClipboardOwner owner(Options{.targets = {{"UTF8_STRING", utf8("answered at last")}},
                                         .silent = !c.answers_later,
                                         .first_answer_delay = c.first_answer});
        ASSERT_TRUE(owner.ok());
        // retry_ms 300 is the first pause before an owner that went silent is asked again.
        X11ClipboardReader reader(nullptr, X11ReaderTimeouts{.answer_ms = 200, .transfer_ms = 1000, .retry_ms = 300});
        const auto before = reader.change_count();
        EXPECT_EQ(reader.read_text().error().text, "the clipboard owner did not answer within 200 ms");
        EXPECT_FALSE(reader.owner_unchanged());  // the last read saw nothing of it
        // A give-up is not counted as a change.
        EXPECT_EQ(reader.change_count(), before);

        // Within the pause: refused without asking.
        const int asked = owner.requests();
        EXPECT_FALSE(reader.read_text().ok());
        EXPECT_EQ(owner.requests(), asked);

        // 350 ms outlasts the 300 ms pause, so this read asks the owner again.
        std::this_thread::sleep_for(350ms);
        const Result<QString> again = reader.read_text();
        EXPECT_GT(owner.requests(), asked);
        if (c.answers_later) {
            ASSERT_TRUE(again.ok()) << again.error().text.toStdString();
            EXPECT_EQ(again.value(), "answered at last");
            // The answer ends the pauses, and the reader vouches for this owner again.
            EXPECT_TRUE(reader.owner_unchanged());
            EXPECT_EQ(reader.read_text().value(), "answered at last");  // no pause any more
        } else {
            EXPECT_FALSE(again.ok());
            // The second silence doubles the pause: 350 ms later it is still on.
            // The owner counts a request when its own loop gets to it, so the
            // count is taken once that wait is over, not while a busy machine
            // may still be delivering the last request.
            std::this_thread::sleep_for(350ms);
            const int asked_twice = owner.requests();
            EXPECT_FALSE(reader.read_text().ok());
            EXPECT_EQ(owner.requests(), asked_twice);
        }
        // Logged once for the owner, however often it was asked.
        EXPECT_EQ(reader.take_notices(),
                  std::vector<QString>{"clipboard transfer abandoned: the clipboard owner did not answer within "
                                       "200 ms (TARGETS)"});
    }
}

TEST_F(X11ReaderTest, AWaitForASlowOwnerEndsWhenAnotherProgramTakesTheClipboard) {
    TestClipboardOwner slow(Options{.targets = {{"UTF8_STRING", utf8("old")}}, .silent = true});
    // answer_ms is 20 s, yet the read must end as soon as another owner takes over, well under the
    // 10 s bound below.
    X11ClipboardReader reader(nullptr, X11ReaderTimeouts{20'000, 60'000});
    // The false argument leaves the clipboard to the slow owner; take() on the copier thread takes
    // it 300 ms into the read.
    TestClipboardOwner next(Options{.targets = {{"UTF8_STRING", utf8("new")}}}, false);
    std::thread copier([&] {
        std::this_thread::sleep_for(300ms);
        next.take();
    });
    const auto waited = timed([&] { EXPECT_FALSE(reader.read_text().ok()); });
    copier.join();
    EXPECT_LT(waited, 10s);
    // The notice gives the takeover, not a timeout, as the reason.
    EXPECT_EQ(reader.take_notices(),
              std::vector<QString>{"clipboard transfer abandoned: another program took the clipboard (TARGETS)"});
    // The next read gets the new owner's text without any polling.
    EXPECT_EQ(reader.read_text().value(), "new");
}

// A text of 1,000,025 characters in several scripts.
QString long_text() {
    QString text;
    const QString words = QString::fromUtf8("lorem ipsum 密码 ✓ dolor \xF0\x9F\x94\x91 sit amet ");
    while (text.size() < 1'000'000) text += words;
    text.truncate(1'000'000);
    // Truncating at a fixed count can split the surrogate pair of the four-byte character.
    // Dropping a lone high half keeps the text valid, and the dots then pad it to exactly
    // 1,000,025.
    if (text.back().isHighSurrogate()) text.chop(1);
    while (text.size() < 1'000'025) text += QLatin1Char('.');
    return text;
}

TEST_F(X11ReaderTest, IncrementalTransfersAreWholeOrNothing) {
    const QString text = long_text();
    // One reader serves both blocks, so the second block also shows that a finished slow transfer
    // leaves it ready for the next owner.
    X11ClipboardReader reader(nullptr, X11ReaderTimeouts{400, 60'000});
    {
        SCOPED_TRACE("slowly, in small pieces");
        TestClipboardOwner owner(
            Options{.targets = {{"UTF8_STRING", text.toUtf8()}}, .piece = 4096, .piece_delay = 1ms});
        const Result<QString> read = reader.read_text();
        ASSERT_TRUE(read.ok()) << read.error().text.toStdString();
        EXPECT_EQ(read.value().size(), text.size());
        // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing a million
        // characters.
        EXPECT_TRUE(read.value() == text);
    }
    {
        SCOPED_TRACE("cut short, then another copy while the first owner sends on");
        TestClipboardOwner first(
            Options{.targets = {{"UTF8_STRING", text.toUtf8()}}, .piece = 262'140, .stall_after = 2});
        const Result<QString> cut = reader.read_text();
        ASSERT_FALSE(cut.ok());
        EXPECT_EQ(cut.error().text, "the clipboard owner stopped sending after 524280 bytes");
        EXPECT_EQ(reader.take_notices(),
                  std::vector<QString>{"clipboard transfer abandoned: the clipboard owner stopped sending after "
                                       "524280 bytes (UTF8_STRING)"});

        // The second owner's answer and the first owner's late piece arrive
        // together: only the answer counts.
        TestClipboardOwner second(Options{.targets = {{"UTF8_STRING", utf8("second copy")}},
                                          .before_answer =
                                              [&](const std::string& target) {
                                                  // Runs just before second answers UTF8_STRING.
                                                  // Resuming first at that point makes its late piece
                                                  // and second's answer reach the reader together.
                                                  if (target == "UTF8_STRING") first.resume();
                                              }},
                                  false);
        second.take();
        QString seen;
        EXPECT_TRUE(wait_until([&] {
            const Result<QString> r = reader.read_text();
            seen = r.ok() ? r.value() : QString();
            return r.ok();
        }));
        // left(40) keeps the message short if the late piece was joined to the answer; the size
        // check demands exactly the 11 characters of "second copy".
        EXPECT_EQ(seen.left(40), "second copy");
        EXPECT_EQ(seen.size(), 11);
    }
}

TEST_F(X11ReaderTest, StartingPointIgnoresAReadThatMetALaterCopy) {
    // The owner at start answers TARGETS only once another program has taken
    // the clipboard: the text read then goes to the new owner.
    TestClipboardOwner later(Options{.targets = {{"UTF8_STRING", utf8("copied while starting")}}}, false);
    // before holds the clipboard from construction; its hook makes later take over while the
    // starting read waits on TARGETS.
    TestClipboardOwner before(
        Options{.targets = {{"UTF8_STRING", utf8("there before")}}, .before_answer = [&](const std::string& target) {
                    if (target == "TARGETS") later.take();
                }});
    // The starting read runs once, here, against the owner before.
    StartingPoint start = take_starting_point(std::make_unique<X11ClipboardReader>(), Clock::system());
    // The abandoned read records no text, so the new owner's text is not taken as already seen.
    EXPECT_EQ(start.state.last_text, "");
    EXPECT_EQ(start.records,
              std::vector<QString>{"clipboard transfer abandoned: another program took the clipboard (TARGETS)"});
    // The first cycle reads in full.
    EXPECT_NE(start.state.reader->change_count(), start.state.read_at_change);
    EXPECT_EQ(start.state.reader->read_text().value(), "copied while starting");
}

TEST_F(X11ReaderTest, OwnerUnchangedVouchesForTheLastReadOwnerOnly) {
    X11ClipboardReader reader;
    TestClipboardOwner first(Options{.targets = {{"UTF8_STRING", utf8("one")}}});
    EXPECT_FALSE(reader.owner_unchanged());  // nothing read yet
    ASSERT_TRUE(wait_until([&] { return reader.read_text().ok(); }));
    EXPECT_TRUE(reader.owner_unchanged());
    // A new owner ends the vouching without any read.
    TestClipboardOwner second(Options{.targets = {{"UTF8_STRING", utf8("two")}}});
    EXPECT_FALSE(reader.owner_unchanged());
    EXPECT_EQ(reader.read_text().value(), "two");
    EXPECT_TRUE(reader.owner_unchanged());
}

// Whether the clipboard has an owner is known from the last owner query and
// from XFixes after it, with no read in between.
TEST_F(X11ReaderTest, KnownEmptyFollowsTheOwnerWithoutReads) {
    X11ClipboardReader reader;
    {
        TestClipboardOwner owner(Options{.targets = {{"UTF8_STRING", utf8("held")}}});
        ASSERT_TRUE(wait_until([&] { return reader.read_text().ok(); }));
        EXPECT_FALSE(reader.known_empty());
    }
    EXPECT_TRUE(wait_until([&] { return reader.known_empty(); }));  // its client went away

    X11ClipboardReader fresh;
    EXPECT_FALSE(fresh.known_empty());  // nothing heard of the owner yet
    EXPECT_FALSE(fresh.read_text().ok());
    // A read that finds no owner lets the fresh reader tell that the clipboard is empty.
    EXPECT_TRUE(fresh.known_empty());

    TestClipboardOwner next(Options{.targets = {{"UTF8_STRING", utf8("next")}}});
    // Both readers learn of the new owner without reading, through XFixes events.
    EXPECT_TRUE(wait_until([&] { return !reader.known_empty() && !fresh.known_empty(); }));
}

// Encodes into an in-memory buffer in the given format, as data for an owner's target.
QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

TEST_F(X11ReaderTest, ReadsOtherImageTypesAndPlainText) {
    QImage source(5, 3, QImage::Format_RGBA8888);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) source.setPixelColor(x, y, QColor(40 * x, 70 * y, 200, 255));
    }
    QImage flat(16, 16, QImage::Format_RGB32);
    flat.fill(QColor(200, 100, 50));
    X11ClipboardReader reader;
    {
        SCOPED_TRACE("image/bmp only");
        TestClipboardOwner owner(Options{.targets = {{"image/bmp", encoded(source, "BMP")}}});
        const Result<ClipboardImage> image = reader.read_image();
        ASSERT_TRUE(image.ok()) << image.error().text.toStdString();
        EXPECT_EQ(image.value().width, 5u);
        EXPECT_EQ(image.value().height, 3u);
        // RGBA8888 stores R, G, B, A bytes, the order rgba uses. A 5-pixel row is 20 bytes, a
        // multiple of 4, so there is no row padding and constBits compares byte for byte.
        EXPECT_EQ(image.value().rgba, QByteArray(reinterpret_cast<const char*>(source.constBits()), 5 * 3 * 4));
        EXPECT_FALSE(reader.read_text().ok());
    }
    {
        SCOPED_TRACE("image/jpeg after a type Qt does not read; PNG first when offered");
        TestClipboardOwner owner(
            Options{.targets = {{"image/x-unknown", utf8("??")}, {"image/jpeg", encoded(flat, "JPEG")}}});
        const Result<ClipboardImage> image = reader.read_image();
        ASSERT_TRUE(image.ok()) << image.error().text.toStdString();
        EXPECT_EQ(image.value().width, 16u);
        const auto* p = reinterpret_cast<const unsigned char*>(image.value().rgba.constData());
        // JPEG is lossy, so each channel is allowed within 4 of the flat colour.
        EXPECT_NEAR(p[0], 200, 4);
        EXPECT_NEAR(p[1], 100, 4);
        EXPECT_NEAR(p[2], 50, 4);
        EXPECT_EQ(p[3], 255);
    }
    {
        TestClipboardOwner owner(
            Options{.targets = {{"image/jpeg", encoded(flat, "JPEG")}, {"image/png", encoded(source, "PNG")}}});
        // Width 5 belongs to the PNG, which is chosen though the JPEG is listed first.
        EXPECT_EQ(reader.read_image().value().width, 5u);
    }
    {
        SCOPED_TRACE("text/plain only");
        TestClipboardOwner owner(Options{.targets = {{"text/plain", QString::fromUtf8("plain ✓").toUtf8()}}});
        EXPECT_EQ(reader.read_text().value(), QString::fromUtf8("plain ✓"));
    }
    {
        SCOPED_TRACE("UTF-8 before text/plain");
        // text/plain is listed first, yet the UTF8_STRING data is the text read.
        TestClipboardOwner owner(Options{.targets = {{"text/plain", utf8("plain")}, {"UTF8_STRING", utf8("utf-8")}}});
        EXPECT_EQ(reader.read_text().value(), "utf-8");
    }
}

// A PNG header that claims its size, without pixels.
QByteArray png_header_only(std::uint32_t width, std::uint32_t height) {
    QByteArray ihdr;
    for (std::uint32_t v : {width, height})
        ihdr.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    // PNG IHDR data: width and height big-endian, then bit depth 8, colour type 6 (RGBA), and zero
    // for compression, filter and interlace.
    ihdr.append("\x08\x06\0\0\0", 5);
    QByteArray chunk;
    // The length field, 13: the bytes of the IHDR data.
    chunk.append("\0\0\0\x0d", 4);
    const QByteArray body = QByteArray("IHDR") + ihdr;
    chunk += body;
    // The chunk CRC covers the type and the data, not the length.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.constData()), body.size());
    chunk.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    // The PNG signature, the IHDR chunk, then an empty IEND chunk with its CRC; there is no IDAT,
    // so the file holds no pixels.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk + QByteArray("\0\0\0\0IEND\xae\x42\x60\x82", 12);
}

TEST_F(X11ReaderTest, AnImageTooLargeIsSkippedWithItsReasonOnce) {
    // 17000 x 17000 x 4 bytes is 1,156,000,000, about 1102 MiB, above the 1024 MiB limit the
    // notice names.
    TestClipboardOwner owner(Options{.targets = {{"image/png", png_header_only(17000, 17000)}}});
    X11ClipboardReader reader;
    const Result<ClipboardImage> image = reader.read_image();
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(reader.take_notices(),
              std::vector<QString>{"image skipped: 17000x17000 pixels, more than 1024 MiB of pixels"});
    // The same image is refused again, with no second notice.
    EXPECT_FALSE(reader.read_image().ok());
    EXPECT_EQ(reader.take_notices(), std::vector<QString>{});
}

TEST(X11ReaderWithoutServer, ReadsFailWithoutCrashing) {
    // A display name that cannot be opened, so the reader starts unconnected.
    X11ClipboardReader reader(":not-a-display");
    EXPECT_FALSE(reader.connected());
    EXPECT_FALSE(reader.read_text().ok());
    EXPECT_FALSE(reader.read_image().ok());
    EXPECT_FALSE(reader.change_count().has_value());
    EXPECT_FALSE(reader.known_empty());  // it cannot tell
}

}  // namespace
}  // namespace qm
