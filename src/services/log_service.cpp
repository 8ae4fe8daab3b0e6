/*
 * Builds the program's log and serves the pages' "log" command. A Facility with level Info gets up
 * to three targets: standard output through a StreamTarget, a broadcast to the pages as the log
 * event, and a file in the log folder. The file is rotated aside when it grows past
 * kMaxLogFileSize and opened without following links. The StreamTarget queues lines up to a byte
 * bound and hands them to a detached writer thread, so a stalled reader drops lines rather than
 * blocking callers. The plugin builds everything in setup, turns each valid page record into one
 * record, and cuts the broadcast off from the App at exit.
 */
#include "services/log_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "core/app.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace qm::log {
namespace {

// Writes all of `data` to `fd`; answers 0 or the errno of the failure.
int write_fully(int fd, const char* data, std::size_t size) {
    // Loops over partial writes: if a write of 100 bytes returns 40, the next call sends the
    // remaining 60. A write interrupted by a signal is retried.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Reports a target's first failure in a row on standard error; a stream that
// keeps failing would otherwise flood it.
void report_write(bool& failing, int err, const std::string& what) {
    // A success clears `failing`, so the next failure after a good write is reported again.
    if (err == 0) {
        failing = false;
        return;
    }
    if (failing) return;
    failing = true;
    const std::string text = "log: cannot write to " + what + ": " + std::strerror(err) + "\n";
    (void)write_fully(STDERR_FILENO, text.data(), text.size());
}

// Puts the line and its line feed in one buffer, so both go to write_fully in a single call.
std::string with_line_feed(const std::string& line) {
    std::string out;
    out.reserve(line.size() + 1);
    out += line;
    out += '\n';
    return out;
}

// Moves `from` to `to` without ever replacing an existing file.
Result<void> move_file(const QString& from, const QString& to) {
    if (QFile::rename(from, to)) return {};
    return fail(QStringLiteral("cannot move %1 to %2").arg(from, to));
}

// The name that an existing rotated file moves to. A ".bak" that is taken too
// (a third rotation within the same second) gets a number rather than being lost.
QString free_backup_name(const QString& rotated) {
    // Example: if "X.bak" exists, the candidate becomes "X.bak.1", then "X.bak.2", until a free
    // name is found.
    QString candidate = rotated + ".bak";
    for (int n = 1; QFileInfo::exists(candidate); ++n) candidate = rotated + ".bak." + QString::number(n);
    return candidate;
}

QString json_type_name(const QJsonValue& v) {
    switch (v.type()) {
        case QJsonValue::Null: return "null";
        case QJsonValue::Bool: return "a boolean";
        case QJsonValue::Double: return "a number";
        case QJsonValue::String: return "a string";
        case QJsonValue::Array: return "an array";
        case QJsonValue::Object: return "an object";
        default: return "nothing";
    }
}

Error bad_argument(const char* key, const char* expected, const QJsonValue& got) {
    return fail(QStringLiteral("invalid argument `%1` of plugin:log|log: expected %2, got %3")
                    .arg(QLatin1String(key), QLatin1String(expected), json_type_name(got)));
}

// A missing key and a JSON null both count as not given.
bool absent(const QJsonValue& v) { return v.isUndefined() || v.isNull(); }

}  // namespace

// The name has one-second resolution, so two rotations within the same second collide;
// prepare_log_file moves the older one aside first.
QString rotated_log_name(const QDateTime& local_time) {
    return "logs_" + local_time.toString("yyyy-MM-dd_HH-mm-ss") + ".log";
}

Result<void> refuse_log_links(const QString& dir) {
    // Whoever can plant a link there would have the program append to any file
    // it may write.
    if (QFileInfo(dir).isSymLink())
        return fail(QStringLiteral("the log folder \"%1\" is a symbolic link; the log goes to no file").arg(dir));
    const QString path = QDir(dir).filePath(kLogFileName);
    if (QFileInfo(path).isSymLink())
        return fail(QStringLiteral("the log file \"%1\" is a symbolic link; the log goes to no file").arg(path));
    return {};
}

// Order: refuse links, create the folder, then rotate. Rotation happens only when the current file
// is a regular file above kMaxLogFileSize; it is renamed, and the returned path is left free for
// FileTarget::open to create anew. A rotated name already taken is moved to a backup name first,
// because move_file never replaces a file.
Result<QString> prepare_log_file(const QString& dir, const Clock& clock) {
    if (dir.isEmpty()) return fail("cannot resolve the log directory");
    if (auto refused = refuse_log_links(dir); !refused) return refused.error();
    if (!QDir().mkpath(dir)) return fail("cannot create the log directory " + dir);

    const QString path = QDir(dir).filePath(kLogFileName);
    const QFileInfo info(path);
    // The !isSymLink test is needed because QFileInfo::isFile answers for a link's target.
    if (info.isFile() && !info.isSymLink() && info.size() > kMaxLogFileSize) {
        const QString rotated = QDir(dir).filePath(rotated_log_name(clock.local_now()));
        if (QFileInfo::exists(rotated)) {
            if (auto moved = move_file(rotated, free_backup_name(rotated)); !moved) return moved.error();
        }
        if (auto moved = move_file(path, rotated); !moved) return moved.error();
    }
    return path;
}

// Shared by the target and its writer thread, which may outlive the target
// while a stalled stream holds it in write().
struct StreamTarget::Queue {
    // Fields are guarded by `mutex`. `pending_bytes` counts the bytes in `lines` against
    // `max_pending`, and `dropped` counts the lines refused since the writer's last batch.
    // `writing` is true while the writer works outside the lock, and `stopping` is set by the
    // destructor.
    int fd;
    std::string name;
    std::size_t max_pending;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t pending_bytes = 0;
    std::size_t dropped = 0;
    bool writing = false;
    bool stopping = false;
};

namespace {

// The longest a StreamTarget's destructor waits for its queue to drain.
constexpr auto kDrainOnClose = std::chrono::milliseconds(500);

void report_dropped(std::size_t dropped, const std::string& name) {
    const std::string text =
        "log: " + std::to_string(dropped) + " lines not written to " + name + ": it took no more\n";
    (void)write_fully(STDERR_FILENO, text.data(), text.size());
}

// Takes the whole queue under the lock and writes it with the lock released, so callers of write()
// never wait on a stalled descriptor. It returns only when stopping and the queue is empty, so
// lines queued before the destructor ran are still written.
void stream_writer(const std::shared_ptr<StreamTarget::Queue>& queue) {
    bool failing = false;
    std::unique_lock lock(queue->mutex);
    for (;;) {
        queue->changed.wait(lock, [&] { return !queue->lines.empty() || queue->stopping; });
        // The wait ended with no lines, so `stopping` is set: the thread ends.
        if (queue->lines.empty()) return;
        std::deque<std::string> batch;
        batch.swap(queue->lines);
        queue->pending_bytes = 0;
        const std::size_t dropped = std::exchange(queue->dropped, 0);
        queue->writing = true;
        lock.unlock();
        if (dropped) report_dropped(dropped, queue->name);
        for (const std::string& out : batch)
            report_write(failing, write_fully(queue->fd, out.data(), out.size()), queue->name);
        lock.lock();
        // Wakes a destructor waiting for an empty queue with no batch in progress.
        queue->writing = false;
        queue->changed.notify_all();
    }
}

}  // namespace

// The thread holds its own copy of the shared Queue, so the Queue outlives this target if the
// writer is stuck in write().
StreamTarget::StreamTarget(int fd, std::string name, std::size_t max_pending) : queue_(std::make_shared<Queue>()) {
    // A reader that went away must show up as EPIPE here, not end the process.
    static std::once_flag ignore_sigpipe;
    // call_once means only the first StreamTarget installs SIG_IGN, however many are made.
    std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    queue_->fd = fd;
    queue_->name = std::move(name);
    queue_->max_pending = max_pending;
    std::thread([queue = queue_] { stream_writer(queue); }).detach();
}

// If the writer stays stuck past kDrainOnClose, the destructor returns anyway and leaves the
// thread with the Queue.
StreamTarget::~StreamTarget() {
    std::unique_lock lock(queue_->mutex);
    queue_->stopping = true;
    queue_->changed.notify_all();
    (void)queue_->changed.wait_for(lock, kDrainOnClose, [&] { return queue_->lines.empty() && !queue_->writing; });
}

void StreamTarget::write(Level, const std::string& line) {
    std::string out = with_line_feed(line);
    std::lock_guard lock(queue_->mutex);
    // A line always fits an empty queue, so a reader that keeps up gets even
    // the longest one.
    if (!queue_->lines.empty() && queue_->pending_bytes + out.size() > queue_->max_pending) {
        ++queue_->dropped;
        return;
    }
    queue_->pending_bytes += out.size();
    queue_->lines.push_back(std::move(out));
    queue_->changed.notify_all();
}

std::unique_ptr<StreamTarget> stdout_target() {
    return std::make_unique<StreamTarget>(STDOUT_FILENO, "standard output");
}

// The folder is opened with O_DIRECTORY and O_NOFOLLOW, then the file is opened relative to it,
// also with O_NOFOLLOW. A link at either step makes the open fail with its errno. The file is
// appended to, and created 0600 when missing.
Result<std::unique_ptr<FileTarget>> FileTarget::open(const QString& path) {
    const auto failed = [&path](int error) {
        return fail(
            QStringLiteral("cannot open the log file %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
    };
    // Neither the folder nor the file is taken through a link, even one that
    // appeared after refuse_log_links looked.
    const QFileInfo info(path);
    const UniqueFd dir(
        ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return failed(errno);
    const int fd = ::openat(dir.get(), QFile::encodeName(info.fileName()).constData(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno);
    return std::unique_ptr<FileTarget>(new FileTarget(fd, path));
}

FileTarget::~FileTarget() { ::close(fd_); }

// Writes synchronously on the caller's thread; `failing_` limits repeated failure reports for this
// file.
void FileTarget::write(Level, const std::string& line) {
    const std::string out = with_line_feed(line);
    report_write(failing_, write_fully(fd_, out.data(), out.size()), path_.toStdString());
}

// The mutex keeps detach from clearing app_ between the check and the copy; after detach, lines
// are dropped. The emit runs on the event loop with the payload captured by value.
void BroadcastTarget::write(Level level, const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!app_) return;
    App* app = app_;
    const QJsonObject payload{{"message", QString::fromStdString(line)}, {"level", static_cast<int>(level)}};
    app->run_on_main([app, payload] {
        // Nobody listens to "log://log"; a failed broadcast must not become another record.
        (void)app->events().emit_all(kLogEvent, payload);
    });
}

void BroadcastTarget::detach() {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
}

// `level` must be a whole number from 1 to 5, so 0, 6 and 2.5 are refused. `message` must be a
// string. `location` becomes the target, "webview" alone when it is absent or empty. Example:
// location "app.js" gives target "webview:app.js".
Result<PageRecord> page_record_from_args(const QJsonObject& args) {
    PageRecord record;

    const QJsonValue level = args.value("level");
    const double number = level.toDouble(0);
    if (!level.isDouble() || number < 1 || number > 5 || number != std::floor(number))
        return bad_argument("level", "a number from 1 to 5", level);
    record.level = static_cast<Level>(static_cast<int>(number));

    const QJsonValue message = args.value("message");
    if (!message.isString()) return bad_argument("message", "a string", message);
    record.message = message.toString().toStdString();

    const QJsonValue location = args.value("location");
    if (!absent(location) && !location.isString()) return bad_argument("location", "a string", location);
    const QString where = location.toString();
    record.target = where.isEmpty() ? std::string("webview") : "webview:" + where.toStdString();

    // file, line and keyValues travel with a record but never show in its line.
    const QJsonValue file = args.value("file");
    if (!absent(file) && !file.isString()) return bad_argument("file", "a string", file);
    const QJsonValue line = args.value("line");
    if (!absent(line) && !line.isDouble()) return bad_argument("line", "a number", line);
    const QJsonValue key_values = args.value("keyValues");
    if (!absent(key_values)) {
        if (!key_values.isObject()) return bad_argument("keyValues", "an object of strings", key_values);
        const QJsonObject map = key_values.toObject();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!it.value().isString()) return bad_argument("keyValues", "an object of strings", it.value());
        }
    }
    return record;
}

// Targets are added in the order stream, broadcast, file. A symbolic link at the log folder or
// file is recorded as an Error through the targets already added, and the facility is returned
// without a file. An empty log_dir reaches prepare_log_file, whose error fails the whole build.
Result<std::shared_ptr<Facility>> build_log_facility(const QString& log_dir, const Clock& clock,
                                                     std::unique_ptr<Target> broadcast,
                                                     std::unique_ptr<Target> stream) {
    auto facility = std::make_shared<Facility>();
    facility->set_max_level(Level::Info);
    if (stream) facility->add_target(std::move(stream));
    if (broadcast) facility->add_target(std::move(broadcast));

    // A planted link costs this run its log file, not the program: the other
    // targets carry on and say why.
    if (!log_dir.isEmpty()) {
        if (auto refused = refuse_log_links(log_dir); !refused) {
            facility->record(Level::Error, kLogTarget, refused.error().text.toStdString());
            return facility;
        }
    }
    auto path = prepare_log_file(log_dir, clock);
    if (!path) return path.error();
    auto file = FileTarget::open(path.value());
    if (!file) return file.error();
    facility->add_target(std::move(file.value()));
    return facility;
}

namespace {

class LogPlugin : public Plugin {
public:
    explicit LogPlugin(const Clock& clock) : clock_(clock) {}

    QString name() const override { return "log"; }

    // The raw pointer is taken before the target moves into the facility; facility_ owns it from
    // then on.
    Result<void> setup(App& app) override {
        auto broadcast = std::make_unique<BroadcastTarget>(app);
        BroadcastTarget* broadcast_ptr = broadcast.get();
        auto facility = build_log_facility(app.dirs().log, clock_, std::move(broadcast), stdout_target());
        if (!facility) return facility.error();
        broadcast_ = broadcast_ptr;
        facility_ = facility.value();
        install(facility_);
        return {};
    }

    // Only "log" is handled here; bad arguments are answered with their error, and a valid record
    // is answered with null.
    bool handle(App&, Invocation& inv) override {
        if (inv.command != "log") return false;
        auto page_record = page_record_from_args(inv.args);
        if (!page_record) {
            inv.respond(page_record.error());
            return true;
        }
        const PageRecord& r = page_record.value();
        record(r.level, r.target, r.message);
        inv.respond(QJsonValue(QJsonValue::Null));
        return true;
    }

    // After detach, records made during shutdown are no longer posted to the App.
    void on_exit(App&) override {
        if (broadcast_) broadcast_->detach();
    }

private:
    const Clock& clock_;
    std::shared_ptr<Facility> facility_;  // keeps broadcast_ alive
    BroadcastTarget* broadcast_ = nullptr;
};

}  // namespace

std::unique_ptr<Plugin> log_plugin(const Clock& clock) { return std::make_unique<LogPlugin>(clock); }

}  // namespace qm::log
