/*
 * Tests the two ways of opening a path with no symbolic links on it: open_without_links, described
 * in a test comment as using the kernel's openat2, and open_by_walk, described as a walk of
 * O_NOFOLLOW opens. Both must report the same errno for each path and flag mix. Removal is also
 * tested: open_parent gives a folder descriptor and an entry name, and remove_entry deletes that
 * entry, recursively on request, unlinking links without touching their targets. Each test builds
 * its tree under a canonical temporary root.
 */
#include "platform/confined_fs.h"

#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace qm {
namespace {

// The kernel's openat2 and the walk of O_NOFOLLOW opens answer alike.
TEST(ConfinedFs, BothWaysRefuseEveryLinkOnThePath) {
    QTemporaryDir tmp;
    // Resolving links in the temporary path itself means the only links on any tested path are the
    // ones made below; a linked temporary folder would otherwise turn every expected 0 into ELOOP.
    const QString root = QFileInfo(tmp.path()).canonicalFilePath();
    ASSERT_TRUE(QDir().mkpath(root + "/dir/sub"));
    QFile file(root + "/dir/file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QFile::link(root + "/dir", root + "/dir_link"));
    ASSERT_TRUE(QFile::link(root + "/dir/file", root + "/dir/file_link"));
    // The target never exists, so an O_CREAT that followed this link would create dir/nothing,
    // which is checked afterwards.
    ASSERT_TRUE(QFile::link(root + "/dir/nothing", root + "/dir/dangling"));
    struct Case {
        QString path;
        int flags;
        int error;  // 0: opens
    };
    const std::vector<Case> cases = {
        {"/dir/file", O_RDONLY, 0},
        {"/dir/file", O_PATH, 0},
        {"/dir/sub", O_RDONLY | O_DIRECTORY, 0},
        {"/dir/file_link", O_RDONLY, ELOOP},
        {"/dir/file_link", O_PATH, ELOOP},
        {"/dir_link/file", O_RDONLY, ELOOP},
        {"/dir_link/file", O_PATH, ELOOP},
        {"/dir/dangling", O_WRONLY | O_CREAT, ELOOP},
        {"/dir/absent", O_RDONLY, ENOENT},
        {"/dir/file/below", O_RDONLY, ENOTDIR},
    };
    for (const Case& c : cases) {
        // Paths repeat with different flags, so a failure is labelled with its path.
        SCOPED_TRACE(c.path.toStdString());
        const QByteArray path = QFile::encodeName(root + c.path);
        // Only the error field is compared; the 0600 mode matters only for the O_CREAT case.
        EXPECT_EQ(open_without_links(path, c.flags, 0600).error, c.error);
        EXPECT_EQ(open_by_walk(path, c.flags, 0600).error, c.error);
    }
    EXPECT_FALSE(QFileInfo::exists(root + "/dir/nothing")) << "nothing created through the dangling link";
}

TEST(ConfinedFs, RemovingAFolderRemovesTheLinksInItNotTheirTargets) {
    QTemporaryDir tmp;
    const QString root = QFileInfo(tmp.path()).canonicalFilePath();
    ASSERT_TRUE(QDir().mkpath(root + "/outside"));
    ASSERT_TRUE(QDir().mkpath(root + "/tree/a/b"));
    QFile kept(root + "/outside/kept");
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    ASSERT_TRUE(QFile::link(root + "/outside", root + "/tree/a/out"));
    ASSERT_TRUE(QFile::link(root + "/outside/kept", root + "/tree/a/b/kept"));

    Parent parent = open_parent(QFile::encodeName(root + "/tree"));
    ASSERT_TRUE(parent.dir);
    // Errors come back as errno values, 0 on success: without recursion a non-empty folder gives
    // ENOTEMPTY.
    EXPECT_EQ(remove_entry(parent.dir.fd.get(), parent.name, false), ENOTEMPTY);
    EXPECT_EQ(remove_entry(parent.dir.fd.get(), parent.name, true), 0);
    EXPECT_FALSE(QFileInfo::exists(root + "/tree"));
    EXPECT_TRUE(QFileInfo::exists(root + "/outside/kept"));
    // The parent descriptor stays usable after the removal, and a second removal finds nothing, so
    // ENOENT.
    EXPECT_EQ(remove_entry(parent.dir.fd.get(), parent.name, true), ENOENT);
}

// A tree deeper than the descriptors a process may hold is still removed:
// the removal keeps no folder open on its way down.
TEST(ConfinedFs, RemovingADeepTreeHoldsFewDescriptors) {
    QTemporaryDir tmp;
    const QString root = QFileInfo(tmp.path()).canonicalFilePath();
    // 300 nested folders, far deeper than the limit of 64 descriptors set below.
    const QString deepest = root + "/tree" + QString("/d").repeated(300);
    ASSERT_TRUE(QDir().mkpath(deepest));
    // Files at the bottom and near the top make folders non-empty at both ends of the descent.
    for (const QString& folder : {deepest, root + "/tree/d/d"}) {
        QFile file(folder + "/file");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A link at the bottom points back at the root; following it would reach the root's contents.
    ASSERT_TRUE(QFile::link(root, deepest + "/up"));

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit few = old;
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    Parent parent = open_parent(QFile::encodeName(root + "/tree"));
    // No ASSERT here, so the limit is always put back at the next line; -1 marks a failed
    // open_parent apart from 0 and errno values.
    const int removed = parent.dir ? remove_entry(parent.dir.fd.get(), parent.name, true) : -1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    // strerror is only asked for positive errno values, not the -1 marker.
    EXPECT_EQ(removed, 0) << (removed > 0 ? strerror(removed) : "");
    EXPECT_FALSE(QFileInfo::exists(root + "/tree"));
    EXPECT_TRUE(QFileInfo::exists(root)) << "the link's target stays";
}

}  // namespace
}  // namespace qm
