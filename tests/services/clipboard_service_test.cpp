// With DISPLAY set the test runs on the X server (Xvfb is fine) and checks
// that other programs can paste what was written; otherwise offscreen.
#include "services/clipboard_service.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <QRandomGenerator>

#include "common/json_bytes.h"
#include "services/clipboard_write_order.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

using testing::call;
using testing::FakeApp;

bool on_x11() { return !qEnvironmentVariable("DISPLAY").isEmpty(); }

QByteArray png_of(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QImage sample_image() {
    QImage image(5, 3, QImage::Format_RGBA8888);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) image.setPixelColor(x, y, QColor(40 * x, 80 * y, 200, 255));
    return image;
}

// Noise does not compress: its PNG takes a while to decode.
QImage noise_image(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return image;
}

// Another program reading the clipboard, while our event loop keeps serving it.
QByteArray paste_elsewhere(const QStringList& xclip_args) {
    QProcess xclip;
    xclip.start("xclip", QStringList{"-o", "-selection", "clipboard"} + xclip_args);
    for (int i = 0; i < 500 && xclip.state() != QProcess::NotRunning; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        xclip.waitForFinished(10);
    }
    return xclip.readAllStandardOutput();
}

class ClipboardServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", on_x11() ? "xcb" : "offscreen");
        static int argc = 1;
        static char name[] = "clipboard_service_test";
        static char* argv[] = {name, nullptr};
        if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
    }
    void SetUp() override { ASSERT_TRUE(plugin_->setup(app_)); }
    void TearDown() override { plugin_->on_exit(app_); }
    Result<QJsonValue> run(const QString& command, const QJsonObject& args = {}) {
        return call(*plugin_, app_, command, args);
    }

    // Asks for a command without waiting for its answer, as a page does.
    std::shared_ptr<testing::Answer> send(const QString& command, const QJsonObject& args) {
        auto answer = std::make_shared<testing::Answer>();
        Invocation inv{command, args, Caller{"main", true}, answer->respond()};
        EXPECT_TRUE(plugin_->handle(app_, inv));
        return answer;
    }

    QTemporaryDir root_;
    FakeApp app_{root_.path()};
    std::unique_ptr<Plugin> plugin_ = clipboard_plugin();
};

TEST_F(ClipboardServiceTest, WriteTextReplacesTheClipboard) {
    const QString text = QString::fromUtf8("复制回去 ✓\nsecond line");
    ASSERT_TRUE(run("write_text", {{"text", text}}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    EXPECT_EQ(run("read_text").value(), QJsonValue(text));
    if (on_x11() && !QStandardPaths::findExecutable("xclip").isEmpty()) {
        EXPECT_EQ(QString::fromUtf8(paste_elsewhere({})), text) << "another program pastes it";
    }
}

TEST_F(ClipboardServiceTest, WriteImageTakesPngFileBytes) {
    const QImage image = sample_image();
    for (const QJsonValue& form : {bytes_to_json(png_of(image)), QJsonValue(QJsonArray())}) {
        if (form.isArray()) {  // the slow form: numbers 0 to 255
            QJsonArray numbers;
            for (char c : png_of(image)) numbers.append(static_cast<unsigned char>(c));
            ASSERT_TRUE(run("write_image", {{"image", numbers}}));
        } else {
            ASSERT_TRUE(run("write_image", {{"image", form}}));
        }
        EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888), image);
    }
    auto read = run("read_image");
    ASSERT_TRUE(read) << read.error().text.toStdString();
    const QJsonObject answer = read.value().toObject();
    EXPECT_EQ(answer.value("width").toInt(), 5);
    EXPECT_EQ(answer.value("height").toInt(), 3);
    const QByteArray rgba = bytes_from_json(answer.value("rgba")).value();
    ASSERT_EQ(rgba.size(), 5 * 3 * 4);
    EXPECT_EQ(static_cast<unsigned char>(rgba[4 * 4 + 0]), 160);  // red of pixel (4, 0)

    if (on_x11() && !QStandardPaths::findExecutable("xclip").isEmpty()) {
        const QImage pasted = QImage::fromData(paste_elsewhere({"-t", "image/png"}), "PNG");
        EXPECT_EQ(pasted.convertToFormat(QImage::Format_RGBA8888), image) << "another program pastes the image";
    }
}

TEST_F(ClipboardServiceTest, BadInputIsAClearErrorAndLeavesTheClipboardAlone) {
    ASSERT_TRUE(run("write_text", {{"text", "kept"}}));
    struct Case {
        const char* command;
        QJsonObject args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"write_image", {{"image", bytes_to_json("not an image at all")}}, "the image bytes could not be decoded"},
        {"write_image", {{"image", bytes_to_json(QByteArray())}}, "the image bytes could not be decoded"},
        {"write_image",
         {{"image", bytes_to_json(png_of(sample_image()).left(40))}},
         "the image bytes could not be decoded"},
        {"write_image", {{"image", "iVBORw0KGgo="}}, "invalid args `image` for command `write_image`: expected bytes"},
        {"write_image", {}, "invalid args `image` for command `write_image`: expected bytes"},
        {"write_text", {{"text", 5}}, "invalid args `text` for command `write_text`: expected a string"},
        {"write_html",
         {{"html", "<b>x</b>"}, {"altText", 1}},
         "invalid args `altText` for command `write_html`: expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = run(c.command, c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text.toStdString(), c.error);
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");

    ASSERT_TRUE(run("clear"));
    EXPECT_EQ(run("read_text").error().text, "the clipboard holds no text");
    EXPECT_EQ(run("read_image").error().text, "the clipboard holds no image");
}

// However long an image takes to decode, the clipboard ends with the write
// asked for last; the earlier one is answered as not written.
TEST_F(ClipboardServiceTest, TheLastWriteAskedForIsWhatTheClipboardEndsWith) {
    const QByteArray large = png_of(noise_image(1500, 1000));
    const QByteArray small = png_of(sample_image());
    const QString overtaken = ClipboardWriteOrder::overtaken_text();

    // A large image, then a text at once: the text stays.
    auto image = send("write_image", {{"image", bytes_to_json(large)}});
    auto text = send("write_text", {{"text", "asked last"}});
    EXPECT_TRUE(text->get());
    auto image_answer = image->get();
    ASSERT_FALSE(image_answer);
    EXPECT_EQ(image_answer.error().text, overtaken);
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "asked last");
    EXPECT_TRUE(QGuiApplication::clipboard()->image().isNull());

    // A large image, then a small one that decodes sooner: the small one stays.
    auto first = send("write_image", {{"image", bytes_to_json(large)}});
    auto second = send("write_image", {{"image", bytes_to_json(small)}});
    EXPECT_TRUE(second->get());
    EXPECT_EQ(first->get().error().text, overtaken);
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888), sample_image());

    // A later write that cannot be made leaves the earlier one to land.
    auto kept = send("write_image", {{"image", bytes_to_json(small)}});
    auto bad = send("write_image", {{"image", bytes_to_json("not an image")}});
    EXPECT_EQ(bad->get().error().text, "the image bytes could not be decoded");
    EXPECT_TRUE(kept->get());
    EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888), sample_image());
}

// A PNG put back is pasted as image/png byte for byte, without being encoded
// again; the other image formats still come from its pixels.
TEST_F(ClipboardServiceTest, PngBytesArePastedAsTheyCame) {
    if (!on_x11() || QStandardPaths::findExecutable("xclip").isEmpty()) GTEST_SKIP() << "needs an X server and xclip";
    const QImage image = noise_image(64, 48);
    // Written at another compression level than Qt's default: an image
    // encoded again would come out as other bytes.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(100);
    ASSERT_TRUE(writer.write(image));
    ASSERT_NE(png, png_of(image));
    ASSERT_TRUE(run("write_image", {{"image", bytes_to_json(png)}}));
    EXPECT_EQ(paste_elsewhere({"-t", "image/png"}), png);
    const QImage bmp = QImage::fromData(paste_elsewhere({"-t", "image/bmp"}), "BMP");
    EXPECT_EQ(bmp.convertToFormat(QImage::Format_RGB32), image) << "other formats are made from the pixels";
    EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32), image);
}

}  // namespace
}  // namespace qm
