#include "platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace qm::platform {

void prepare_process() {
    // A closed standard output must never end the process.
    signal(SIGPIPE, SIG_IGN);
    // Chromium refuses its sandbox for root; a root session still gets windows.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

namespace {

struct ThreadCall {
    std::function<void()> fn;
    const char* name;
};

void* thread_entry(void* arg) {
    auto* call = static_cast<ThreadCall*>(arg);
    pthread_setname_np(pthread_self(), call->name);
    call->fn();
    return nullptr;
}

}  // namespace

Result<void> run_on_thread(const char* name, std::size_t stack_size, std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    ThreadCall call{std::move(fn), name};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, thread_entry, &call);
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(QStringLiteral("%1 (os error %2)").arg(QString::fromLocal8Bit(std::strerror(rc))).arg(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace qm::platform
