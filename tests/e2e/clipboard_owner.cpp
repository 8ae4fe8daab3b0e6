// A clipboard owner for the end-to-end scenarios, where xclip cannot play the
// part: one that is busy for its first request, or one that serves new text
// without taking the clipboard again.
//
//   e2e_clipboard_owner [--first-answer-delay-ms N]
// Standard input, one line each, the text in base64: the first line's text is
// put on the clipboard; each later line's text is served from then on by the
// same owner. "ok" is printed once a line's text is being served.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/platform/x11/test_clipboard_owner.h"

int main(int argc, char** argv) {
    using qm::testing::TestClipboardOwner;
    std::optional<std::chrono::milliseconds> first_delay;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--first-answer-delay-ms")
            first_delay = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    }
    std::unique_ptr<TestClipboardOwner> owner;
    std::string line;
    while (std::getline(std::cin, line)) {
        const QByteArray text = QByteArray::fromBase64(QByteArray::fromStdString(line));
        if (!owner) {
            owner = std::make_unique<TestClipboardOwner>(
                TestClipboardOwner::Options{.targets = {{"UTF8_STRING", text}, {"text/plain;charset=utf-8", text}},
                                            .first_answer_delay = first_delay});
            if (!owner->ok()) {
                std::fprintf(stderr, "no X server\n");
                return 1;
            }
        } else {
            owner->replace("UTF8_STRING", text);
            owner->replace("text/plain;charset=utf-8", text);
        }
        std::printf("ok\n");
        std::fflush(stdout);
    }
    // Standard input closed: keep serving until killed.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
