#include "services/clipboard_service.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QMimeData>
#include <QThreadPool>

#include "services/service_args.h"
#include "core/app.h"
#include "common/json_bytes.h"

namespace qm {
namespace {

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

class ClipboardPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("clipboard-manager"); }

    bool handle(App& app, Invocation& inv) override {
        const QString& cmd = inv.command;
        Respond respond = inv.respond;
        if (cmd == "write_text") {
            auto text = args::string(inv.args, "text", cmd);
            if (!text) return args::answer(inv, text.error());
            app.run_on_main([respond, text = text.value()] {
                clipboard()->setText(text);
                respond(QJsonValue());
            });
        } else if (cmd == "write_html") {
            auto html = args::string(inv.args, "html", cmd);
            if (!html) return args::answer(inv, html.error());
            QString alt;
            if (args::given(inv.args, "altText")) {
                auto given = args::string(inv.args, "altText", cmd);
                if (!given) return args::answer(inv, given.error());
                alt = given.value();
            }
            app.run_on_main([respond, html = html.value(), alt] {
                auto* data = new QMimeData;
                data->setHtml(html);
                data->setText(alt);
                clipboard()->setMimeData(data);
                respond(QJsonValue());
            });
        } else if (cmd == "write_image") {
            auto bytes = args::bytes(inv.args, "image", cmd);
            if (!bytes) return args::answer(inv, bytes.error());
            write_image(app, bytes.value(), respond);
        } else if (cmd == "read_text") {
            app.run_on_main([respond] {
                const QMimeData* data = clipboard()->mimeData();
                if (!data || !data->hasText()) return respond(fail(QStringLiteral("the clipboard holds no text")));
                respond(QJsonValue(data->text()));
            });
        } else if (cmd == "read_image") {
            app.run_on_main([respond] {
                const QImage image = clipboard()->image();
                if (image.isNull()) return respond(fail(QStringLiteral("the clipboard holds no image")));
                const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
                QByteArray pixels;
                pixels.reserve(static_cast<qsizetype>(rgba.width()) * rgba.height() * 4);
                for (int y = 0; y < rgba.height(); ++y)
                    pixels.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), rgba.width() * 4);
                respond(QJsonValue(QJsonObject{{"width", rgba.width()}, {"height", rgba.height()}, {"rgba", bytes_to_json(pixels)}}));
            });
        } else if (cmd == "clear") {
            app.run_on_main([respond] {
                clipboard()->clear();
                respond(QJsonValue());
            });
        } else {
            return false;
        }
        return true;
    }

private:
    // A large image decodes on a worker; only the hand-over to Qt's clipboard is on the GUI thread.
    void write_image(App& app, const QByteArray& bytes, const Respond& respond) {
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
