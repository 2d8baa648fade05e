#pragma once

#include <memory>
#include <vector>

#include "capture/pipeline/DistributionServicing.h"

namespace tavrine::test {

// A quick-access panel that shows nothing and remembers what it was asked to show and how often
// it was closed.
class FakeQuickAccessPresenting final : public QuickAccessPresenting {
public:
    void show(std::shared_ptr<ProcessedScreenshot> screenshot) override {
        shown.push_back(std::move(screenshot));
    }
    void dismiss() override { ++dismissals; }

    std::vector<std::shared_ptr<ProcessedScreenshot>> shown;
    int dismissals = 0;
};

}  // namespace tavrine::test
