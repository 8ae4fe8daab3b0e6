// Costs of the clipboard monitor. Run through bench/monitor, which provides an
// X server and puts the image on the clipboard.
//
//   bench_monitor make-png <file>        writes the 3840x2160 test image
//   bench_monitor cpu <seconds>          monitor CPU with and without the change gate
//   bench_monitor save <runs>            PNG save time of the test image
//   bench_monitor owner <delay-ms> <file>  owns the clipboard with the file's
//                                        text, answering each request after the delay
#include <time.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "core/app.h"
#include "monitor/clipboard_image.h"
#include "monitor/clipboard_monitor.h"
#include "platform/paths.h"
#include "platform/x11/clipboard_reader_x11.h"
#include "tests/platform/x11/test_clipboard_owner.h"

namespace {

using namespace qm;

// The test image is 4K UHD. Its RGBA buffer is 4 * 3840 * 2160 = 33,177,600 bytes.
constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;

// Something like a screenshot: soft gradients, flat panels and lines of "text".
ClipboardImage test_image() {
    ClipboardImage image;
    image.width = kWidth;
    image.height = kHeight;
    // Starting the product from qsizetype{4} makes the arithmetic signed 64-bit rather than 32-bit
    // unsigned.
    image.rgba.resize(qsizetype{4} * kWidth * kHeight);
    auto* p = reinterpret_cast<unsigned char*>(image.rgba.data());
    // A fixed seed gives the same pixels on every run, so save timings and file sizes compare
    // between runs.
    std::uint32_t seed = 2024;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x, p += 4) {
            // Background gradient: red runs from 30 at x = 0 to 30 + 3839 * 120 / 3840 = 149 at
            // the right edge, and green from 60 at the top to 159 at the bottom.
            p[0] = static_cast<unsigned char>(30 + x * 120 / kWidth);
            p[1] = static_cast<unsigned char>(60 + y * 100 / kHeight);
            p[2] = 180;
            p[3] = 255;
            if (x > 400 && x < 3400 && y > 200 && y < 1900) p[0] = p[1] = p[2] = 248;  // a window
            // Sixteen rows out of every 28 hold text, only inside the window's rows, leaving
            // 12-row gaps like line spacing.
            const bool text_row = y > 240 && y < 1860 && (y % 28) < 16;
            if (text_row && x > 440 && x < 3300) {
                // A linear congruential step; unsigned arithmetic wraps it modulo 2^32.
                seed = seed * 1103515245 + 12345;
                // About two pixels in five of a text row turn dark gray, between 20 and 79. This
                // gives noisy detail that compresses worse than the flat panels.
                if ((seed >> 16) % 5 < 2) p[0] = p[1] = p[2] = static_cast<unsigned char>(20 + (seed >> 8) % 60);
            }
        }
    }
    return image;
}

// An App with no windows. Events it receives are only counted through emit_all, and run_on_main
// runs the function at once on the calling thread.
class BenchApp : public App, public EventSink {
public:
    // All three folders are the one temporary directory, so images saved through this app land
    // there and vanish with it.
    explicit BenchApp(const QString& local_data) { dirs_.config = dirs_.data = dirs_.local_data = local_data; }
    const AppContext& context() const override { return context_; }
    const AppDirs& dirs() const override { return dirs_; }
    EventSink& events() override { return *this; }
    Window* window(const QString&) override { return nullptr; }
    QStringList window_labels() const override { return {}; }
    Result<Window*> create_window(const WindowConfig&) override { return fail("none"); }
    void send_channel(const QString&, qint64, const QJsonValue&) override {}
    void run_on_main(std::function<void()> fn) override { fn(); }
    void request_exit(int) override {}
    Result<void> restart() override { return fail("none"); }
    Result<void> emit_all(const QString&, const QJsonValue&) override {
        ++broadcasts;
        return {};
    }
    // Atomic, so the measuring thread can read it while emit_all may run on another thread.
    std::atomic<int> broadcasts{0};

private:
    AppContext context_;
    AppDirs dirs_;
};

// The scheduler's exact figures, not the tick-sampled ones of getrusage.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Counts only the calling thread. CountingReader uses it so each read is charged to the thread
// that performs it, even while other threads run.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The X11 reader, counting its image reads; with the change count hidden when
// ungated, so that every cycle reads in full.
class CountingReader : public ClipboardReader {
public:
    // The two counters belong to monitor_cpu and are held by reference. The plug-in that owns this
    // reader is declared after them there, so it is destroyed first.
    CountingReader(std::unique_ptr<ClipboardReader> inner, bool gated, std::atomic<int>& reads,
                   std::atomic<std::int64_t>& read_cpu_ns)
        : inner_(std::move(inner)), gated_(gated), reads_(reads), read_cpu_ns_(read_cpu_ns) {}
    Result<QString> read_text() override {
        const double c0 = thread_cpu_seconds();
        auto text = inner_->read_text();
        // Text reads add to the same total as image reads, which is why ms_per_read is the CPU of
        // text plus image per image read.
        read_cpu_ns_ += static_cast<std::int64_t>((thread_cpu_seconds() - c0) * 1e9);
        return text;
    }
    Result<ClipboardImage> read_image() override {
        // Counted before the call, so a failed read counts too.
        ++reads_;
        const double c0 = thread_cpu_seconds();
        auto image = inner_->read_image();
        read_cpu_ns_ += static_cast<std::int64_t>((thread_cpu_seconds() - c0) * 1e9);
        return image;
    }
    // Without a change count the monitor has nothing to compare, so each cycle must read the image
    // in full.
    std::optional<std::uint64_t> change_count() override { return gated_ ? inner_->change_count() : std::nullopt; }
    bool wait_for_change(std::chrono::milliseconds timeout) override {
        // Ungated, it reports no change at once without asking the X11 reader.
        return gated_ && inner_->wait_for_change(timeout);
    }
    // Forwarded in both modes, so on_exit can wake a blocked inner reader.
    void interrupt() override { inner_->interrupt(); }

private:
    std::unique_ptr<ClipboardReader> inner_;
    bool gated_;
    std::atomic<int>& reads_;
    std::atomic<std::int64_t>& read_cpu_ns_;
};

struct CpuFigure {
    double percent = 0;  // of one core
    int image_reads = 0;
    double ms_per_read = 0;  // CPU of one full read (text and image)
};

// Runs the real clipboard monitor plug-in for the given seconds over an X11 reader wrapped in
// CountingReader. It reports the process CPU and the image reads made during that window.
CpuFigure monitor_cpu(bool gated, int seconds) {
    QTemporaryDir dir;
    BenchApp app(dir.path());
    std::atomic<int> reads{0};
    std::atomic<std::int64_t> read_cpu_ns{0};
    auto plugin = clipboard_manager_plugin(
        [&] {
            return std::make_unique<CountingReader>(std::make_unique<X11ClipboardReader>(), gated, reads, read_cpu_ns);
        },
        Clock::system());
    if (auto started = plugin->setup(app); !started) {
        std::fprintf(stderr, "monitor did not start: %s\n", qPrintable(started.error().text));
        std::exit(1);
    }
    // The snapshot is taken after setup, so reads made while starting are left out.
    const double cpu_before = cpu_seconds();
    const int reads_before = reads;
    const std::int64_t read_ns_before = read_cpu_ns;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpu_seconds() - cpu_before;
    const int reads_during = reads - reads_before;
    const double read_ms = (read_cpu_ns - read_ns_before) / 1e6;
    // Stops the monitor while app and the counters that the factory lambda captured by reference
    // are still alive.
    plugin->on_exit(app);
    // Any event means the clipboard changed during the run, so the figures include work beyond
    // steady polling.
    if (app.broadcasts != 0) std::fprintf(stderr, "warning: %d events during the measurement\n", app.broadcasts.load());
    // Example: 0.08 s of CPU over 10 s gives 0.8 % of a core. With zero reads the per-read figure
    // is 0 rather than a division by zero.
    return {100.0 * used / seconds, reads_during, reads_during ? read_ms / reads_during : 0.0};
}

// What a thread costs here that only pauses between cycles: the floor under
// any figure above, high on virtual machines where each wake-up is dear.
double pause_only_cpu(int seconds) {
    const double before = cpu_seconds();
    std::jthread idle([](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any pause;
        while (!stop.stop_requested()) {
            std::unique_lock lock(mutex);
            // The predicate never holds, so each wait ends only at the timeout or on a stop
            // request. The loop then re-checks stop and pauses again.
            pause.wait_for(lock, stop, std::chrono::milliseconds(kMonitorPauseMs), [] { return false; });
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    idle.request_stop();
    idle.join();
    // Process CPU, so the main thread and the thread's start-up are in the figure as well.
    return 100.0 * (cpu_seconds() - before) / seconds;
}

// Reads the clipboard once up front, so a missing image fails before any measurement. The gated
// run comes first, then the ungated one, each with its own plug-in and temporary directory.
int run_cpu(int seconds) {
    X11ClipboardReader probe;
    const auto image = probe.read_image();
    if (!image) {
        std::fprintf(stderr, "no image on the clipboard: %s\n", qPrintable(image.error().text));
        return 1;
    }
    std::printf("clipboard image: %ux%u\n", image.value().width, image.value().height);
    const CpuFigure with_gate = monitor_cpu(true, seconds);
    const CpuFigure without_gate = monitor_cpu(false, seconds);
    std::printf(
        "monitor CPU over %d s, change gate on:  %.2f %% of a core, %d full reads of %.1f ms CPU each "
        "(goal < 1 %%)\n",
        seconds, with_gate.percent, with_gate.image_reads, with_gate.ms_per_read);
    std::printf("monitor CPU over %d s, change gate off: %.2f %% of a core, %d full reads of %.1f ms CPU each\n",
                seconds, without_gate.percent, without_gate.image_reads, without_gate.ms_per_read);
    std::printf("floor: a thread that only pauses %d ms between cycles: %.2f %% of a core\n", kMonitorPauseMs,
                pause_only_cpu(seconds));
    return 0;
}

// Saves the test image runs times through save_clipboard_image, deleting each file, and reports
// medians of wall time and process CPU time.
int run_save(int runs) {
    QTemporaryDir dir;
    BenchApp app(dir.path());
    const ClipboardImage image = test_image();
    std::vector<double> ms;
    std::vector<double> cpu_ms;
    qint64 size = 0;
    for (int i = 0; i < runs; ++i) {
        const double c0 = cpu_seconds();  // the process: the save uses helper threads
        const auto t0 = std::chrono::steady_clock::now();
        auto saved = save_clipboard_image(app, image, Clock::system());
        const auto t1 = std::chrono::steady_clock::now();
        cpu_ms.push_back((cpu_seconds() - c0) * 1000);
        if (!saved) {
            std::fprintf(stderr, "save failed: %s\n", qPrintable(saved.error().text));
            return 1;
        }
        // The size reported is that of the last run's file. Each file is removed so runs do not
        // accumulate files.
        size = QFileInfo(saved.value().file_path).size();
        QFile::remove(saved.value().file_path);
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // Sorted so the middle element is the median: with 9 runs, index 4, the fifth of nine.
    std::sort(ms.begin(), ms.end());
    std::sort(cpu_ms.begin(), cpu_ms.end());
    std::printf(
        "PNG save of %ux%u: median %.1f ms (CPU %.1f ms in all threads), best %.1f ms over %d runs, %.1f MB file "
        "(goal < 150 ms)\n",
        kWidth, kHeight, ms[ms.size() / 2], cpu_ms[cpu_ms.size() / 2], ms.front(), runs, size / 1e6);
    return 0;
}

// A slow owner for bench/capture: serves the text until killed.
int run_slow_owner(int delay_ms, const char* path) {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) return 1;
    qm::testing::TestClipboardOwner owner(qm::testing::TestClipboardOwner::Options{
        .targets = {{"UTF8_STRING", file.readAll()}}, .answer_delay = std::chrono::milliseconds(delay_ms)});
    if (!owner.ok()) return 1;
    // The flushed line tells a waiting script that ownership is in place. stdout may be a pipe,
    // which would otherwise buffer it.
    std::printf("owning\n");
    std::fflush(stdout);
    while (!owner.broken()) std::this_thread::sleep_for(std::chrono::seconds(1));  // ends with the X server
    return 0;
}

}  // namespace

// Dispatches on the first argument. A missing or unknown mode, or make-png or owner without their
// file arguments, prints usage and returns 2.
int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "make-png") == 0 && argc > 2) {
        const ClipboardImage image = test_image();
        auto written = write_png_file(QString::fromLocal8Bit(argv[2]), image.rgba, image.width, image.height);
        if (!written) std::fprintf(stderr, "%s\n", qPrintable(written.error().text));
        return written ? 0 : 1;
    }
    // Seconds default to 10, and runs on the next line to 9. std::atoi gives 0 for a non-numeric
    // argument.
    if (std::strcmp(mode, "cpu") == 0) return run_cpu(argc > 2 ? std::atoi(argv[2]) : 10);
    if (std::strcmp(mode, "save") == 0) return run_save(argc > 2 ? std::atoi(argv[2]) : 9);
    if (std::strcmp(mode, "owner") == 0 && argc > 3) return run_slow_owner(std::atoi(argv[2]), argv[3]);
    std::fprintf(stderr, "usage: %s make-png <file> | cpu [seconds] | save [runs] | owner <delay-ms> <file>\n",
                 argv[0]);
    return 2;
}
