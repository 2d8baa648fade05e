#include "onboarding/OnboardingTipsController.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "model/AppSettings.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

namespace {

const Logger& onboardingLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Onboarding"));
    return logger;
}

}  // namespace

// While a tip is up, watches for windows of ours being shown, moved, resized and hidden: the first
// window of ours shown after a tip that explains one (the window the command opens right after the
// tip) is the tip's, and the tip stays clear of it while it moves, and closes with it. Windows
// opened later are not the tip's: it never moves beside them.
class OnboardingTipsController::ExplainedWindowWatcher final : public QObject {
public:
    explicit ExplainedWindowWatcher(SingleWindowPresenterBase& presenter)
        : m_presenter(&presenter) {}
    ~ExplainedWindowWatcher() override { qApp->removeEventFilter(this); }

    // A new tip is up: nothing of its own yet. `explainsAWindow`: the tip takes the next window
    // of ours shown. Watches until the tip has gone.
    void restart(bool explainsAWindow) {
        if (m_explained) disconnect(m_explained, nullptr, this, nullptr);
        m_explained = nullptr;
        m_waitsForItsWindow = explainsAWindow;
        qApp->removeEventFilter(this);
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize &&
            type != QEvent::Hide)
            return false;
        QWidget* tip = m_presenter ? m_presenter->window() : nullptr;
        if (!tip) {
            qApp->removeEventFilter(this);
            return false;
        }
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !widget->isWindow() || widget == tip) return false;
        if (type == QEvent::Show && m_waitsForItsWindow && explains(widget)) adopt(widget);
        if (widget != m_explained) return false;
        if (type == QEvent::Hide) {
            // Closed, or hidden by the application (the window manager hiding it with its
            // desktop, or minimising it, is not): the tip goes with it, unless it shows again
            // at once (a change of its window flags hides and shows it).
            if (!event->spontaneous()) closeTipUnlessShownAgain();
            return false;
        }
        if (m_explained->isVisible()) placeTip(tip);
        return false;
    }

private:
    // A window the tip can stand beside: a titled window or dialog of ours, not a popup, a tool
    // window or a frameless surface (menus, tooltips, overlays, panels, pins).
    static bool explains(const QWidget* window) {
        const Qt::WindowType type = window->windowType();
        if (type != Qt::Window && type != Qt::Dialog) return false;
        return !window->windowFlags().testFlag(Qt::FramelessWindowHint) &&
               !window->windowFlags().testFlag(Qt::X11BypassWindowManagerHint);
    }

    void adopt(QWidget* window) {
        m_explained = window;
        m_waitsForItsWindow = false;
        connect(window, &QObject::destroyed, this, [this] { closeTip(); });
    }

    void closeTipUnlessShownAgain() {
        QPointer<QWidget> explained = m_explained;
        QTimer::singleShot(0, this, [this, explained] {
            if (explained != m_explained) return;  // a new tip meanwhile
            if (!explained || !explained->isVisible()) closeTip();
        });
    }

    void closeTip() {
        m_explained = nullptr;
        if (QWidget* tip = m_presenter ? m_presenter->window() : nullptr) tip->close();
    }

    void placeTip(QWidget* tip) {
        const QRect explained = m_explained->frameGeometry();
        QScreen* screen = m_explained->screen();
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        const QPoint at =
            placementBeside(tip->frameGeometry().size(), explained, screen->availableGeometry());
        if (tip->frameGeometry().topLeft() != at) tip->move(at);
    }

    QPointer<SingleWindowPresenterBase> m_presenter;
    QPointer<QWidget> m_explained;
    bool m_waitsForItsWindow = false;
};

OnboardingTipsController::OnboardingTipsController(AppSettings& settings) : m_settings(settings) {}

OnboardingTipsController::~OnboardingTipsController() {
    delete m_watcher;
}

QPoint OnboardingTipsController::placementBeside(const QSize& tip, const QRect& explained,
                                                 const QRect& available, int gap) {
    const auto inside = [&](QPoint p) {
        const int x = std::max(available.left(),
                               std::min(p.x(), available.left() + available.width() - tip.width()));
        const int y = std::max(
            available.top(), std::min(p.y(), available.top() + available.height() - tip.height()));
        return QPoint(x, y);
    };
    const int centredX = explained.center().x() - tip.width() / 2;
    const QPoint candidates[] = {
        inside({explained.right() + 1 + gap, explained.top()}),
        inside({explained.left() - gap - tip.width(), explained.top()}),
        inside({centredX, explained.bottom() + 1 + gap}),
        inside({centredX, explained.top() - gap - tip.height()}),
    };
    QPoint best = candidates[0];
    qint64 leastCovered = -1;
    for (const QPoint& candidate : candidates) {
        const QRect covered = QRect(candidate, tip).intersected(explained);
        const qint64 area = covered.isEmpty() ? 0 : qint64(covered.width()) * covered.height();
        if (area == 0) return candidate;
        if (leastCovered < 0 || area < leastCovered) {
            leastCovered = area;
            best = candidate;
        }
    }
    return best;
}

WindowConfiguration OnboardingTipsController::windowConfiguration() {
    WindowConfiguration c;
    c.title = QStringLiteral("Tavrine Tip");
    c.contentSize = QSizeF(360, 220);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable;
    // A tip left open must not cover what the user captures next (it floats above everything):
    // captures leave it out, as they leave out the quick-access panel.
    c.sharingType = WindowConfiguration::sharingNone;
    c.floatsWithoutActivating = true;
    return c;
}

void OnboardingTipsController::show(ContextualOnboardingTip tip) {
    assertMainThread("OnboardingTipsController::show");
    if (!m_settings.hasCompletedOnboarding()) return;
    UserDefaults& defaults = m_settings.defaults();
    const QString key = contextualOnboardingTipDefaultsKey(tip);
    if (defaults.boolValue(key).value_or(false)) return;
    if (m_hasShownTipThisSession) return;

    m_hasShownTipThisSession = true;
    defaults.set(key, true);
    onboardingLogger().info("funnel_event=contextual_tip_shown tip={}",
                            {pub(contextualOnboardingTipRawValue(tip))});

    const ContextualTipContent content = ContextualTipContent::forTip(tip);
    SingleWindowPresenter<ContextualTipView>* presenter = &m_presenter;
    QPointer<SingleWindowPresenterBase> weakPresenter(presenter);
    m_presenter.show(windowConfiguration(), false, [content, weakPresenter] {
        return new ContextualTipView(content, [weakPresenter] {
            if (weakPresenter && weakPresenter->window()) weakPresenter->window()->close();
        });
    });
    // The window the tip explains opens next; the tip then moves beside it and closes with it.
    // Sharing is explained where it happens, in no window of its own.
    if (!m_watcher) m_watcher = new ExplainedWindowWatcher(m_presenter);
    m_watcher->restart(tip != ContextualOnboardingTip::share);
}

}  // namespace tavrine
