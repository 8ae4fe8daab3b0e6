/*
 * Checks that InstanceLock::take allows one holder per folder and makes the folder when it is
 * missing. A second take reports HeldByAnother, whether it comes from this process or from a
 * forked child, until the holder releases the lock or is destroyed. The lock's descriptor must not
 * reach a program started with exec. A path that cannot become a folder gives Failed, with the
 * path in its error.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace qm::platform {
namespace {

using Outcome = InstanceLock::Outcome;

// Whether a process of its own (another open of the folder) would get the lock now.
bool free_for_another_process(const QString& dir) {
    const pid_t pid = fork();
    // The child exits 0 only if its own take succeeds. _exit skips the atexit handlers and static
    // destructors of the copied test state.
    if (pid == 0) _exit(InstanceLock::take(dir).outcome() == Outcome::Taken ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashed or was killed counts as not getting the lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InstanceLock, OneHolderPerFolderUntilItLetsGoOrEnds) {
    QTemporaryDir root;
    // Two levels that do not exist yet: take must create the whole path.
    const QString dir = root.filePath("config/com.example.app");  // missing: made
    InstanceLock first = InstanceLock::take(dir);
    ASSERT_EQ(first.outcome(), Outcome::Taken) << first.error().toStdString();
    EXPECT_TRUE(QFileInfo(dir).isDir());

    // The lock is refused in this process too, not only in another one.
    EXPECT_EQ(InstanceLock::take(dir).outcome(), Outcome::HeldByAnother);
    EXPECT_FALSE(free_for_another_process(dir));
    // Another set of folders is another program.
    EXPECT_EQ(InstanceLock::take(root.filePath("other")).outcome(), Outcome::Taken);

    first.release();
    EXPECT_TRUE(free_for_another_process(dir));
    {
        // This lock is held only within the block; its destructor must free it, and the take after
        // the block checks that.
        InstanceLock again = InstanceLock::take(dir);
        EXPECT_EQ(again.outcome(), Outcome::Taken);
    }
    // Gone with its holder.
    EXPECT_EQ(InstanceLock::take(dir).outcome(), Outcome::Taken);
}

TEST(InstanceLock, IsNotInheritedByAProgramItStarts) {
    QTemporaryDir root;
    const QString dir = root.filePath("config");
    InstanceLock lock = InstanceLock::take(dir);
    ASSERT_EQ(lock.outcome(), Outcome::Taken);
    // The started program lists its descriptors that refer to the folder.
    const QString out = root.filePath("inherited");
    const pid_t pid = fork();
    if (pid == 0) {
        // The shell resolves each of its own descriptor links under /proc and writes those that
        // point at the folder into the out file, so the file must stay empty.
        execl("/bin/sh", "sh", "-c",
              "for f in /proc/$$/fd/*; do [ \"$(readlink \"$f\")\" = \"$1\" ] && echo \"$f\"; done > \"$2\"", "sh",
              QFile::encodeName(dir).constData(), QFile::encodeName(out).constData(), nullptr);
        // Reached only if execl fails.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    QFile listing(out);
    ASSERT_TRUE(listing.open(QIODevice::ReadOnly));
    EXPECT_EQ(listing.readAll(), QByteArray());
}

TEST(InstanceLock, AFolderThatCannotBeMadeFailsWithItsReason) {
    QTemporaryDir root;
    const QString file = root.filePath("a-file");
    QFile(file).open(QIODevice::WriteOnly);
    // First the plain file itself, then a path below it; neither can be made a folder.
    for (const QString& dir : {file, file + "/below"}) {
        InstanceLock lock = InstanceLock::take(dir);
        EXPECT_EQ(lock.outcome(), Outcome::Failed) << dir.toStdString();
        EXPECT_TRUE(lock.error().contains(dir)) << lock.error().toStdString();
    }
}

}  // namespace
}  // namespace qm::platform
