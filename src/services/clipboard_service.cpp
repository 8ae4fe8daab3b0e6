/*
 * "clipboard-manager" reads and writes the clipboard through Qt, whose clipboard is touched only
 * on the GUI thread. Each write (text, HTML, image, clear) takes a ticket from a
 * ClipboardWriteOrder when it arrives, then gives the order, on the GUI thread, the step that puts
 * the data on the clipboard, or a failure. Reads run straight on the GUI thread and answer there.
 * Images are decoded on a thread pool of the plug-in, which on_exit waits for.
 */
#include "services/clipboard_service.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QJsonObject>
#include <QMimeData>
#include <QThreadPool>

#include "common/json_bytes.h"
#include "core/app.h"
#include "core/command_table.h"
#include "services/clipboard_write_order.h"
#include "services/service_args.h"

namespace qm {
namespace {

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

class ClipboardPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("clipboard-manager"); }

    bool handle(App& app, Invocation& inv) override {
        static const CommandTable<ClipboardPlugin> commands{
            {"write_text", &ClipboardPlugin::write_text},   {"write_html", &ClipboardPlugin::write_html},
            {"write_image", &ClipboardPlugin::write_image}, {"read_text", &ClipboardPlugin::read_text},
            {"read_image", &ClipboardPlugin::read_image},   {"clear", &ClipboardPlugin::clear},
        };
        return commands.dispatch(*this, app, inv);
    }

private:
    // Each write takes its place in the order on arrival; what it puts on the
    // clipboard is handed over on the GUI thread, where Qt's clipboard lives.
    // (Shared with what is queued to the GUI thread, which may outlive the plug-in.)
    using Order = std::shared_ptr<ClipboardWriteOrder>;
    // The order keeps the responder, so the write is answered through the order and not by the
    // calling method.
    ClipboardWriteOrder::Ticket ask(const Invocation& inv) { return order_->ask(inv.respond); }
    static void ready_on_main(App& app, const Order& order, ClipboardWriteOrder::Ticket ticket,
                              ClipboardWriteOrder::Put put) {
        // The order is captured by a shared pointer copy, so the queued step keeps it alive even
        // if the plug-in is gone.
        app.run_on_main([order, ticket, put = std::move(put)] { order->ready(ticket, put); });
    }

    void write_text(App& app, Invocation& inv) {
        auto text = args::string(inv.args, "text", inv.command);
        // A bad argument is answered at once, before a ticket is taken, so it takes no place in
        // the order.
        if (!text) return inv.respond(text.error());
        ready_on_main(app, order_, ask(inv), [text = text.value()] { clipboard()->setText(text); });
    }

    void write_html(App& app, Invocation& inv) {
        auto html = args::string(inv.args, "html", inv.command);
        if (!html) return inv.respond(html.error());
        QString alt;
        // altText is optional; when absent the text format is set to an empty string.
        if (args::given(inv.args, "altText")) {
            auto given = args::string(inv.args, "altText", inv.command);
            if (!given) return inv.respond(given.error());
            alt = given.value();
        }
        ready_on_main(app, order_, ask(inv), [html = html.value(), alt] {
            // Built on the GUI thread inside the step; setMimeData takes ownership of it.
            auto* data = new QMimeData;
            data->setHtml(html);
            data->setText(alt);
            clipboard()->setMimeData(data);
        });
    }

    void read_text(App& app, Invocation& inv) {
        app.run_on_main([respond = inv.respond] {
            const QMimeData* data = clipboard()->mimeData();
            if (!data || !data->hasText()) return respond(fail(QStringLiteral("the clipboard holds no text")));
            respond(QJsonValue(data->text()));
        });
    }

    void read_image(App& app, Invocation& inv) {
        app.run_on_main([respond = inv.respond] {
            const QImage image = clipboard()->image();
            if (image.isNull()) return respond(fail(QStringLiteral("the clipboard holds no image")));
            // Copied row by row into a packed buffer of width × 4 bytes per row, so a 3 × 2 image
            // gives 24 bytes.
            const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
            QByteArray pixels;
            pixels.reserve(static_cast<qsizetype>(rgba.width()) * rgba.height() * 4);
            for (int y = 0; y < rgba.height(); ++y)
                pixels.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), rgba.width() * 4);
            respond(QJsonValue(
                QJsonObject{{"width", rgba.width()}, {"height", rgba.height()}, {"rgba", bytes_to_json(pixels)}}));
        });
    }

    void clear(App& app, Invocation& inv) {
        ready_on_main(app, order_, ask(inv), [] { clipboard()->clear(); });
    }

    void write_image(App& app, Invocation& inv) {
        auto bytes = args::bytes(inv.args, "image", inv.command);
        if (!bytes) return inv.respond(bytes.error());
        // The ticket is taken before decoding starts, so the write keeps its place in the order
        // however long the decode takes.
        decode_and_write_image(app, ask(inv), bytes.value());
    }

    // A large image decodes on a worker; only the hand-over to Qt's clipboard is
    // on the GUI thread. PNG bytes are served as they came: a paste as
    // image/png then costs a copy of them, where Qt would encode the image anew
    // for every paste; the other formats are made from the decoded image.
    void decode_and_write_image(App& app, ClipboardWriteOrder::Ticket ticket, const QByteArray& bytes) {
        // A raw pointer to the app; on_exit waits for every decoder to finish.
        App* target = &app;
        decoders_.start([order = order_, target, ticket, bytes] {
            QBuffer source;
            source.setData(bytes);
            source.open(QIODevice::ReadOnly);
            QImageReader reader(&source);
            // The format is taken from the bytes before reading, so only data that really is PNG
            // is also offered under image/png.
            const bool png = reader.format() == "png";
            QImage image = reader.read();
            if (image.isNull()) {
                // A failed decode still settles its ticket, on the GUI thread, with an error.
                target->run_on_main([order, ticket] {
                    order->failed(ticket, fail(QStringLiteral("the image bytes could not be decoded")));
                });
                return;
            }
            ready_on_main(*target, order, ticket, [image = std::move(image), png, bytes] {
                auto* data = new QMimeData;
                data->setImageData(image);
                if (png) data->setData(QStringLiteral("image/png"), bytes);
                clipboard()->setMimeData(data);
            });
        });
    }

    // Waits for queued and running decodes, so none runs after the plug-in exits.
    void on_exit(App&) override { decoders_.waitForDone(); }

    Order order_ = std::make_shared<ClipboardWriteOrder>();
    QThreadPool decoders_;
};

}  // namespace

std::unique_ptr<Plugin> clipboard_plugin() { return std::make_unique<ClipboardPlugin>(); }

}  // namespace qm
