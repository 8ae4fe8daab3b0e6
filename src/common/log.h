#pragma once
// The log facility: one formatter, several targets, a level filter, and a
// process-wide logger that accepts records from any thread.
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::log {

enum class Level : int { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

const char* level_text(Level level);  // "INFO", ...

// A line never grows past this, its truncation mark included: a caller that
// logs a huge text (a page, a copied text) must not fill the disk.
inline constexpr std::size_t kMaxLogLineBytes = 64 * 1024;
// Of that, the target's share; the rest is left for the message.
inline constexpr std::size_t kMaxLogTargetBytes = 1024;

// "[" level " " target "] " message, one line whatever the record holds: line
// breaks, other control characters and the invisible line and direction marks
// in the target or message are written as escapes ("\n", "\r", "\t",
// "\u{1b}"), bytes that are not UTF-8 as U+FFFD, and a text cut short to fit
// kMaxLogLineBytes ends in " [… N more bytes]". Text without such characters
// comes out unchanged.
std::string format_log_line(Level level, std::string_view target, std::string_view message);

class Target {
public:
    virtual ~Target() = default;
    // Receives one formatted line (without the line feed). Must not throw.
    virtual void write(Level level, const std::string& line) = 0;
};

class Facility {
public:
    void add_target(std::unique_ptr<Target> target);
    void set_max_level(Level level) { max_level_ = level; }
    Level max_level() const { return max_level_; }
    // Formats once and hands the line to every target in order, under one lock,
    // so lines from different threads never interleave.
    void record(Level level, std::string_view target, std::string_view message);

private:
    Level max_level_ = Level::Info;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Target>> targets_;
};

// Process-wide logger. Records made before install() are dropped.
void install(std::shared_ptr<Facility> facility);
void uninstall();
void record(Level level, std::string_view target, std::string_view message);
inline void info(std::string_view target, std::string_view message) { record(Level::Info, target, message); }
inline void error(std::string_view target, std::string_view message) { record(Level::Error, target, message); }

}  // namespace qm::log
