/*
 * Tests DescriptorGauge::system().use(), which reports how many descriptors are open and the
 * current soft limit, and raise_open_file_limit, which lifts the soft limit to the hard one but no
 * higher than kRaisedOpenFileLimit. SoftLimit lowers the soft limit for the scope of a test and
 * restores the saved limits when destroyed, so later tests see the limits they started with.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace qm::platform {
namespace {

// Sets the soft limit on open files for one test, and puts the old one back.
class SoftLimit {
public:
    explicit SoftLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // A soft limit above the hard one makes setrlimit fail, so the request is clamped; set_
        // records whether the lowering took effect.
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        set_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    // The constructor never changes the hard limit, so putting back the saved pair succeeds.
    ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool set() const { return set_; }
    rlim_t hard() const { return saved_.rlim_max; }

private:
    rlimit saved_{};
    bool set_ = false;
};

TEST(DescriptorGauge, CountsWhatIsOpenAndTheLimitAsItIsNow) {
    const auto before = DescriptorGauge::system().use();
    ASSERT_TRUE(before);
    std::vector<int> opened;
    for (int i = 0; i < 10; ++i) opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const auto with_ten = DescriptorGauge::system().use();
    ASSERT_TRUE(with_ten);
    EXPECT_EQ(with_ten->open, before->open + 10) << "the listing's own descriptor is not counted";
    for (int fd : opened) close(fd);
    EXPECT_EQ(DescriptorGauge::system().use()->open, before->open);

    // A limit lowered while running (prlimit --pid) is the one counted against.
    SoftLimit lowered(before->open + 40);
    ASSERT_TRUE(lowered.set());
    // If five descriptors were open before, the gauge must report a limit of 45, not the limit the
    // process started with.
    EXPECT_EQ(DescriptorGauge::system().use()->limit, before->open + 40);
}

TEST(DescriptorGauge, NoDescriptorLeftToListThemIsAFullCount) {
    const auto now = DescriptorGauge::system().use();
    ASSERT_TRUE(now);
    // Every descriptor under the limit taken: the listing itself cannot open.
    SoftLimit lowered(now->open + 3);
    ASSERT_TRUE(lowered.set());
    std::vector<int> opened;
    // Opening continues until open fails, so every slot under the limit is taken.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) opened.push_back(fd);
    const auto full = DescriptorGauge::system().use();
    for (int fd : opened) close(fd);
    // Checked only after closing, so a failure still frees the descriptors.
    ASSERT_TRUE(full);
    // With no descriptor left to list them, the gauge reports the open count as equal to the
    // limit.
    EXPECT_EQ(full->open, full->limit);
    EXPECT_EQ(full->limit, now->open + 3);
}

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitToTheHardOneWithinItsCeiling) {
    SoftLimit low(256);
    ASSERT_TRUE(low.set());
    // If the hard limit is below the ceiling, the hard limit is the expected result.
    const rlim_t wanted = std::min<rlim_t>(low.hard(), kRaisedOpenFileLimit);
    const auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised) << raised.error().text.toStdString();
    // before is 256 unless the hard limit was lower and SoftLimit clamped to it.
    EXPECT_EQ(raised.value().before, std::min<rlim_t>(256, low.hard()));
    EXPECT_EQ(static_cast<rlim_t>(raised.value().after), wanted);
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, wanted);
    EXPECT_EQ(now.rlim_max, low.hard()) << "the hard limit is left alone";

    // Raised already: nothing changes, and a soft limit above the ceiling is never lowered.
    const auto again = raise_open_file_limit();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().before, again.value().after);
    if (low.hard() > static_cast<rlim_t>(kRaisedOpenFileLimit)) {
        // Nested limits: high restores the already-raised limit when it ends, then low restores
        // the original.
        SoftLimit high(low.hard());
        ASSERT_TRUE(high.set());
        ASSERT_TRUE(raise_open_file_limit());
        getrlimit(RLIMIT_NOFILE, &now);
        EXPECT_EQ(now.rlim_cur, low.hard());
    }
}

}  // namespace
}  // namespace qm::platform
