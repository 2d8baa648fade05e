#pragma once

#include <QPointer>
#include <vector>

#include "updates/UpdateManager.h"

namespace tavrine::test {

// The updater as the update manager sees it: flags the test sets, and a count of checks and of
// every write of the automatic-check flag.
class FakeUpdateControlling final : public UpdateControlling {
public:
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override {
        automatic = on;
        automaticWrites.push_back(on);
    }
    QMetaObject::Connection observeCanCheckForUpdates(QObject* context,
                                                      std::function<void(bool)> onChange) override {
        observers.emplace_back(QPointer<QObject>(context), std::move(onChange));
        return {};
    }
    void checkForUpdates() override { ++checks; }

    void setCanCheck(bool value) {
        canCheck = value;
        for (auto& [context, onChange] : observers)
            if (context) onChange(value);
    }

    bool canCheck = true;
    bool automatic = false;
    std::vector<bool> automaticWrites;
    int checks = 0;
    std::vector<std::pair<QPointer<QObject>, std::function<void(bool)>>> observers;
};

}  // namespace tavrine::test
