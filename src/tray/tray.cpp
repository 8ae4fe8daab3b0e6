#include "tray/tray.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonValue>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "config/app_context.h"
#include "core/app.h"
#include "core/window.h"
#include "platform/paths.h"

namespace qm {

namespace {

void log_info(std::string_view message) { log::info(TRAY_LOG_TARGET, message); }

// A line on standard output or error. Started from a desktop session the
// streams may not exist; a failed write is dropped like the line.
void print_line(std::FILE* stream, const std::string& line) {
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

Tray built_in_texts() {
    // The built-in text is a constant that the tests read; it always parses.
    return *parse_tray(DEFAULT_TRAY_JSON).value;
}

// The history window to act on; when the system closed it, a new one.
Window* main_window_or_recreated(App& app, bool& recreated) {
    recreated = false;
    if (Window* window = app.window(QStringLiteral("main"))) return window;
    auto created = app.create_window(app.context().main_window);
    if (!created) return nullptr;
    recreated = true;
    return created.value();
}

}  // namespace

std::unique_ptr<Plugin> tray_manager_plugin(TrayIconFactory create_icon) {
    return std::make_unique<SimplePlugin>(
        QStringLiteral("tray_manager"),
        [create_icon = std::move(create_icon)](App& app) { return setup_tray(app, create_icon); });
}

Result<void> setup_tray(App& app, TrayIconFactory create_icon) {
    app.manage(std::make_shared<TrayState>(std::move(create_icon)));
    return refresh_tray_menu(app, BadTexts::UseBuiltIn);
}

Result<Tray> load_tray_texts(App& app) {
    const QString data_dir = app.dirs().data;
    if (data_dir.isEmpty()) return fail(QStringLiteral("未找到数据目录"));
    const QString path = QDir(data_dir).filePath(QStringLiteral("language.json"));
    log_info("语言配置文件路径：" + path.toStdString());

    // Whatever exists there counts, a folder included; a failed query counts as absent.
    struct stat info {};
    const QByteArray native_path = QFile::encodeName(path);
    if (::stat(native_path.constData(), &info) != 0) {
        log_info("使用默认托盘语言配置");
        return built_in_texts();
    }

    log_info("使用缓存托盘语言配置");
    std::string error;
    auto file = FileSource::open(native_path.toStdString(), error);
    if (!file) return fail(QString::fromStdString(error));
    auto parsed = parse_language_config(*file);
    if (!parsed) return fail(QString::fromStdString(parsed.error.text()));
    return std::move(parsed.value->tray);
}

std::vector<TrayMenuItem> tray_menu_items(const Tray& texts) {
    auto item = [](const char* id, const std::string& text) {
        return TrayMenuItem{QString::fromLatin1(id), QString::fromStdString(text), true};
    };
    return {item("settings", texts.settings), item("check_update", texts.checkUpdate), item("about", texts.about),
            item("restart", texts.restart), item("exit", texts.exit)};
}

Result<void> refresh_tray_menu(App& app, BadTexts bad_texts) {
    auto texts = load_tray_texts(app);
    if (!texts) {
        if (bad_texts == BadTexts::Refuse) return texts.error();
        // A broken file must not keep the program from starting.
        log_info("语言配置读取失败，使用默认托盘语言配置: " + texts.error().text.toStdString());
        texts = built_in_texts();
    }
    std::vector<TrayMenuItem> menu = tray_menu_items(texts.value());

    auto state = app.state<TrayState>();
    if (!state) return fail(QStringLiteral("托盘状态未注册"));
    std::lock_guard lock(state->icon_lock);
    if (state->icon_handle) return state->icon_handle->set_menu(menu);

    TrayIconOptions options;
    options.rgba = app.context().default_window_icon;
    options.size = app.context().default_window_icon_size;
    options.menu = std::move(menu);
    options.menu_on_left_click = false;
    options.on_icon_event = [&app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); };
    options.on_menu_event = [&app](const QString& id) { handle_tray_menu_event(app, id); };
    auto icon = state->create_icon(options);
    if (!icon) return icon.error();
    state->icon_handle = std::move(icon.value());
    return {};
}

void handle_tray_icon_event(App& app, const TrayIconEvent& event) {
    if (event.kind != TrayIconEvent::Kind::Click || event.button != MouseButton::Left ||
        event.state != ButtonState::Released) {
        return;
    }
    log_info("触发系统托盘图标单击事件，打开主窗口");

    bool recreated = false;
    Window* window = main_window_or_recreated(app, recreated);
    if (!window) {
        log_info("主窗口不存在");
        return;
    }
    // A window made anew may already have been shown by its restored state:
    // asking now would hide it again.
    if (!recreated && window->is_visible()) {
        window->hide();
    } else {
        window->show();
        window->set_focus();
    }
    window->set_focus();
}

void handle_tray_menu_event(App& app, const QString& id) {
    if (id == QLatin1String("exit")) {
        app.request_exit(0);
    } else if (id == QLatin1String("restart")) {
        // Returns only when no new process could be started; this one keeps running then.
        auto restarted = app.restart();
        if (!restarted) log_info("重启失败: " + restarted.error().text.toStdString());
    } else if (id == QLatin1String("about")) {
        auto sent = app.events().emit_all(QStringLiteral("open-about"), QJsonValue(QString()));
        if (sent)
            log_info("打开关于窗口");
        else
            log_info("发送 open-about 事件失败: " + sent.error().text.toStdString());
    } else if (id == QLatin1String("settings")) {
        auto sent = app.events().emit_all(QStringLiteral("open-settings"), QJsonValue(QString()));
        if (sent)
            print_line(stdout, "打开设置窗口");
        else
            log_info("发送 open-settings 事件失败: " + sent.error().text.toStdString());
    } else if (id == QLatin1String("check_update")) {
        print_line(stdout, "触发检查更新逻辑");
    } else {
        print_line(stdout, "菜单项 MenuId(" + debug_quoted(id.toStdString()) + ") 未处理");
    }
}

Result<void> reload_tray_menu(App& app) {
    log_info("重新加载托盘菜单语言");
    return refresh_tray_menu(app, BadTexts::Refuse);
}

}  // namespace qm
