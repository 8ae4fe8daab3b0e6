#include "common/log.h"

namespace qm::log {

const char* level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string format_log_line(Level level, std::string_view target, std::string_view message) {
    const std::string_view level_part = level_text(level);
    std::string line;
    line.reserve(level_part.size() + target.size() + message.size() + 4);
    line += '[';
    line += level_part;
    line += ' ';
    line += target;
    line += "] ";
    line += message;
    return line;
}

void Facility::add_target(std::unique_ptr<Target> target) {
    std::lock_guard lock(mutex_);
    targets_.push_back(std::move(target));
}

void Facility::record(Level level, std::string_view target, std::string_view message) {
    // Lower numbers are less severe; anything below the maximum level is dropped unformatted.
    if (static_cast<int>(level) < static_cast<int>(max_level_)) return;
    const std::string line = format_log_line(level, target, message);
    std::lock_guard lock(mutex_);
    for (const auto& t : targets_) t->write(level, line);
}

namespace {

std::mutex& logger_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Facility>& logger() {
    static std::shared_ptr<Facility> facility;
    return facility;
}

std::shared_ptr<Facility> current() {
    std::lock_guard lock(logger_mutex());
    return logger();
}

}  // namespace

void install(std::shared_ptr<Facility> facility) {
    std::lock_guard lock(logger_mutex());
    logger() = std::move(facility);
}

void uninstall() { install(nullptr); }

void record(Level level, std::string_view target, std::string_view message) {
    // The copy keeps the facility alive while it writes, even if it is replaced meanwhile.
    if (const auto facility = current()) facility->record(level, target, message);
}

}  // namespace qm::log
