#pragma once

#include <QList>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "capture/pipeline/DistributionServicing.h"
#include "model/CaptureQuickAction.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

class AppState;
class OwnWindowRegistry;
class ProcessedScreenshot;
class QuickAccessOverlayView;

// The floating window of the quick-access panel: frameless, above other windows, never given the
// keyboard or made active, on every desktop each time it is shown, and left out of our own
// captures through the own-window registry.
class QuickAccessPanel final : public QWidget {
    Q_OBJECT
public:
    QuickAccessPanel(OwnWindowRegistry* registry);
    ~QuickAccessPanel() override;
    QuickAccessOverlayView* view() const { return m_view; }
    void setView(QuickAccessOverlayView* view);

Q_SIGNALS:
    // Shown or hidden (a capture hides it for its grab and shows it again).
    void shownChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    OwnWindowRegistry* m_registry;
    QuickAccessOverlayView* m_view = nullptr;
};

// The controller of the one quick-access panel: shows a panel for each new capture (closing the
// one before), places it 20 points from the right and bottom edges of the available area of the
// screen of the last area selection (else the main screen, else the first), where a drag on its
// background moves it, closes it after 6 s on the screen unless the pointer rests on it, and hands
// a picked action to the distribution service before it closes. The 6 s start in full whenever
// they may run again: when the pointer leaves, when a capture under way (whose overlay covers the
// screen and whose grab hides our windows for a moment) has ended, and when the panel is shown
// again. Main thread.
class QuickAccessOverlay final : public QuickAccessPresenting,
                                 public std::enable_shared_from_this<QuickAccessOverlay> {
public:
    static constexpr Milliseconds dismissDelay{6'000};
    static constexpr int edgeInset = 20;
    static constexpr QSize initialSize{320, 52};

    struct Dependencies {
        AppState& appState;
        Scheduler& scheduler;
        // Carries out a picked action on the panel's screenshot (the distribution service).
        std::function<void(CaptureQuickAction, std::shared_ptr<ProcessedScreenshot>)> handleAction;
        // The connected screens and the main one.
        std::function<QList<QScreen*>()> screens;
        std::function<QScreen*()> mainScreen;
        // Where the panel registers so that our captures leave it out; may be null.
        OwnWindowRegistry* ownWindows = nullptr;
    };

    static std::shared_ptr<QuickAccessOverlay> make(Dependencies dependencies);
    ~QuickAccessOverlay() override;
    QuickAccessOverlay(const QuickAccessOverlay&) = delete;
    QuickAccessOverlay& operator=(const QuickAccessOverlay&) = delete;

    // QuickAccessPresenting.
    void show(std::shared_ptr<ProcessedScreenshot> screenshot) override;
    void dismiss() override;

    // Pauses the auto-dismiss while the pointer rests on the panel; restarts it in full when it
    // leaves.
    void hoverChanged(bool hovering);
    // The screen when it is still connected, else null.
    QScreen* validScreen(QScreen* screen) const;

    QuickAccessPanel* panel() const { return m_panel.data(); }
    const std::shared_ptr<ProcessedScreenshot>& currentScreenshot() const {
        return m_currentScreenshot;
    }
    bool hasDismissTimer() const { return m_dismissTimer.isValid(); }

    // Where the panel goes: which of `screenCount` screens (the last area selection's while it
    // is one of them, else the main one, else the first; none without screens), and the panel's
    // top-left corner inside a screen's available area.
    static std::optional<qsizetype> screenIndex(qsizetype screenCount,
                                                std::optional<qsizetype> lastCaptureScreen,
                                                std::optional<qsizetype> mainScreen);
    static QPoint panelOrigin(const QRect& availableGeometry, const QSize& panelSize);

private:
    explicit QuickAccessOverlay(Dependencies dependencies);
    void place();
    // The 6 s may run: the panel is up and shown, the pointer does not rest on it and no capture
    // is under way.
    bool dismissTimerMayRun() const;
    // Starts the full 6 s when they may run and none run; stops them when they may not.
    void updateDismissTimer();
    // Stops the 6 s and starts them in full when they may run.
    void restartDismissTimer();
    void startDismissTimer();
    void cancelDismissTimer();
    void pick(CaptureQuickAction action);

    Dependencies m_deps;
    QPointer<QuickAccessPanel> m_panel;
    TimerHandle m_dismissTimer;
    std::shared_ptr<ProcessedScreenshot> m_currentScreenshot;
    // The user has dragged the panel away from its corner: it stays where it was put.
    bool m_movedByUser = false;
    // The pointer rests on the panel (or its menu is open).
    bool m_hovering = false;
    // Moves on whenever the dismiss timer is started or cancelled; a fired timer closes the panel
    // only while it is still the timer of the moment.
    quint64 m_dismissSerial = 0;
};

}  // namespace tavrine
