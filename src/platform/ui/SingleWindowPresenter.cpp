#include "platform/ui/SingleWindowPresenter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/concurrency/Tasks.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/WindowPlacement.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/WindowDesktops.h"

namespace tavrine {

namespace {

// The guard of a view, kept as a child of the view.
class CloseGuardHolder final : public QObject {
public:
    CloseGuardHolder(SingleWindowPresenterBase::CloseGuard g, QObject* parent)
        : QObject(parent), guard(std::move(g)) {}
    SingleWindowPresenterBase::CloseGuard guard;
};

CloseGuardHolder* guardOf(const QWidget* content) {
    if (!content) return nullptr;
    for (QObject* child : content->children())
        if (auto* holder = dynamic_cast<CloseGuardHolder*>(child)) return holder;
    return nullptr;
}

// The top-level window around a feature's view. Asks the view's guard before it closes, closes
// with Escape and Ctrl+W when configured to, and reports that it is about to close once the close
// has been accepted.
class PresentedWindow final : public QWidget {
public:
    std::function<void()> onWillClose;
    std::function<void()> onResized;
    QPointer<QWidget> content;
    bool closesWithKeys = false;

protected:
    void closeEvent(QCloseEvent* event) override {
        const bool confirmed = std::exchange(m_closeConfirmed, false);
        if (CloseGuardHolder* holder = guardOf(content); !confirmed && holder &&
                                                         holder->guard.closeLosesWork &&
                                                         holder->guard.closeLosesWork()) {
            event->ignore();
            if (!m_asking) askThenClose(holder->guard.confirmClose);
            return;
        }
        QWidget::closeEvent(event);
        if (event->isAccepted() && onWillClose) {
            auto callback = std::move(onWillClose);
            onWillClose = nullptr;
            callback();
        }
    }
    // Keys nothing inside the window took: Escape, and the platform's close keys (Ctrl+W).
    void keyPressEvent(QKeyEvent* event) override {
        const bool escape = event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier;
        if (closesWithKeys && (escape || event->matches(QKeySequence::Close))) {
            event->accept();
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onResized) onResized();
    }

private:
    void askThenClose(std::function<QCoro::Task<bool>(QWidget*)> confirm) {
        m_asking = true;
        QPointer<PresentedWindow> self(this);
        spawn([self, confirm = std::move(confirm)](CancelToken) -> QCoro::Task<void> {
            bool closes = true;
            if (confirm) {
                QCoro::Task<bool> asking = confirm(self.data());
                closes = co_await asking;
            }
            if (!self) co_return;
            self->m_asking = false;
            if (!closes) co_return;
            // From a later turn: an answer given at once would close inside the close it is
            // answering, which Qt ignores.
            QMetaObject::invokeMethod(
                self.data(),
                [self] {
                    if (!self) return;
                    self->m_closeConfirmed = true;
                    self->close();
                },
                Qt::QueuedConnection);
        });
    }

    bool m_asking = false;
    bool m_closeConfirmed = false;
};

Qt::WindowFlags flagsFor(quint32 mask) {
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (mask & WindowConfiguration::titled) flags |= Qt::WindowTitleHint;
    if (mask & WindowConfiguration::closable) flags |= Qt::WindowCloseButtonHint;
    if (mask & WindowConfiguration::miniaturizable) flags |= Qt::WindowMinimizeButtonHint;
    if (mask & WindowConfiguration::resizable) flags |= Qt::WindowMaximizeButtonHint;
    return flags;
}

QSize toSize(const QSizeF& s) {
    return QSize(qRound(s.width()), qRound(s.height()));
}

// Front and key: a window the user is meant to work in gets the keyboard as it comes up, whether
// or not the application is activated with it; a floating window that never takes the focus only
// comes to the front. Asked before the window is mapped, Qt asks the window manager once it is.
void bringToFrontAndMakeKey(QWidget* window) {
    window->raise();
    if (!window->testAttribute(Qt::WA_ShowWithoutActivating)) window->activateWindow();
}

// A window already up that the user asks for again comes to them: from another virtual desktop
// to theirs, in front, with the keyboard unless it floats without taking it. Qt's own activation
// waits for a window the window manager unmapped with its desktop, and may be held back as an
// application's request, so the window manager is asked as for the user.
void bringBackToTheUser(QWidget* window) {
    bringToFrontAndMakeKey(window);
    summonWindowToUser(window->windowHandle(),
                       !window->testAttribute(Qt::WA_ShowWithoutActivating));
}

// Up for the user: shown and not minimised, or minimised only in Qt's eyes because the window
// manager marks a window on another virtual desktop iconic.
bool isUp(QWidget* window) {
    if (!window || !window->isVisible()) return false;
    return !window->isMinimized() || isOnAnotherDesktop(window->windowHandle());
}

}  // namespace

SingleWindowPresenterBase::SingleWindowPresenterBase() {
    activateApplication = [this] {
        if (m_window) {
            m_window->raise();
            m_window->activateWindow();
        }
    };
}

SingleWindowPresenterBase::~SingleWindowPresenterBase() {
    if (m_window) {
        static_cast<PresentedWindow*>(m_window.data())->onWillClose = nullptr;
        static_cast<PresentedWindow*>(m_window.data())->onResized = nullptr;
        // Off the screen at once: nothing can reach the window any more, and it is deleted only
        // once the event loop runs again.
        m_window->hide();
        m_window->deleteLater();
    }
}

QString SingleWindowPresenterBase::frameAutosaveKey(const QString& name) {
    return QStringLiteral("windowFrame.") + name;
}

void SingleWindowPresenterBase::letGo() {
    if (!m_window) return;
    auto* old = static_cast<PresentedWindow*>(m_window.data());
    old->onWillClose = nullptr;
    old->onResized = nullptr;
    // It stays where it is and goes away when the user closes it.
    old->setAttribute(Qt::WA_DeleteOnClose, true);
    m_window = nullptr;
    m_view = nullptr;
}

bool SingleWindowPresenterBase::showWidget(const WindowConfiguration& configuration, bool activate,
                                           const std::function<QWidget*()>& builder) {
    assertMainThread("SingleWindowPresenter::show");
    if (isUp(m_window)) {
        bringBackToTheUser(m_window);
        if (activate && activateApplication) activateApplication();
        return false;
    }
    letGo();

    auto* window = new PresentedWindow();
    QWidget* view = builder();
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (view) layout->addWidget(view);

    Qt::WindowFlags flags = flagsFor(configuration.styleMask);
    if (configuration.floatsWithoutActivating) {
        flags |= Qt::Tool | Qt::WindowStaysOnTopHint;
        window->setAttribute(Qt::WA_ShowWithoutActivating, true);
    }
    window->setWindowFlags(flags);
    window->content = view;
    window->closesWithKeys = configuration.closesWithKeys;
    window->setProperty(windowSharingTypeProperty, configuration.sharingType);
    // Windows of sharing type none stay out of our own captures.
    if (configuration.sharingType == WindowConfiguration::sharingNone)
        OwnWindowRegistry::shared().registerWindow(window);
    window->setWindowTitle(configuration.title);
    QSize size = toSize(configuration.contentSize);
    if (configuration.frameAutosaveName) {
        // The remembered size wins; the window still opens centred.
        const auto saved =
            UserDefaults::standard().dictionary(frameAutosaveKey(*configuration.frameAutosaveName));
        if (saved) {
            const int w = saved->value(QStringLiteral("width")).toInt();
            const int h = saved->value(QStringLiteral("height")).toInt();
            if (w > 0 && h > 0 && w <= 20000 && h <= 20000) size = QSize(w, h);
        }
    }
    if (configuration.minSize) {
        const QSize min = toSize(*configuration.minSize);
        window->setMinimumSize(min);
        size = size.expandedTo(min);
    }
    if (configuration.styleMask & WindowConfiguration::resizable)
        window->resize(size);
    else
        window->setFixedSize(size);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // Centred, unless that would put it under a pin or the quick-access panel, which float
        // above it: then beside them, or a pin steps aside; failing both it comes above them.
        const QSize frame = size.grownBy(placement::kFrameAllowance);
        if (placement::placeNewWindow(window, frame, screen->availableGeometry()))
            window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
    m_window = window;
    m_view = view;
    m_autosaveName = configuration.frameAutosaveName;
    window->show();
    bringToFrontAndMakeKey(window);
    if (activate && activateApplication) activateApplication();

    QPointer<SingleWindowPresenterBase> self(this);
    window->onWillClose = [self] {
        if (self) self->handleWindowWillClose();
    };
    if (m_autosaveName) {
        const QString key = frameAutosaveKey(*m_autosaveName);
        window->onResized = [window, key] {
            if (!window->isVisible()) return;
            UserDefaults::standard().set(key,
                                         QVariantMap{{QStringLiteral("width"), window->width()},
                                                     {QStringLiteral("height"), window->height()}});
        };
    }
    return true;
}

void SingleWindowPresenterBase::guardClose(QWidget* content, CloseGuard guard) {
    if (!content) return;
    delete guardOf(content);
    new CloseGuardHolder(std::move(guard), content);
}

QList<QWidget*> SingleWindowPresenterBase::windowsLosingWork() {
    QList<QWidget*> losing;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* widget : windows) {
        auto* window = dynamic_cast<PresentedWindow*>(widget);
        if (!window) continue;
        const CloseGuardHolder* holder = guardOf(window->content);
        if (holder && holder->guard.closeLosesWork && holder->guard.closeLosesWork())
            losing.append(window);
    }
    return losing;
}

QCoro::Task<bool> SingleWindowPresenterBase::confirmLosingWork(QWidget* window) {
    auto* presented = dynamic_cast<PresentedWindow*>(window);
    const CloseGuardHolder* holder = presented ? guardOf(presented->content) : nullptr;
    if (!holder || !holder->guard.closeLosesWork || !holder->guard.closeLosesWork() ||
        !holder->guard.confirmClose)
        co_return true;
    // Copied: the guard goes with its view, which may close while the question is up.
    const auto confirm = holder->guard.confirmClose;
    QCoro::Task<bool> asking = confirm(window);
    const bool letsGo = co_await asking;
    co_return letsGo;
}

int SingleWindowPresenterBase::keepWorkOfAllWindows() {
    int kept = 0;
    const QList<QWidget*> losing = windowsLosingWork();
    for (QWidget* window : losing) {
        const CloseGuardHolder* holder = guardOf(static_cast<PresentedWindow*>(window)->content);
        if (!holder || !holder->guard.keepWork) continue;
        holder->guard.keepWork();
        ++kept;
    }
    return kept;
}

void SingleWindowPresenterBase::handleWindowWillClose() {
    assertMainThread("SingleWindowPresenter::handleWindowWillClose");
    if (!m_window) return;
    QWidget* closing = m_window;
    static_cast<PresentedWindow*>(closing)->onResized = nullptr;
    m_window = nullptr;
    m_view = nullptr;
    closing->deleteLater();
}

}  // namespace tavrine
