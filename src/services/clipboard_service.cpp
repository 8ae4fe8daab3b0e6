#include "services/clipboard_service.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QMimeData>
#include <QThreadPool>

#include "common/json_bytes.h"
#include "core/app.h"
#include "core/command_table.h"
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
    void write_text(App& app, Invocation& inv) {
        auto text = args::string(inv.args, "text", inv.command);
        if (!text) return inv.respond(text.error());
        app.run_on_main([respond = inv.respond, text = text.value()] {
            clipboard()->setText(text);
            respond(QJsonValue());
        });
    }

    void write_html(App& app, Invocation& inv) {
        auto html = args::string(inv.args, "html", inv.command);
        if (!html) return inv.respond(html.error());
        QString alt;
        if (args::given(inv.args, "altText")) {
            auto given = args::string(inv.args, "altText", inv.command);
            if (!given) return inv.respond(given.error());
            alt = given.value();
        }
        app.run_on_main([respond = inv.respond, html = html.value(), alt] {
            auto* data = new QMimeData;
            data->setHtml(html);
            data->setText(alt);
            clipboard()->setMimeData(data);
            respond(QJsonValue());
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
        app.run_on_main([respond = inv.respond] {
            clipboard()->clear();
            respond(QJsonValue());
        });
    }

    void write_image(App& app, Invocation& inv) {
        auto bytes = args::bytes(inv.args, "image", inv.command);
        if (!bytes) return inv.respond(bytes.error());
        decode_and_write_image(app, bytes.value(), inv.respond);
    }

    // A large image decodes on a worker; only the hand-over to Qt's clipboard is on the GUI thread.
    void decode_and_write_image(App& app, const QByteArray& bytes, const Respond& respond) {
        App* target = &app;
        decoders_.start([target, bytes, respond] {
            QImage image = QImage::fromData(bytes);
            if (image.isNull()) return respond(fail(QStringLiteral("the image bytes could not be decoded")));
            target->run_on_main([image = std::move(image), respond] {
                clipboard()->setImage(image);
                respond(QJsonValue());
            });
        });
    }

    void on_exit(App&) override { decoders_.waitForDone(); }

    QThreadPool decoders_;
};

}  // namespace

std::unique_ptr<Plugin> clipboard_plugin() { return std::make_unique<ClipboardPlugin>(); }

}  // namespace qm
