#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

#include "platform/foundation/Scheduler.h"

class QLabel;

namespace tavrine {

class OwnWindowRegistry;

// A short text shown for a few seconds where the user looks, beside the tray icon or over the
// bottom of the window acted on: the outcome of something they asked for that shows nowhere else
// ("No PII detected", a file no application opens). It is our own window, so it shows on every
// desktop whether or not a notification service runs. It never takes the keyboard (it cannot
// become active and lets the pointer through), is left out of our own captures, shows its text as
// plain text and is read by assistive technology: its name is the text, announced when it shows.
// A new text replaces the one shown and its time starts again. Main thread.
class BriefNotice final : public QWidget {
    Q_OBJECT
public:
    // The space between the notice and what it is placed by.
    static constexpr int kGap = 6;
    // How far above the bottom of a window the notice stands.
    static constexpr int kInsetFromBottom = 56;
    static constexpr int kMaximumWidth = 420;

    // registry (may be null) keeps the notice out of our own captures.
    BriefNotice(Scheduler& scheduler, OwnWindowRegistry* registry, QWidget* parent = nullptr);
    ~BriefNotice() override;

    // Shows text beside `anchor` (the tray icon's rectangle, or a small square around the pointer
    // when the tray does not say where the icon is) on the screen holding it.
    void showBeside(const QString& text, const QRect& anchor);
    // Shows text over the bottom of `window`'s frame, centred; beside the pointer without one.
    void showOver(const QString& text, const QWidget* window);

    QString text() const;
    // How long a text stays: 4 s, longer for long texts (80 ms a character), at most 10 s.
    static Milliseconds durationFor(const QString& text);

    // Where the notice goes on `area` (a screen's available area): below the anchor where it
    // fits, else above it, its right edge on the anchor's; always inside the area.
    static QPoint besidePosition(const QRect& anchor, QSize size, const QRect& area);
    // Centred over the window's bottom, kInsetFromBottom above it; always inside the area.
    static QPoint overPosition(const QRect& window, QSize size, const QRect& area);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Takes the text, sizes itself and shows at the place `position` gives for its size.
    void present(const QString& text, const QRect& anchorForScreen,
                 const std::function<QPoint(QSize, const QRect&)>& position);

    Scheduler& m_scheduler;
    OwnWindowRegistry* m_registry;
    QLabel* m_label = nullptr;
    TimerHandle m_hideTimer;
};

}  // namespace tavrine
