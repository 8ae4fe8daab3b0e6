#pragma once
// The clipboard monitor: a thread that reads the clipboard in cycles, saves
// each new image as a PNG file and announces each new text or image to the
// pages with the event "clipboard-change".
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "core/change_journal.h"
#include "core/plugin.h"
#include "monitor/clipboard_image.h"
#include "platform/clipboard_reader.h"
#include "platform/clock.h"

namespace qm {

class App;

inline constexpr std::string_view kMonitorTarget = "quillmark_lib::clipboard_monitor";
inline constexpr char kClipboardChangeEvent[] = "clipboard-change";
inline constexpr int kMonitorPauseMs = 200;
// While the reader reports no change, a cycle reads the image only this often:
// some owners replace their data without taking the selection again.
inline constexpr std::int64_t kFullReadEveryMs = 3000;
// A text up to this many UTF-16 code units is read at every cycle, whatever
// the reader reports: an owner may serve another text without taking the
// clipboard again, and a short text costs little to move. A longer one is
// read as the image is.
inline constexpr qsizetype kTextReadEachCycle = 64 * 1024;
// How long one wait lasts while the clipboard has no owner: the reader wakes
// the monitor when one comes, so this only bounds a single sleep.
inline constexpr std::chrono::milliseconds kWaitForAnOwner = std::chrono::hours(24);

// A save that failed for a reason that passes is tried again after this long,
// doubling up to the longest wait, for as long as it takes.
inline constexpr std::int64_t kImageRetryFirstMs = 200;
inline constexpr std::int64_t kImageRetryLongestMs = 5000;
// What the images waiting for their save may hold in memory, counted in their
// compressed bytes: as much as the journal keeps of the copies waiting for the
// history page. An image past it is lost, with a warning.
inline constexpr std::int64_t kMaxWaitingImageBytes = ChangeJournal::kDefaultMaxWaitingBytes;

using ReaderFactory = std::function<std::unique_ptr<ClipboardReader>()>;

// Copied images whose save failed for a reason that passes (a full disk), in
// the order they were copied: each is saved, and announced, once the save
// goes through, the first first.
struct WaitingImages {
    std::deque<EncodedImage> images;
    std::int64_t bytes = 0;
    std::int64_t next_try_ms = 0;
    std::int64_t delay_ms = 0;
    bool past_bound_told = false;
};

// Owned by the monitor thread alone once the thread runs.
struct MonitorState {
    App* app_handle = nullptr;
    QString last_text;      // empty: no text seen
    QByteArray last_image;  // RGBA bytes; empty: no image seen
    std::uint32_t last_image_width = 0;
    std::uint32_t last_image_height = 0;

    std::unique_ptr<ClipboardReader> reader;
    const Clock* clock = nullptr;
    // The reader's change count and the time of the last cycle that read in full.
    std::optional<std::uint64_t> read_at_change;
    std::int64_t last_full_read_ms = 0;
    // The last text read was short: the next cycle reads the text again.
    bool text_each_cycle = false;

    WaitingImages waiting;
    std::int64_t max_waiting_image_bytes = kMaxWaitingImageBytes;
    // Writes an image's file: tests put a full disk in front of it.
    std::function<Result<SavedImage>(const App&, const EncodedImage&)> store_image = store_clipboard_image;
};

// Releases a state that never reached the monitor loop: the handle, the
// text, the image bytes, then the reader.
void drop_monitor_state(MonitorState state);

// The payload of "clipboard-change": a new text, or the file of a new image.
struct ClipboardChange {
    enum class Type { text, image };
    Type type = Type::text;
    QString content;               // text
    QString file_name, file_path;  // image

    static ClipboardChange text(QString content);
    static ClipboardChange image(QString file_name, QString file_path);
    // {content, type} or {file_name, file_path, type}, all strings.
    QJsonObject payload() const;
    TextPayload fields() const;
};

// <local data>/images
QString images_dir(const App& app);
// Creates the images folder with its parents when nothing stands at its path;
// refuses a symbolic link there with an error saying so.
Result<void> ensure_images_dir(const App& app);
// A path between double quotes with quotes, backslashes and invisible
// characters escaped, as the records of the monitor show paths.
QString debug_path(const QString& path);

// Removes the ".part" files that a save cut short (the process killed) left
// in the images folder.
void remove_unfinished_images(const App& app);

// The starting point and the records it gives, kept until the log is set up.
struct StartingPoint {
    MonitorState state;  // without the application handle
    std::vector<QString> records;
};
// Reads what the clipboard holds now as the starting point, without announcing
// it. A read during which the reader saw a change does not count: it may have
// seen a copy made after the starting point.
StartingPoint take_starting_point(std::unique_ptr<ClipboardReader> reader, const Clock& clock);
// The same with the application handle, logging the records at once.
MonitorState read_starting_point(App& app, std::unique_ptr<ClipboardReader> reader, const Clock& clock);
// One cycle: the text step, then the image step; each only when due (see
// above). Never throws. True when it read nothing because the reader vouched
// for the owner: no pause needs to follow then.
bool run_monitor_cycle(MonitorState& state);
// Tries the images waiting for their save, first to last, when a try is due
// (or at once with `now`): each saved is announced; at the first that still
// cannot be saved the next try is put off.
void save_waiting_images(MonitorState& state, bool now = false);
// At the end: one last try of each waiting image; what still cannot be saved
// is counted in an Error record.
void give_up_waiting_images(MonitorState& state);
// The monitor thread's body: the images folder once, then cycles with a pause
// after each until a stop is requested. While the reader reports no change and
// the text is not read at every cycle, the thread sleeps through the pauses,
// waking for the images that wait to be saved again.
void monitor_loop(std::stop_token stop, MonitorState state);

// The plug-in "clipboard_manager". Its thread starts with the plug-in and
// takes the starting point at once, so a copy made while the rest of the
// program starts is announced; it cycles once `setup_clipboard_monitor` has
// handed it the application. It stops and is joined at the exit event or when
// the plug-in goes, whichever comes first.
std::unique_ptr<Plugin> clipboard_manager_plugin(ReaderFactory make_reader, const Clock& clock);
inline std::unique_ptr<Plugin> clipboard_manager_plugin() {
    return clipboard_manager_plugin(&system_clipboard_reader, Clock::system());
}

}  // namespace qm
