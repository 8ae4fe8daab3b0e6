#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/os_error.h"

namespace qm::platform {

namespace {

// A launcher may start us with a standard stream closed; the next descriptor
// opened (the X connection) would take its number and receive the log lines.
void fill_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0) continue;
        if (null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

}  // namespace

Result<void> disable_core_dumps() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) return fail(QString::fromStdString(os_error_text(errno)));
    return {};
}

void prepare_process() {
    if (auto disabled = disable_core_dumps(); !disabled)
        std::fprintf(stderr, "cannot turn core files off: %s\n", qPrintable(disabled.error().text));
    fill_closed_standard_streams();
    // Room beside the web engine's descriptors and what the pages may hold.
    if (auto raised = raise_open_file_limit(); !raised)
        std::fprintf(stderr, "cannot raise the limit on open files: %s\n", qPrintable(raised.error().text));
    // The history and the copied images are the user's alone.
    umask(077);
    // A closed standard output must never end the process.
    signal(SIGPIPE, SIG_IGN);
    // Chromium refuses its sandbox for root; a root session still gets windows.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

namespace {

int termination_pipe[2] = {-1, -1};

void on_termination_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    (void)!write(termination_pipe[1], &byte, 1);
    // Ending may hang: the next one ends the process as before.
    signal(number, SIG_DFL);
    errno = saved;
}

}  // namespace

int watch_termination_signals() {
    if (termination_pipe[0] >= 0) return termination_pipe[0];
    if (pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
    return termination_pipe[0];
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
    if (rc != 0) return fail(QString::fromStdString(os_error_text(rc)));
    pthread_join(thread, nullptr);
    return {};
}

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
void close_inherited_descriptors(int keep) {
    if (keep > 3) close_range(3, keep - 1, 0);
    if (close_range(keep + 1, ~0U, 0) == 0) return;
    const int limit = static_cast<int>(sysconf(_SC_OPEN_MAX));
    for (int fd = keep + 1; fd < limit; ++fd) close(fd);
}

}  // namespace

Result<void> spawn_detached(const QString& program, const QStringList& arguments) {
    std::vector<std::string> storage;
    storage.push_back(program.toStdString());
    for (const QString& a : arguments) storage.push_back(a.toStdString());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The exec's failure comes back through a pipe that a successful exec closes.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(report[0]);
        close(report[1]);
        return fail(QString::fromLocal8Bit(std::strerror(err)));
    }
    if (pid == 0) {
        close(report[0]);
        close_inherited_descriptors(report[1]);
        setsid();
        execv(argv[0], argv.data());
        const int err = errno;
        (void)!write(report[1], &err, sizeof err);
        _exit(127);
    }
    close(report[1]);
    int err = 0;
    ssize_t n;
    do n = read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n > 0) {
        waitpid(pid, nullptr, 0);
        return fail(QString::fromStdString(os_error_text(err)));
    }
    return {};
}

}  // namespace qm::platform
