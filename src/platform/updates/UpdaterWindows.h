#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/updates/UpdaterController.h"

namespace tavrine {

// The updater's windows: a small "Software Update" window per outcome, never modal, one at a
// time (a new one replaces the last), centred on the primary screen. Each control has an
// accessible name; all texts are plain text. Main thread.
class UpdaterWindows final : public UpdaterUserInterface {
public:
    UpdaterWindows() = default;
    ~UpdaterWindows() override;

    void showCheckingForUpdates(std::function<void()> cancel) override;
    void dismissCheckingForUpdates() override;
    void showUpdateFound(const ReleaseItem& item, const QString& currentVersion, bool gentle,
                         std::function<void()> openPage) override;
    void showUpdateNotFound(const QString& title, const QString& message) override;
    void showUpdateError(const QString& message) override;

    // The window on screen, or null.
    QWidget* window() const { return m_window; }

private:
    void present(QWidget* window, bool activate);

    QPointer<QWidget> m_window;
};

}  // namespace tavrine
