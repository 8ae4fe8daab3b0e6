#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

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

}  // namespace
}  // namespace qm::platform
