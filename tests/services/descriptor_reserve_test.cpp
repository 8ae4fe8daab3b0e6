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

QString refusal(long open, long limit) {
    return QStringLiteral(
               "too many open files: the program has %1 of its %2 descriptors open and keeps the last 256 for its "
               "own files; try again once some are closed")
        .arg(open)
        .arg(limit);
}

TEST(DescriptorReserve, ANewDescriptorMustLeaveTheReserveFree) {
    struct Case {
        const char* what;
        long open, limit, pending;
        bool allowed;
    };
    const Case cases[] = {
        {"plenty left", 70, 65536, 0, true},
        {"one more leaves exactly the reserve", 4096 - 257, 4096, 0, true},
        {"one more would leave one less than the reserve", 4096 - 256, 4096, 0, false},
        {"all open", 4096, 4096, 0, false},
        {"more open than a limit lowered below them", 5000, 4096, 0, false},
        {"others being opened take their share first", 4096 - 260, 4096, 3, true},
        {"others being opened leave no room", 4096 - 260, 4096, 4, false},
        {"a limit lower than the reserve leaves pages nothing", 10, 200, 0, false},
        {"no limit at all", 100000, platform::kNoDescriptorLimit, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDescriptors gauge(c.open, c.limit);
        const Result<void> checked = check_descriptor_reserve(gauge, c.pending);
        EXPECT_EQ(checked ? QString() : checked.error().text, c.allowed ? QString() : refusal(c.open, c.limit));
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
    log::install(facility);
    FakeDescriptors gauge(0, 0);
    gauge.set_unknown();
    EXPECT_TRUE(check_descriptor_reserve(gauge));
    EXPECT_TRUE(check_descriptor_reserve(gauge));
    log::uninstall();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front(),
              "[WARN quillmark::services] the open descriptors cannot be counted (/proc/self/fd); pages' files and "
              "databases are opened without keeping descriptors for the program's own");
}

}  // namespace
}  // namespace qm
