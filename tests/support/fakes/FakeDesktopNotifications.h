#pragma once

#include <QTimer>
#include <vector>

#include "platform/system/DesktopNotifications.h"

namespace tavrine {

// The desktop's notifications as a list: what was shown, the user picking an action or closing
// one, and a desktop that shows none.
class FakeDesktopNotifications final : public DesktopNotifying {
public:
    struct Shown : DesktopNotification {
        quint64 number = 0;
        // Still on the screen: neither closed nor left unshown.
        bool open = true;
    };

    quint64 notify(DesktopNotification notification) override {
        Shown entry;
        static_cast<DesktopNotification&>(entry) = std::move(notification);
        entry.number = ++m_lastNumber;
        entry.open = !showsNone;
        shown.push_back(std::move(entry));
        // Told on a later turn, as the real one does.
        if (showsNone && shown.back().onNotShown)
            QTimer::singleShot(0, [callback = shown.back().onNotShown] { callback(); });
        return m_lastNumber;
    }
    void close(quint64 number) override {
        for (Shown& entry : shown)
            if (entry.number == number && entry.open) {
                entry.open = false;
                ++closedByUs;
            }
    }
    // The user picks the action `key` of notification `index`; false when it is closed or has no
    // callback.
    bool pick(size_t index, const QString& key) {
        if (index >= shown.size() || !shown[index].open || !shown[index].onAction) return false;
        auto callback = shown[index].onAction;
        callback(key);
        return true;
    }
    // The user (or the service) closes notification `index`.
    void dismiss(size_t index) { closeWith(index, DesktopNotification::ClosedReason::dismissed); }
    // The service takes notification `index` away when its time is up.
    void expire(size_t index) { closeWith(index, DesktopNotification::ClosedReason::expired); }
    // Notification `index` goes for `reason` (closed by another program, a reason not said).
    void takeAway(size_t index, DesktopNotification::ClosedReason reason) {
        closeWith(index, reason);
    }
    bool isOpen(size_t index) const { return index < shown.size() && shown[index].open; }

    std::vector<Shown> shown;
    int closedByUs = 0;
    // A desktop without a notification service: every notification ends in its onNotShown.
    bool showsNone = false;

private:
    void closeWith(size_t index, DesktopNotification::ClosedReason reason) {
        if (index >= shown.size() || !shown[index].open) return;
        shown[index].open = false;
        if (auto callback = shown[index].onClosed) callback(reason);
    }

    quint64 m_lastNumber = 0;
};

}  // namespace tavrine
