#pragma once
// Display text of a system error number. Header-only and free of Qt, so that
// the texts reader's fuzz build needs nothing beside it.
#include <string.h>

#include <cctype>
#include <string>

namespace qm {

// The system's message for an errno value ("No such file or directory").
inline std::string os_error_message(int code) {
    char buffer[256];
    // GNU strerror_r: answers a pointer that may or may not be `buffer`.
    std::string message = strerror_r(code, buffer, sizeof buffer);
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    return message;
}

// The same as "<message> (os error <code>)".
inline std::string os_error_text(int code) {
    return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace qm
