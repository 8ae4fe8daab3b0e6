#pragma once
// The "log" plug-in: the three targets of the facility (standard output, the
// pages' "log://log" broadcast, "logs.log" in the log directory), start-up
// rotation of the log file, and the pages' command "plugin:log|log".
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "core/plugin.h"
#include "platform/clock.h"

namespace qm {
class App;
}

namespace qm::log {

inline constexpr qint64 kMaxLogFileSize = 50'000;
inline constexpr const char* kLogFileName = "logs.log";
inline constexpr const char* kLogEvent = "log://log";

// "logs_YYYY-MM-DD_HH-MM-SS.log" for the given local time.
QString rotated_log_name(const QDateTime& local_time);

// The target of the facility's own records.
inline constexpr const char* kLogTarget = "quillmark_lib::log";

// An error saying why when the log folder `dir` or the log file in it is a
// symbolic link: the log is never written through one.
Result<void> refuse_log_links(const QString& dir);

// Refuses links as refuse_log_links does, creates `dir` with its parents and moves a "logs.log" larger than the limit
// aside (an existing file of the rotated name first gets ".bak"). Answers the
// path of the log file to append to.
Result<QString> prepare_log_file(const QString& dir, const Clock& clock);

// Writes whole lines to a file descriptor (standard output by default) from a
// thread of its own, so a reader that stalls (a full pipe, a paused terminal)
// never holds the program: lines it cannot take are queued up to
// kMaxPendingStreamBytes and dropped beyond that. A closed or broken stream is
// reported once on standard error and never ends the process. The descriptor
// must stay open as long as the target lives.
inline constexpr std::size_t kMaxPendingStreamBytes = 1024 * 1024;

class StreamTarget : public Target {
public:
    explicit StreamTarget(int fd, std::string name, std::size_t max_pending = kMaxPendingStreamBytes);
    // Gives the writer a moment to drain what is queued; a stream that still
    // does not take it is left to the writer.
    ~StreamTarget() override;
    void write(Level level, const std::string& line) override;

    struct Queue;

private:
    std::shared_ptr<Queue> queue_;
};

std::unique_ptr<StreamTarget> stdout_target();

// Appends line by line to a file, unbuffered, so every record is on disk
// before the next one is written. A link in place of the file or of its folder
// is refused.
class FileTarget : public Target {
public:
    static Result<std::unique_ptr<FileTarget>> open(const QString& path);
    ~FileTarget() override;
    void write(Level level, const std::string& line) override;

private:
    FileTarget(int fd, QString path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    QString path_;
    bool failing_ = false;
};

// Broadcasts "log://log" {message, level} to the pages. The broadcast is
// queued on the event loop, so it never runs under the facility's lock.
class BroadcastTarget : public Target {
public:
    explicit BroadcastTarget(App& app) : app_(&app) {}
    void write(Level level, const std::string& line) override;
    // After the exit event the application may be gone; later records stay local.
    void detach();

private:
    std::mutex mutex_;
    App* app_;
};

// A record sent by a page, checked: level 1 to 5, a text message, and the
// optional location, file, line and key-values.
struct PageRecord {
    Level level = Level::Info;
    std::string target;  // "webview:" + location, or "webview"
    std::string message;
};
Result<PageRecord> page_record_from_args(const QJsonObject& args);

// The facility as the plug-in sets it up: standard output, then `broadcast`
// (may be null), then the log file in `log_dir`; level filter info. When the
// log folder or file is a link, there is no file target and the first record
// says so.
Result<std::shared_ptr<Facility>> build_log_facility(const QString& log_dir, const Clock& clock,
                                                     std::unique_ptr<Target> broadcast, std::unique_ptr<Target> stream);

std::unique_ptr<Plugin> log_plugin(const Clock& clock);
inline std::unique_ptr<Plugin> log_plugin() { return log_plugin(Clock::system()); }

}  // namespace qm::log
