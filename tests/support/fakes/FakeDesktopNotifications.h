#pragma once

#include <vector>

#include "platform/system/DesktopNotifications.h"

namespace tavrine {

// The desktop's notifications as a list: what was shown, and the user picking an action.
class FakeDesktopNotifications final : public DesktopNotifying {
public:
    void notify(DesktopNotification notification) override {
        shown.push_back(std::move(notification));
    }
    // The user picks the action `key` of notification `index`; false when it has no callback.
    bool pick(size_t index, const QString& key) {
        if (index >= shown.size() || !shown[index].onAction) return false;
        auto callback = std::move(shown[index].onAction);
        shown[index].onAction = nullptr;
        callback(key);
        return true;
    }

    std::vector<DesktopNotification> shown;
};

}  // namespace tavrine
