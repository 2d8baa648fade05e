#pragma once

#include <QAbstractButton>
#include <QList>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "model/CapturePreviewPhase.h"
#include "model/CaptureQuickAction.h"
#include "model/PIIDetectionResult.h"

class QHBoxLayout;
class QMenu;

namespace tavrine {

class AppState;
class ProcessedScreenshot;

// How one quick action presents itself.
struct QuickActionPresentation {
    QString title;       // menu entry and tooltip
    QString shortLabel;  // under the button's symbol
    QString symbol;      // the symbol's name
    QString identifier;  // "quick-action-" + identifier is the button's object name
};
QuickActionPresentation quickActionPresentation(CaptureQuickAction action);
// What assistive technology reads for the action's button: its title and " screenshot".
QString quickActionAccessibleName(CaptureQuickAction action);

// Which actions the panel's row shows, which the "More" menu holds, whether the spinner turns
// and whether Redact carries its dot. Computed each time, never stored.
struct QuickActionLayout {
    QList<CaptureQuickAction> primary;
    QList<CaptureQuickAction> overflow;
    bool isEnrichmentPending = false;
    bool emphasizesRedaction = false;

    friend bool operator==(const QuickActionLayout&, const QuickActionLayout&) = default;
};

// One button of the row: the action's symbol over its short label, a tinted rounded backing
// while hovered, and the orange personal-data dot on the symbol when asked.
class QuickActionButton final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kWidth = 46;
    static constexpr int kHeight = 34;

    QuickActionButton(CaptureQuickAction action, bool isPrimaryPIIAction, QWidget* parent);
    CaptureQuickAction action() const { return m_action; }
    bool isPrimaryPIIAction() const { return m_isPrimaryPIIAction; }
    QSize sizeHint() const override { return {kWidth, kHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    CaptureQuickAction m_action;
    bool m_isPrimaryPIIAction;
    bool m_isHovered = false;
};

// The "More" menu's button: an ellipsis symbol and "More", and a small spinner while the
// screenshot's enrichment is pending. Assistive tools read it as "More", described by the actions
// of its menu, and busy while the spinner turns.
class QuickAccessMoreButton final : public QToolButton {
    Q_OBJECT
public:
    static constexpr int kWidth = 56;
    static constexpr int kHeight = 34;

    explicit QuickAccessMoreButton(QWidget* parent);
    void setSpinning(bool spinning);
    bool isSpinning() const { return m_spinning; }
    // The actions the menu holds, for the button's description.
    void setEntries(const QList<CaptureQuickAction>& entries);
    // "More actions: " and the entries' titles, in order.
    static QString moreButtonDescription(const QList<CaptureQuickAction>& entries);
    QSize sizeHint() const override { return {kWidth, kHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_spinning = false;
    int m_angle = 0;
    QTimer m_spin;
};

// The panel's content: one row of buttons and the "More" menu, laid out by actionLayout and
// redrawn whenever the state changes the screenshot's preview phase or personal-data result; a
// change that moves buttons or menu entries waits while the user is at the "More" menu.
class QuickAccessOverlayView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 52;
    static constexpr int kSpacing = 6;
    static constexpr int kMargin = 8;

    QuickAccessOverlayView(std::shared_ptr<ProcessedScreenshot> screenshot, AppState& appState,
                           std::function<void(CaptureQuickAction)> onAction,
                           std::function<void(bool)> onHoverChanged, QWidget* parent = nullptr);
    ~QuickAccessOverlayView() override;

    // The rule: saved screenshots offer Pin in the row and Save first in the menu, unsaved ones
    // the other way round; personal-data findings of this screenshot make Redact the fourth
    // button; the spinner turns while enrichment is pending.
    static QuickActionLayout actionLayout(const ProcessedScreenshot& screenshot,
                                          CapturePreviewPhase phase,
                                          const std::optional<PIIDetectionResult>& piiResult);
    // The layout for the state's current phase (none: rawPreviewReady) and result of this
    // screenshot.
    QuickActionLayout currentActionLayout() const;

    const QList<QuickActionButton*>& buttons() const { return m_buttons; }
    QuickAccessMoreButton* moreButton() const { return m_more; }
    QMenu* moreMenu() const { return m_menu; }

Q_SIGNALS:
    // The content's size changed (a button came or went).
    void layoutChanged();
    // A drag on the background is moving the window.
    void dragged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // A drag on the background (the buttons take their own presses) moves the window.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Lays the panel out anew for the current state, unless the user is at the "More" menu (its
    // menu open, or a press on it under way): then it waits until they are done.
    void rebuild();
    void rebuildLater();
    void reportHover(bool hovering);
    // The pointer is on the view, inside the window's shape.
    bool pointerIsOnView() const;
    void pick(CaptureQuickAction action);

    std::shared_ptr<ProcessedScreenshot> m_screenshot;
    AppState& m_appState;
    std::function<void(CaptureQuickAction)> m_onAction;
    std::function<void(bool)> m_onHoverChanged;
    QHBoxLayout* m_row = nullptr;
    QList<QuickActionButton*> m_buttons;
    QuickAccessMoreButton* m_more = nullptr;
    // Without a parent widget, so that the open menu is on the accessibility bus (see
    // platform/ui/AccessibleMenus.h); deleted with the view.
    QMenu* m_menu = nullptr;
    // A press on the background: where the pointer and the window were.
    std::optional<QPoint> m_pressAt;
    QPoint m_windowAtPress;
    bool m_dragging = false;
    std::optional<QuickActionLayout> m_shown;
    bool m_pointerInside = false;
    bool m_menuOpen = false;
    // A change of the layout waits for the user to be done with the "More" menu.
    bool m_rebuildPending = false;
    bool m_reportedHover = false;
    // While the pointer counts as resting on the panel, where it really is gets checked now and
    // then, so a leave the window system never reported (or reported before the panel's new
    // place was known) cannot keep the panel up for good.
    QTimer m_hoverCheck;
};

}  // namespace tavrine
