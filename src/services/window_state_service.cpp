#include "services/window_state_service.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <cstring>

#include "common/log.h"
#include "core/app.h"
#include "core/command_table.h"
#include "platform/atomic_file.h"
#include "platform/confined_fs.h"
#include "platform/paths.h"

namespace qm {

std::map<QString, WindowState> parse_window_states(const QByteArray& json) {
    std::map<QString, WindowState> states;
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return states;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (!it.value().isObject()) continue;
        const QJsonObject o = it.value().toObject();
        if (!o.value("width").isDouble() || !o.value("height").isDouble()) continue;
        WindowState s;
        s.geometry =
            QRect(o.value("x").toInt(), o.value("y").toInt(), o.value("width").toInt(), o.value("height").toInt());
        s.maximized = o.value("maximized").toBool();
        s.visible = o.value("visible").toBool(true);
        s.decorated = o.value("decorated").toBool();
        s.fullscreen = o.value("fullscreen").toBool();
        states[it.key()] = s;
    }
    return states;
}

QByteArray serialize_window_states(const std::map<QString, WindowState>& states) {
    QJsonObject root;
    for (const auto& [label, s] : states) {
        root.insert(label, QJsonObject{{"width", s.geometry.width()},
                                       {"height", s.geometry.height()},
                                       {"x", s.geometry.x()},
                                       {"y", s.geometry.y()},
                                       {"maximized", s.maximized},
                                       {"visible", s.visible},
                                       {"decorated", s.decorated},
                                       {"fullscreen", s.fullscreen}});
    }
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

namespace {

// Far above the states of a few windows.
constexpr qint64 kMaxStateFileBytes = 1 << 20;

class WindowStatePlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("window-state"); }

    Result<void> setup(App& app) override {
        path_ = app.dirs().config + "/" + kWindowStateFile;
        // A FIFO or device in the file's place must not hold the start.
        const Opened file = open_regular_file_following_links(QFile::encodeName(path_), O_RDONLY);
        QByteArray bytes;
        if (file && read_all(file.fd.get(), bytes, kMaxStateFileBytes) == 0) states_ = parse_window_states(bytes);
        return {};
    }

    bool restores_window_state() const override { return true; }

    void on_window_created(App& app, Window& window) override {
        auto it = states_.find(window.label());
        if (it == states_.end()) {
            window.show();
            window.set_focus();
            return;
        }
        // The file lies where the pages may write: a size it holds is no
        // more trusted than one a page asks for.
        WindowState state = it->second;
        state.geometry.setSize(fit_to_screens(state.geometry.size(), app.screens_size()));
        window.apply_state(state);
    }

    // A failed save is logged and leaves the earlier file whole; the exit goes on.
    void on_exit(App& app) override { (void)save_states(app); }

    bool handle(App& app, Invocation& inv) override {
        static const CommandTable<WindowStatePlugin> commands{
            {"filename", [](WindowStatePlugin&, App&,
                            Invocation& inv) { inv.respond(QJsonValue(QString::fromLatin1(kWindowStateFile))); }},
            {"save_window_state",
             [](WindowStatePlugin& self, App& app, Invocation& inv) {
                 auto saved = self.save_states(app);
                 if (saved)
                     inv.respond(QJsonValue());
                 else
                     inv.respond(saved.error());
             }},
            {"restore_state",
             [](WindowStatePlugin& self, App& app, Invocation& inv) {
                 const QString label = inv.args.value("label").toString();
                 Window* w = app.window(label);
                 if (!w) return inv.respond(fail(QStringLiteral("window not found: %1").arg(label)));
                 self.on_window_created(app, *w);
                 inv.respond(QJsonValue());
             }},
        };
        return commands.dispatch(*this, app, inv);
    }

private:
    static constexpr std::string_view kLogTarget = "quillmark::window_state";

    Result<void> save_states(App& app) {
        for (const QString& label : app.window_labels())
            if (Window* w = app.window(label)) states_[label] = w->state();
        auto saved = save(serialize_window_states(states_));
        if (!saved) log::error(kLogTarget, saved.error().text.toStdString());
        return saved;
    }

    // Replaced whole or not at all: a full disk keeps the earlier states.
    Result<void> save(const QByteArray& bytes) const {
        QDir().mkpath(QFileInfo(path_).absolutePath());
        auto saved = replace_file_atomically(path_, bytes);
        if (!saved)
            return fail(QStringLiteral("cannot save the window states to %1: %2").arg(path_, saved.error().text));
        return {};
    }

    QString path_;
    std::map<QString, WindowState> states_;
};

}  // namespace

std::unique_ptr<Plugin> window_state_plugin() { return std::make_unique<WindowStatePlugin>(); }

}  // namespace qm
