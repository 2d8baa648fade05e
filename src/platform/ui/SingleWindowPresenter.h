#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

namespace tavrine {

// Describes one feature window for SingleWindowPresenter::show.
struct WindowConfiguration {
    // Style mask bits.
    static constexpr quint32 titled = 1;
    static constexpr quint32 closable = 2;
    static constexpr quint32 miniaturizable = 4;
    static constexpr quint32 resizable = 8;
    // Sharing types: none keeps the window out of our own captures; read-only lets it be captured.
    static constexpr int sharingNone = 0;
    static constexpr int sharingReadOnly = 1;

    QString title;
    QSizeF contentSize;
    quint32 styleMask = titled | closable;
    std::optional<QSizeF> minSize;
    std::optional<QString> frameAutosaveName;
    int sharingType = sharingReadOnly;
    // A small utility window above the app's others that never takes the focus when shown.
    bool floatsWithoutActivating = false;
    // Escape and Ctrl+W close the window as its close button does, once nothing in it (a field
    // being edited, a recorder, a popup) has taken the key for itself.
    bool closesWithKeys = false;
};

// The dynamic property every presented window carries with its sharing type. Windows of sharing
// type none are also registered with the own-window registry, which our captures leave out.
inline constexpr const char* windowSharingTypeProperty = "tavrineSharingType";

// Keeps at most one window per feature: asked again while that window is visible, it brings it to
// the front and makes it key (a floating window only comes to the front), from another virtual
// desktop to the user's when it lies there; once the window has closed, or is no longer visible
// (minimised), the next request builds a new window and view. Main thread only.
class SingleWindowPresenterBase : public QObject {
    Q_OBJECT
public:
    SingleWindowPresenterBase();
    ~SingleWindowPresenterBase() override;

    // Called after showing or raising the window when the caller asks for activation. The
    // default makes the presented window the active one.
    std::function<void()> activateApplication;

    // The window on screen for this feature, or null.
    QWidget* window() const { return m_window; }
    QWidget* contentView() const { return m_view; }

    // True when a new window was made; false when the visible one was only raised (the builder
    // is then not called). Either way the window comes to the front with the keyboard, unless it
    // floats without activating; `activate` calls activateApplication as well.
    bool showWidget(const WindowConfiguration& configuration, bool activate,
                    const std::function<QWidget*()>& builder);

    // The window is closing: forget it.
    void handleWindowWillClose();

    // What a window asks before it closes by any means (its close button, Escape, Ctrl+W, a close
    // from code): only while closeLosesWork says that closing now would lose the user's work is
    // confirmClose asked (over the window), and the window closes once it answers true.
    struct CloseGuard {
        std::function<bool()> closeLosesWork;
        std::function<QCoro::Task<bool>(QWidget* window)> confirmClose;
        // An ending that cannot ask (the session ends, a new copy takes over): keeps the work
        // where it is not lost (a file), at once and without asking. Empty: nothing is kept.
        std::function<void()> keepWork = {};
    };
    // The window that comes to hold `content` (a view a presenter's builder made) asks `guard`
    // first. The guard lives as long as the content.
    static void guardClose(QWidget* content, CloseGuard guard);

    // The windows of every presenter, let go of or not, whose close now would lose the user's
    // work.
    static QList<QWidget*> windowsLosingWork();
    // Asks the guard of `window` (one of windowsLosingWork) what its close would ask; true when
    // the user lets the work go. True as well when the window no longer loses work.
    static QCoro::Task<bool> confirmLosingWork(QWidget* window);
    // Every window that would lose work keeps it through its guard, at once; how many did.
    static int keepWorkOfAllWindows();

    // The user-defaults key under which a frame autosave name keeps the window's size.
    static QString frameAutosaveKey(const QString& name);

private:
    void letGo();

    QPointer<QWidget> m_window;
    QPointer<QWidget> m_view;
    std::optional<QString> m_autosaveName;
};

// The presenter of one view type.
template <typename View>
class SingleWindowPresenter final : public SingleWindowPresenterBase {
public:
    bool show(const WindowConfiguration& configuration, bool activate,
              const std::function<View*()>& builder) {
        return showWidget(configuration, activate, [&builder]() -> QWidget* { return builder(); });
    }
    View* view() const { return qobject_cast<View*>(contentView()); }
};

}  // namespace tavrine
