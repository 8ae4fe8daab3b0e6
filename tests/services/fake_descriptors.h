#pragma once
// A count of open descriptors that a test sets, for the refusals that keep
// the program's reserve.
#include <atomic>
#include <optional>

#include "platform/descriptors.h"

namespace qm::testing {

class FakeDescriptors : public platform::DescriptorGauge {
public:
    FakeDescriptors(long open, long limit) : open_(open), limit_(limit) {}
    std::optional<platform::DescriptorUse> use() const override {
        if (unknown_) return std::nullopt;
        return platform::DescriptorUse{open_, limit_};
    }
    void set_open(long open) { open_ = open; }
    void set_unknown() { unknown_ = true; }

private:
    std::atomic<long> open_;
    std::atomic<long> limit_;
    std::atomic<bool> unknown_{false};
};

}  // namespace qm::testing
