#include "monitor/clipboard_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.h"
#include "core/app.h"
#include "monitor/clipboard_image.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace qm {
namespace {

void note(const QString& message) { log::info(kMonitorTarget, message.toStdString()); }

// Copied texts may be passwords: records carry their length, never the text.
QString length_text(const QString& text) {
    qsizetype characters = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate())) ++characters;
    }
    return QString::number(characters) + " characters";
}

bool same_bytes(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    return a.constData() == b.constData() || std::memcmp(a.constData(), b.constData(), a.size()) == 0;
}

// Characters that extend a grapheme without being a nonspacing or enclosing
// mark (Other_Grapheme_Extend, Unicode 14 as Qt 6.4 knows it): vowel signs
// and length marks, the zero width non-joiner, halfwidth sound marks, tags.
constexpr std::pair<char32_t, char32_t> kOtherGraphemeExtend[] = {
    {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},   {0x0BBE, 0x0BBE},
    {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},   {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},
    {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},   {0x1B35, 0x1B35},   {0x200C, 0x200C},   {0x302E, 0x302F},
    {0xFF9E, 0xFF9F},   {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
    {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172}, {0xE0020, 0xE007F},
};

bool grapheme_extend(char32_t c) {
    const QChar::Category category = QChar::category(c);
    if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing) return true;
    const auto* range = std::lower_bound(std::begin(kOtherGraphemeExtend), std::end(kOtherGraphemeExtend), c,
                                         [](const auto& r, char32_t value) { return r.second < value; });
    return range != std::end(kOtherGraphemeExtend) && range->first <= c;
}

bool shown_as_escape(char32_t c) {
    if (grapheme_extend(c)) return true;
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph: return true;
        case QChar::Separator_Space: return c != U' ';
        default: return false;
    }
}

void log_reader_notices(ClipboardReader& reader) {
    for (const QString& notice : reader.take_notices()) note(notice);
}

// A short text is read again at the next cycle. No text on the clipboard, or
// unreadable now: read again when the reader reports a change or the safety net is due.
bool read_each_cycle(const Result<QString>& text) { return text && text.value().size() <= kTextReadEachCycle; }

void text_step(MonitorState& state) {
    Result<QString> text = state.reader->read_text();
    state.text_each_cycle = read_each_cycle(text);
    if (!text) return;
    if (text.value().isEmpty() || text.value() == state.last_text) return;

    note("text changed: " + length_text(text.value()));
    // Kept until the history page has stored it; the text still counts as seen
    // when it cannot be kept. It becomes JSON on the receiving side: for a
    // large copy that takes seconds, and the copies made meanwhile must not go unseen.
    (void)state.app_handle->events().emit_all_kept(kClipboardChangeEvent, ClipboardChange::text(text.value()).fields());
    state.last_text = std::move(text.value());
}

QString size_text(std::int64_t bytes) { return QString::number(bytes) + " bytes"; }

void announce_image(MonitorState& state, const SavedImage& saved) {
    const ClipboardChange change = ClipboardChange::image(saved.file_name, saved.file_path);
    (void)state.app_handle->events().emit_all_kept(kClipboardChangeEvent, change.fields());
    note("图片已保存到: " + saved.file_path);
}

// Keeps an image whose save failed for a reason that passes, within the bound.
void keep_waiting(MonitorState& state, EncodedImage image) {
    WaitingImages& waiting = state.waiting;
    const std::int64_t size = image.scanlines.size();
    if (waiting.bytes + size > state.max_waiting_image_bytes) {
        if (!std::exchange(waiting.past_bound_told, true)) {
            log::record(log::Level::Warn, kMonitorTarget,
                        QStringLiteral("a copied image of %1 is lost: %2 images of %3 already wait to be saved, and "
                                       "at most %4 MiB of images wait")
                            .arg(size_text(size))
                            .arg(waiting.images.size())
                            .arg(size_text(waiting.bytes))
                            .arg(state.max_waiting_image_bytes >> 20)
                            .toStdString());
        }
        return;
    }
    waiting.bytes += size;
    waiting.images.push_back(std::move(image));
    note(QStringLiteral("the image waits to be saved: %1 waiting, %2")
             .arg(waiting.images.size())
             .arg(size_text(waiting.bytes)));
}

EncodedImage take_first_waiting(WaitingImages& waiting) {
    EncodedImage image = std::move(waiting.images.front());
    waiting.images.pop_front();
    waiting.bytes -= image.scanlines.size();
    waiting.past_bound_told = false;  // there is room again: a later loss is told too
    if (waiting.images.empty()) waiting.delay_ms = 0;
    return image;
}

void image_step(MonitorState& state) {
    Result<ClipboardImage> image = state.reader->read_image();
    if (!image) return;
    const ClipboardImage& read = image.value();
    if (read.rgba.isEmpty()) return;
    // The same bytes in another shape are another picture.
    if (read.width == state.last_image_width && read.height == state.last_image_height &&
        same_bytes(read.rgba, state.last_image)) {
        return;
    }

    note("image changed: " + size_text(read.rgba.size()));
    // Seen from here on, saved or not: the same image is not taken again while it stays.
    state.last_image = read.rgba;
    state.last_image_width = read.width;
    state.last_image_height = read.height;

    // The folder first, as an image that cannot be encoded still makes it.
    Result<void> folder = ensure_images_dir(*state.app_handle);
    Result<EncodedImage> encoded = encode_clipboard_image(read, *state.clock);
    if (!encoded) {
        note("保存图片失败: " + encoded.error().text);
        return;
    }
    if (!state.waiting.images.empty()) {
        // Saved after those copied before it, so the history gets them in order.
        keep_waiting(state, std::move(encoded.value()));
        save_waiting_images(state, true);
        return;
    }
    Result<SavedImage> saved = folder ? state.store_image(*state.app_handle, encoded.value()) : folder.error();
    if (saved) {
        announce_image(state, saved.value());
        return;
    }
    note("保存图片失败: " + saved.error().text);
    if (save_failure_passes(saved.error())) {
        keep_waiting(state, std::move(encoded.value()));
        state.waiting.delay_ms = kImageRetryFirstMs;
        state.waiting.next_try_ms = state.clock->now_ms() + kImageRetryFirstMs;
    }
}

// How long until the waiting images are tried again; nullopt when none wait.
std::optional<std::chrono::milliseconds> waiting_images_due_in(const MonitorState& state, std::int64_t now) {
    if (state.waiting.images.empty()) return std::nullopt;
    return std::chrono::milliseconds(std::max<std::int64_t>(0, state.waiting.next_try_ms - now));
}

// How long the last complete read still holds: zero when the reader reports a
// change, cannot tell, or the safety-net read is due.
std::chrono::milliseconds unchanged_for(const MonitorState& state, const std::optional<std::uint64_t>& change,
                                        std::int64_t now) {
    if (!change || state.read_at_change != change) return {};
    const std::int64_t since = now - state.last_full_read_ms;
    if (since < 0 || since >= kFullReadEveryMs) return {};  // a clock set back reads at once
    return std::chrono::milliseconds(kFullReadEveryMs - since);
}

// The pause between cycles; every sleep ends early when a stop is requested.
class Pause {
public:
    explicit Pause(std::stop_token stop) : stop_(std::move(stop)) {}
    bool sleep_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        return !wakeup_.wait_until(lock, stop_, until, [] { return false; }) && !stop_.stop_requested();
    }
    bool stopped() const { return stop_.stop_requested(); }

private:
    std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable_any wakeup_;
};

// An idle monitor sleeps until the reader reports a change or the safety-net
// check is due, instead of waking every pause for a cycle that reads nothing.
// It reads as soon as a change is announced; changes within the pause before
// still count as one. With no owner there is nothing for the safety net to
// read: the monitor then sleeps until an owner comes.
void wait_while_unchanged(MonitorState& state, Pause& pause) {
    using namespace std::chrono;
    for (;;) {
        const std::int64_t now = state.clock->now_ms();
        milliseconds left = unchanged_for(state, state.reader->change_count(), now);
        if (left <= milliseconds::zero() || pause.stopped()) return;
        if (state.reader->known_empty()) left = kWaitForAnOwner;
        if (const auto retry = waiting_images_due_in(state, now)) {
            if (*retry <= milliseconds::zero()) return;
            left = std::min(left, *retry);
        }
        if (!state.reader->wait_for_change(left)) return;  // it cannot wait: plain pauses then
    }
}

}  // namespace

void save_waiting_images(MonitorState& state, bool now) {
    WaitingImages& waiting = state.waiting;
    if (waiting.images.empty() || (!now && state.clock->now_ms() < waiting.next_try_ms)) return;
    while (!waiting.images.empty()) {
        Result<SavedImage> saved = state.store_image(*state.app_handle, waiting.images.front());
        if (saved) {
            (void)take_first_waiting(waiting);
            announce_image(state, saved.value());
        } else if (save_failure_passes(saved.error())) {
            waiting.delay_ms = std::clamp(waiting.delay_ms * 2, kImageRetryFirstMs, kImageRetryLongestMs);
            waiting.next_try_ms = state.clock->now_ms() + waiting.delay_ms;
            return;
        } else {
            // Not a reason that passes (the folder made a file meanwhile): it
            // would fail for good, and holds up those behind it.
            (void)take_first_waiting(waiting);
            note("保存图片失败: " + saved.error().text);
        }
    }
}

void give_up_waiting_images(MonitorState& state) {
    WaitingImages& waiting = state.waiting;
    QString last_error;
    qsizetype lost = 0;
    std::int64_t lost_bytes = 0;
    while (!waiting.images.empty()) {
        const EncodedImage image = take_first_waiting(waiting);
        Result<SavedImage> saved = state.store_image(*state.app_handle, image);
        if (saved) {
            announce_image(state, saved.value());
            continue;
        }
        last_error = saved.error().text;
        ++lost;
        lost_bytes += image.scanlines.size();
    }
    if (lost == 0) return;
    log::error(kMonitorTarget,
               QStringLiteral("%1 copied images (%2) could not be saved before the end and are lost: %3")
                   .arg(lost)
                   .arg(size_text(lost_bytes))
                   .arg(last_error)
                   .toStdString());
}

void drop_monitor_state(MonitorState state) {
    state.app_handle = nullptr;
    state.last_text = QString();
    state.last_image = QByteArray();
    state.reader.reset();
}

ClipboardChange ClipboardChange::text(QString content) {
    ClipboardChange change;
    change.content = std::move(content);
    return change;
}

ClipboardChange ClipboardChange::image(QString file_name, QString file_path) {
    ClipboardChange change;
    change.type = Type::image;
    change.file_name = std::move(file_name);
    change.file_path = std::move(file_path);
    return change;
}

QJsonObject ClipboardChange::payload() const { return text_payload_json(fields()); }

TextPayload ClipboardChange::fields() const {
    if (type == Type::text) return {{"content", content}, {"type", "text"}};
    return {{"file_name", file_name}, {"file_path", file_path}, {"type", "image"}};
}

QString images_dir(const App& app) { return app.dirs().local_data + "/images"; }

Result<void> ensure_images_dir(const App& app) {
    if (app.dirs().local_data.isEmpty()) return fail("获取应用本地数据目录失败");
    const QString dir = images_dir(app);
    const QByteArray native = QFile::encodeName(dir);
    struct stat info;
    // Images saved through a link would land wherever it points.
    if (::lstat(native.constData(), &info) == 0 && S_ISLNK(info.st_mode))
        return fail("the images folder " + debug_path(dir) + " is a symbolic link; no image is saved through it");
    // Whatever else stands there counts as present, a file too; then the save fails.
    if (::stat(native.constData(), &info) == 0) return {};

    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(native.toStdString()), error);
    if (error) return os_failure(error.value());
    note("图片存储目录创建成功: " + debug_path(dir));
    return {};
}

void remove_unfinished_images(const App& app) {
    const QString folder = images_dir(app);
    // Through a link this would remove files of some other folder.
    UniqueFd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    UniqueFd for_listing(::dup(dir.get()));
    DIR* listing = for_listing ? ::fdopendir(for_listing.get()) : nullptr;
    if (!listing) return;
    (void)for_listing.release();  // closedir closes it
    std::vector<QByteArray> names;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (entry->d_type != DT_DIR && name.endsWith(".part")) names.push_back(name);
    }
    ::closedir(listing);
    for (const QByteArray& name : names) {
        const QString path = folder + "/" + QFile::decodeName(name);
        if (::unlinkat(dir.get(), name.constData(), 0) == 0) {
            note("removed unfinished image file: " + debug_path(path));
        } else {
            note("could not remove unfinished image file " + debug_path(path) + ": " +
                 QString::fromStdString(os_error_text(errno)));
        }
    }
}

QString debug_path(const QString& path) {
    QString out = "\"";
    for (qsizetype i = 0; i < path.size(); ++i) {
        char32_t c = path.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < path.size() && path.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(path.at(i), path.at(i + 1));
            ++i;
        }
        switch (c) {
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            case U'\'': out += "\\'"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (QChar::isSurrogate(c) || shown_as_escape(c)) {
            out += "\\u{" + QString::number(static_cast<uint>(c), 16) + "}";
        } else {
            out += QString::fromUcs4(&c, 1);
        }
    }
    return out + "\"";
}

StartingPoint take_starting_point(std::unique_ptr<ClipboardReader> reader, const Clock& clock) {
    StartingPoint start;
    MonitorState& state = start.state;
    state.clock = &clock;
    // Taken before the reads: a change during them makes the first cycle read
    // again, and a read that may have seen that change does not count, so a
    // copy made after this moment is announced.
    const std::optional<std::uint64_t> at_start = reader->change_count();
    state.read_at_change = at_start;
    state.last_full_read_ms = clock.now_ms();
    const auto unchanged = [&] { return !at_start || reader->change_count() == at_start; };

    // Failed reads are silent: the field starts empty and the first cycle
    // announces what it finds.
    Result<QString> text = reader->read_text();
    state.text_each_cycle = read_each_cycle(text);
    if (text && unchanged()) {
        if (text.value().isEmpty()) {
            start.records.push_back("初始化剪贴板文本内容为空");
        } else {
            state.last_text = text.value();
            start.records.push_back("初始化剪贴板文本内容成功: " + length_text(state.last_text));
        }
    }
    Result<ClipboardImage> image = reader->read_image();
    if (image && unchanged()) {
        state.last_image = image.value().rgba;
        state.last_image_width = image.value().width;
        state.last_image_height = image.value().height;
        if (state.last_image.isEmpty()) {
            start.records.push_back("初始化剪贴板图片内容为空");
        } else {
            start.records.push_back("初始化剪贴板图片内容成功: " + QString::number(state.last_image.size()) + " bytes");
        }
    }
    for (QString& notice : reader->take_notices()) start.records.push_back(std::move(notice));
    state.reader = std::move(reader);
    return start;
}

MonitorState read_starting_point(App& app, std::unique_ptr<ClipboardReader> reader, const Clock& clock) {
    StartingPoint start = take_starting_point(std::move(reader), clock);
    start.state.app_handle = &app;
    for (const QString& record : start.records) note(record);
    return std::move(start.state);
}

bool run_monitor_cycle(MonitorState& state) {
    bool read = false;
    bool vouched = false;
    try {
        const std::optional<std::uint64_t> change = state.reader->change_count();
        const std::int64_t now = state.clock->now_ms();
        save_waiting_images(state);
        bool full = unchanged_for(state, change, now) <= std::chrono::milliseconds::zero();
        // The safety net is due, but the reader can vouch for the owner: a
        // full read would only move the same data again.
        if (full && change && change == state.read_at_change && state.reader->owner_unchanged()) {
            state.last_full_read_ms = now;
            full = false;
            vouched = true;
        }
        if (full || state.text_each_cycle) {
            read = true;
            text_step(state);
            log_reader_notices(*state.reader);
        }
        if (full) {
            image_step(state);
            log_reader_notices(*state.reader);
            state.read_at_change = change;
            state.last_full_read_ms = now;
        }
    } catch (const std::exception& e) {
        // Typically no memory for a huge image; the next cycle tries again.
        note(QStringLiteral("monitor cycle failed: ") + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        note(QStringLiteral("monitor cycle failed"));
    }
    return vouched && !read;
}

void monitor_loop(std::stop_token stop, MonitorState state) {
    std::stop_callback interrupt_reads(stop, [reader = state.reader.get()] { reader->interrupt(); });
    try {
        if (Result<void> made = ensure_images_dir(*state.app_handle); !made) {
            // Each image save makes sure of the folder again.
            note("创建图片存储目录失败: " + made.error().text);
        }
    } catch (const std::exception& e) {
        note(QStringLiteral("创建图片存储目录失败: ") + QString::fromLocal8Bit(e.what()));
    }
    remove_unfinished_images(*state.app_handle);
    Pause pause(stop);
    while (!stop.stop_requested()) {
        const bool read_nothing = run_monitor_cycle(state);
        // A cycle that read nothing needs no pause to bound its load.
        if (!read_nothing &&
            !pause.sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(kMonitorPauseMs))) {
            break;
        }
        try {
            // With no owner there is no text to read either.
            if (!state.text_each_cycle || state.reader->known_empty()) wait_while_unchanged(state, pause);
        } catch (const std::exception& e) {
            note(QStringLiteral("monitor cycle failed: ") + QString::fromLocal8Bit(e.what()));
        }
    }
    try {
        give_up_waiting_images(state);
    } catch (const std::exception& e) {
        note(QStringLiteral("monitor cycle failed: ") + QString::fromLocal8Bit(e.what()));
    }
}

namespace {

// The monitor thread starts with the plug-in, long before its setup, and takes
// the starting point at once: a copy made after that moment is announced, and
// only what the clipboard held before it is taken as already seen. The thread
// announces nothing until the setup hands it the application.
class MonitorThread {
public:
    MonitorThread(ReaderFactory make_reader, const Clock& clock) : clock_(clock) {
        try {
            thread_ = std::jthread([this, make = std::move(make_reader)](std::stop_token stop) { run(stop, make); });
        } catch (const std::system_error& e) {
            spawn_error_ = QStringLiteral("failed to spawn thread: ") + QString::fromLocal8Bit(e.what());
        }
    }
    ~MonitorThread() { stop(); }

    Result<void> hand_over(App& app) {
        if (!spawn_error_.isEmpty()) return fail(spawn_error_);
        {
            std::lock_guard lock(mutex_);
            app_ = &app;
        }
        app_given_.notify_all();
        return {};
    }

    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }

private:
    void run(std::stop_token stop, const ReaderFactory& make_reader) {
        StartingPoint start;
        App* app = nullptr;
        {
            std::unique_ptr<ClipboardReader> reader = make_reader();
            // Ends before the loop, which interrupts the reader by itself.
            std::stop_callback interrupt_reads(stop, [r = reader.get()] { r->interrupt(); });
            start = take_starting_point(std::move(reader), clock_);
            std::unique_lock lock(mutex_);
            app_given_.wait(lock, stop, [this] { return app_ != nullptr; });
            app = app_;
        }
        if (!app || stop.stop_requested()) {
            drop_monitor_state(std::move(start.state));
            return;
        }
        start.state.app_handle = app;
        // Only now: records made before the log service's setup would be lost.
        for (const QString& record : start.records) note(record);
        monitor_loop(stop, std::move(start.state));
    }

    const Clock& clock_;
    QString spawn_error_;
    std::mutex mutex_;
    std::condition_variable_any app_given_;
    App* app_ = nullptr;
    std::jthread thread_;  // last: it starts once everything it uses exists
};

// The plug-in's setup hook: the monitor thread, running since the plug-in was
// made, begins its cycles with this application.
Result<void> setup_clipboard_monitor(App& app, MonitorThread& monitor) { return monitor.hand_over(app); }

class ClipboardManagerPlugin final : public Plugin {
public:
    ClipboardManagerPlugin(ReaderFactory make_reader, const Clock& clock) : monitor_(std::move(make_reader), clock) {}

    QString name() const override { return QStringLiteral("clipboard_manager"); }
    Result<void> setup(App& app) override { return setup_clipboard_monitor(app, monitor_); }
    // The thread uses the application handle: it must end before the shell goes.
    void on_exit(App&) override { monitor_.stop(); }

private:
    MonitorThread monitor_;
};

}  // namespace

std::unique_ptr<Plugin> clipboard_manager_plugin(ReaderFactory make_reader, const Clock& clock) {
    return std::make_unique<ClipboardManagerPlugin>(std::move(make_reader), clock);
}

}  // namespace qm
