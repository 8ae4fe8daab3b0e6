#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>

namespace qm::platform {
namespace {

QByteArray wait_for_file(const QString& path) {
    for (int i = 0; i < 100; ++i) {
        QFile file(path + ".done");
        if (file.exists()) {
            QFile out(path);
            out.open(QIODevice::ReadOnly);
            return out.readAll();
        }
        QThread::msleep(50);
    }
    return {};
}

TEST(SpawnDetached, TheNewProcessGetsTheArgumentsAndNoInheritedDescriptor) {
    QTemporaryDir dir;
    const QString out = dir.filePath("fds");
    // An open descriptor without close-on-exec, as sockets of a running program are.
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto started = spawn_detached("/bin/sh", {"-c", "ls /proc/$$/fd > \"$1\"; echo \"$2\" >> \"$1\"; touch \"$1.done\"",
                                              "sh", out, "second argument"});
    close(leaky);
    ASSERT_TRUE(started.ok()) << started.error().text.toStdString();
    const QList<QByteArray> lines = wait_for_file(out).split('\n');
    ASSERT_GE(lines.size(), 4);
    const QList<QByteArray> fds(lines.begin(), lines.end() - 2);
    // 0 to 2, and what the shell itself opens for the redirection (10 and up).
    EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2"));
    for (const QByteArray& fd : fds) EXPECT_TRUE(fd.toInt() <= 2 || fd.toInt() >= 10) << fd.toStdString();
    EXPECT_FALSE(fds.contains(QByteArray::number(leaky)));
    EXPECT_EQ(lines[lines.size() - 2], "second argument");
}

TEST(SpawnDetached, AProgramThatCannotRunIsAnError) {
    auto started = spawn_detached("/nonexistent/quillmark", {});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text, "No such file or directory (os error 2)");
}

// Lets this process write core files, as a shell with `ulimit -c unlimited`
// would start it; false when the hard limit allows none.
bool allow_core_files() {
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_CORE, &limit) == 0;
}

// In a child process, since a limit once lowered cannot be raised again
// without privilege: turns core files off, then checks the soft and hard limit
// and what a process started afterwards (as the web engine's are) inherits.
void expect_core_files_off_after(const char* name, void (*turn_off)(), const QString& out) {
    EXPECT_EXIT(
        {
            turn_off();
            rlimit limit{};
            if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) {
                std::fprintf(stderr, "core-file limit %llu, hard %llu\n",
                             static_cast<unsigned long long>(limit.rlim_cur),
                             static_cast<unsigned long long>(limit.rlim_max));
                std::_Exit(1);
            }
            const auto started =
                spawn_detached("/bin/sh", {"-c", "{ ulimit -Sc; ulimit -Hc; } > \"$1\"; touch \"$1.done\"", "sh", out});
            const QByteArray inherited = started.ok() ? wait_for_file(out) : QByteArray();
            std::fprintf(stderr, "a process started afterwards: %s\n", inherited.constData());
            std::_Exit(inherited == "0\n0\n" ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
}

TEST(CoreFiles, AreOffForTheProcessAndWhatItStartsAfterwards) {
    if (!allow_core_files()) GTEST_SKIP() << "the hard core-file limit here is already 0";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QTemporaryDir dir;
    expect_core_files_off_after(
        "disable_core_dumps", [] { (void)disable_core_dumps(); }, dir.filePath("direct"));
    // What run() calls first.
    expect_core_files_off_after("prepare_process", prepare_process, dir.filePath("prepared"));
}

}  // namespace
}  // namespace qm::platform
