/*
 * Checks the descriptor reserve that pages' files may not use. descriptor_reserve derives the
 * reserve from the limit. check_descriptor_reserve refuses a new descriptor that would cut into
 * it, counting those other calls are already opening. A gauge that cannot count lets every call
 * through and logs one warning. FakeDescriptors replaces the system count, so each case sets the
 * open count and the limit directly.
 */
#include "services/descriptor_reserve.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/services/fake_descriptors.h"

namespace qm {
namespace {

using testing::FakeDescriptors;

// Builds the exact refusal text, with the open count and the limit given to the gauge and the
// reserve of that limit.
QString refusal(long open, long limit, long reserve) {
    return QStringLiteral(
               "too many open files: the program has %1 of its %2 descriptors open and keeps the last %3 for its "
               "own files; try again once some are closed")
        .arg(open)
        .arg(limit)
        .arg(reserve);
}

// The reserve follows the limit of the moment: a quarter of a low one, so that
// the program started under 256 (about 65 of its own open) still leaves its
// pages room, and 256 from a limit of 1024 up.
TEST(DescriptorReserve, TheReserveIsAQuarterOfTheLimitBetween32And256) {
    struct Case {
        long limit, reserve;
    };
    // Worked from the table: 132/4 = 33, 300/4 = 75 and 1023/4 = 255, rounded down. At 129, 32.25
    // rounds down to 32. Below 128 a quarter would fall under 32, so 32 holds. From 1024 a quarter
    // reaches 256 and stays there. With no limit there is no reserve.
    const Case cases[] = {
        {64, 32},
        {100, 32},
        {128, 32},
        {129, 32},
        {132, 33},
        {256, 64},
        {300, 75},
        {1023, 255},
        {1024, 256},
        {4096, 256},
        {65536, 256},
        {1048576, 256},
        {platform::kNoDescriptorLimit, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(descriptor_reserve(c.limit), c.reserve);
    }
}

TEST(DescriptorReserve, ANewDescriptorMustLeaveTheReserveOfTheLimitFree) {
    struct Case {
        const char* what;
        long open, limit, pending;
        long refused_with;  // the reserve the refusal names; 0: allowed
    };
    // A descriptor is allowed when open + pending + 1 still leaves the reserve free. Under 256
    // (reserve 64), 191 open plus one leaves 64, which is allowed; 192 open leaves 63, which is
    // refused. With 186 open, 5 pending gives 192 and is allowed, while 6 pending gives 193 and is
    // refused. Under 42, 10 open plus one leaves 31, which is below the floor of 32.
    const Case cases[] = {
        {"started under 256, as the program is after start", 65, 256, 0, 0},
        {"under 256, one more leaves exactly its reserve", 256 - 65, 256, 0, 0},
        {"under 256, one more would leave one less than its reserve", 256 - 64, 256, 0, 64},
        {"under 300, one more leaves exactly its reserve", 300 - 76, 300, 0, 0},
        {"under 300, one more would leave one less", 300 - 75, 300, 0, 75},
        {"under 1024, one more leaves exactly its reserve", 1024 - 257, 1024, 0, 0},
        {"under 1024, one more would leave one less", 1024 - 256, 1024, 0, 256},
        {"under 4096, one more leaves exactly its reserve", 4096 - 257, 4096, 0, 0},
        {"under 4096, one more would leave one less", 4096 - 256, 4096, 0, 256},
        {"plenty left under 65536", 70, 65536, 0, 0},
        {"under 65536, one more would leave one less", 65536 - 256, 65536, 0, 256},
        {"all open", 4096, 4096, 0, 256},
        {"more open than a limit lowered below them", 5000, 4096, 0, 256},
        {"others being opened take their share first", 4096 - 260, 4096, 3, 0},
        {"others being opened leave no room", 4096 - 260, 4096, 4, 256},
        {"others being opened under 256", 256 - 70, 256, 5, 0},
        {"others being opened under 256 leave no room", 256 - 70, 256, 6, 64},
        {"a limit below what the program holds leaves pages nothing", 65, 64, 0, 32},
        {"a low limit keeps the smallest reserve", 10, 42, 0, 32},
        {"no limit at all", 100000, platform::kNoDescriptorLimit, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDescriptors gauge(c.open, c.limit);
        // pending stands for descriptors other calls are opening at the same moment; they count
        // against the room left just as open ones do.
        const Result<void> checked = check_descriptor_reserve(gauge, c.pending);
        EXPECT_EQ(checked ? QString() : checked.error().text,
                  c.refused_with == 0 ? QString() : refusal(c.open, c.limit, c.refused_with));
    }
}

TEST(DescriptorReserve, ACountThatCannotBeReadAllowsAndSaysSoOnce) {
    struct Lines : log::Target {
        explicit Lines(std::shared_ptr<std::vector<std::string>> out) : out(std::move(out)) {}
        void write(log::Level, const std::string& line) override { out->push_back(line); }
        std::shared_ptr<std::vector<std::string>> out;
    };
    auto lines = std::make_shared<std::vector<std::string>>();
    auto facility = std::make_shared<log::Facility>();
    facility->add_target(std::make_unique<Lines>(lines));
    // Installing a facility with one target sends every log line into lines until uninstall.
    log::install(facility);
    // The 0 and 0 given here are never read: after set_unknown, use() returns nothing.
    FakeDescriptors gauge(0, 0);
    gauge.set_unknown();
    EXPECT_TRUE(check_descriptor_reserve(gauge));
    // The second unreadable count is allowed as well but adds no line, which the size check below
    // proves.
    EXPECT_TRUE(check_descriptor_reserve(gauge));
    log::uninstall();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front(),
              "[WARN quillmark::services] the open descriptors cannot be counted (/proc/self/fd); pages' files and "
              "databases are opened without keeping descriptors for the program's own");
}

}  // namespace
}  // namespace qm
