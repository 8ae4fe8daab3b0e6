#include "lib.h"

#include <malloc.h>
#include <QApplication>

#include <cstdio>
#include <exception>
#include <optional>

#include "common/log.h"
#include "config/app_context.h"
#include "core/builder.h"
#include "monitor/clipboard_monitor.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "services/autostart_service.h"
#include "services/clipboard_service.h"
#include "services/fs_service.h"
#include "services/global_shortcut_service.h"
#include "services/log_service.h"
#include "services/opener_service.h"
#include "services/process_service.h"
#include "services/shell_service.h"
#include "services/sql_service.h"
#include "services/store_service.h"
#include "services/updater_service.h"
#include "services/window_state_service.h"
#include "shell/scheme_handler.h"
#include "shell/shell_app.h"
#include "shell/web_engine_switches.h"
#include "tray/tray.h"
#include "tray/tray_qt.h"

namespace qm {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

void app_context_thread_body(std::optional<AppContext>& slot) { slot.emplace(build_app_context()); }

// Builds the context on its own thread with a large stack; ends the process
// with 101 when it cannot.
AppContext build_context_or_exit() {
    std::optional<AppContext> context;
    bool failed = false;
    auto started = platform::run_on_thread("gen-app-context", kContextStackSize, [&] {
        try {
            app_context_thread_body(context);
        } catch (const std::exception&) {
            failed = true;
        }
    });
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", qPrintable(started.error().text));
        std::exit(101);
    }
    if (failed || !context) {
        std::fputs("the generated application context failed during creation\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*context);
}

Result<void> setup_app(App& app);

constexpr int kSecondStartExitCode = 1;

// Another process of ours runs on these folders: this one says so on
// standard error and in that process's log file, and ends before it has
// touched anything.
int refuse_second_start(const AppDirs& dirs) {
    const QString message = QStringLiteral("Quillmark already runs on the folders %1 and %2: this start ends")
                                .arg(dirs.config, dirs.local_data);
    std::fprintf(stderr, "%s\n", qPrintable(message));
    std::fflush(stderr);
    if (auto file = log::FileTarget::open(dirs.log + "/" + log::kLogFileName))
        file.value()->write(log::Level::Error,
                            log::format_log_line(log::Level::Error, "quillmark_lib", message.toStdString()));
    return kSecondStartExitCode;
}

}  // namespace

bool dispatch_command(App& app, Invocation& inv);

// The platform services and the program's two plug-ins, in the order their
// setups must run: the log before the tray, the tray before the monitor.
void register_plugins(Builder& builder) { register_plugins(builder, clipboard_manager_plugin()); }

void register_plugins(Builder& builder, std::unique_ptr<Plugin> clipboard_manager) {
    builder.plugin(updater_plugin());
    builder.plugin(shell_plugin());
    builder.plugin(global_shortcut_plugin());
    builder.setup(setup_app);
    builder.plugin(store_plugin());
    builder.plugin(window_state_plugin());
    builder.plugin(log::log_plugin());
    builder.plugin(process_plugin());
    builder.plugin(fs_plugin());
    builder.plugin(clipboard_plugin());
    builder.plugin(opener_plugin());
    builder.plugin(sql_plugin());
    builder.plugin(tray_manager_plugin());
    builder.plugin(std::move(clipboard_manager));
    builder.invoke_handler(dispatch_command);
}

namespace {

QStringList launch_arguments(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

}  // namespace

void keep_large_buffers_out_of_the_heap() {
    constexpr int kLargeBuffer = 1 << 20;
    (void)mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
}

int run(int argc, char** argv) {
    platform::prepare_process();
    // Before anything else starts: two processes on one set of folders would
    // store every copy twice, each with its own tray icon.
    const AppDirs dirs = AppDirs::resolve(QString::fromLatin1(kAppIdentifier));
    platform::InstanceLock instance_lock = platform::InstanceLock::take(dirs.config);
    if (instance_lock.outcome() == platform::InstanceLock::Outcome::HeldByAnother) return refuse_second_start(dirs);
    if (instance_lock.outcome() == platform::InstanceLock::Outcome::Failed)
        std::fprintf(stderr, "a second start cannot be refused: %s\n", qPrintable(instance_lock.error()));
    // Before any thread starts, so that all of them allocate alike.
    keep_large_buffers_out_of_the_heap();
    // Made first: the monitor takes the clipboard's starting point while the
    // rest starts, so a copy made meanwhile is announced, not taken as old.
    std::unique_ptr<Plugin> clipboard_manager = clipboard_manager_plugin();
    register_page_scheme();
    // The program takes no options: Qt sees the program name alone, so its own
    // options (-platform, -qwindowtitle, ...) never act; a restart passes the
    // original arguments on.
    const QStringList arguments = launch_arguments(argc, argv);
    int qt_argc = argc > 0 ? 1 : 0;
    char* qt_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    auto without_gl = without_gl_for_software_drawing();
    QApplication qapp(qt_argc, qt_argv);
    without_gl.reset();
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Quillmark"));

    Builder builder;
    register_plugins(builder, std::move(clipboard_manager));

    AppContext context = build_context_or_exit();
    for (const QString& path : make_private(dirs))
        std::fprintf(stderr, "cannot take others' access away from %s\n", qPrintable(path));
    ShellApp app(std::move(context), dirs, std::move(builder), arguments);
    app.keep_instance_lock(std::move(instance_lock));
    // Copies and tray choices made while the history page is still loading, or
    // while its process is gone, wait for it instead of reaching nobody; copies
    // are kept on disk until that page has stored them.
    app.hold_for_page(
        QStringLiteral("main"),
        {QString::fromLatin1(kClipboardChangeEvent), QStringLiteral("open-settings"), QStringLiteral("open-about")},
        QStringLiteral("clipboard-queue.journal"));
    // A history page that does not listen records nothing: it is loaded again.
    app.watch_page_listens(QStringLiteral("main"), QString::fromLatin1(kClipboardChangeEvent));
    auto built = app.build();
    if (!built) {
        std::fprintf(stderr, "error while running the application: %s\n", qPrintable(built.error().text));
        return 101;
    }
    return app.exec();
}

// The program's own commands. Names must match byte for byte.
bool dispatch_command(App& app, Invocation& inv) {
    if (inv.command.toUtf8() != QByteArrayLiteral("reload_tray_menu")) return false;
    auto result = reload_tray_menu(app);
    if (result)
        inv.respond(QJsonValue());
    else
        inv.respond(fail(result.error().text));
    return true;
}

namespace {

// Log-in autostart with the launch arguments; a failure to add it is ignored.
Result<void> setup_app(App& app) {
    (void)app.add_plugin(autostart_plugin({QStringLiteral("--flag1"), QStringLiteral("--flag2")}));
    return {};
}

}  // namespace

}  // namespace qm
