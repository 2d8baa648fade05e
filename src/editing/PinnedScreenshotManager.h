#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <memory>

class QToolButton;

namespace tavrine {

class AppState;
class OwnWindowRegistry;
class ProcessedScreenshot;

// The image of a pinned screenshot, drawn whole into the space it is given with its aspect ratio
// kept, centred on the window's background colour. Pressing on it moves the window.
class PinnedImageView final : public QWidget {
    Q_OBJECT
public:
    PinnedImageView(QImage image, QWidget* parent = nullptr);
    const QImage& image() const { return m_image; }
    // Where the image is drawn inside the view.
    QRect imageRect() const;
    static QRect fittedRect(QSize imageSize, const QRect& bounds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QImage m_image;
    // Moving by hand when the window manager does not move it for us.
    bool m_dragging = false;
    QPoint m_dragOffset;
};

// The content of a pinned panel: a toolbar with "Copy" and "Close", and the image below it.
class PinnedScreenshotView final : public QWidget {
    Q_OBJECT
public:
    PinnedScreenshotView(QImage image, std::function<void()> onCopy, std::function<void()> onClose,
                         QWidget* parent = nullptr);
    QToolButton* copyButton() const { return m_copy; }
    QToolButton* closeButton() const { return m_close; }
    PinnedImageView* imageView() const { return m_imageView; }
    QWidget* toolbar() const { return m_toolbar; }

private:
    QToolButton* m_copy = nullptr;
    QToolButton* m_close = nullptr;
    QWidget* m_toolbar = nullptr;
    PinnedImageView* m_imageView = nullptr;
};

// One pinned screenshot's window: a small titled tool window that stays above ordinary windows,
// never takes the keyboard or becomes active, is on every desktop each time it is shown, and is
// left out of our own captures through the own-window registry. Resizable down to 100 x 100.
class PinnedScreenshotPanel final : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize minimumPanelSize{100, 100};

    PinnedScreenshotPanel(OwnWindowRegistry* registry);
    ~PinnedScreenshotPanel() override;
    PinnedScreenshotView* view() const { return m_view; }
    void setView(PinnedScreenshotView* view);

Q_SIGNALS:
    // The window is about to close, whoever closes it.
    void willClose(PinnedScreenshotPanel* panel);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    OwnWindowRegistry* m_registry;
    PinnedScreenshotView* m_view = nullptr;
};

// Every pinned screenshot of the application. Pinning shows a screenshot in a panel of its own,
// at most 600 points on its longer side and never enlarged, centred on the main screen; pinning
// the same screenshot again brings its panel to the front. A closed panel is forgotten and freed.
// There is no limit on the number of panels. Main thread only.
class PinnedScreenshotManager {
public:
    static constexpr int maximumSide = 600;

    struct Dependencies {
        // The status line.
        AppState& appState;
        // Writes an image to the clipboard; throws on failure.
        std::function<void(const QImage&)> copyImage;
        // The screen a new panel is centred on; none leaves the place to the window system.
        std::function<QScreen*()> mainScreen;
        // Where panels register so that our captures leave them out; may be null.
        OwnWindowRegistry* ownWindows = nullptr;
        // Whether the version of the capture with this id and generation may still be written:
        // false once a redaction of a later version has been saved. Required for a pin's Copy.
        std::function<bool(const QUuid& id, quint64 generation)> acceptsPixelsOf;
    };

    explicit PinnedScreenshotManager(Dependencies dependencies);
    ~PinnedScreenshotManager();
    PinnedScreenshotManager(const PinnedScreenshotManager&) = delete;
    PinnedScreenshotManager& operator=(const PinnedScreenshotManager&) = delete;

    // Shows the screenshot in a new panel, or brings its open panel to the front unchanged.
    void pin(const std::shared_ptr<ProcessedScreenshot>& screenshot);
    // Copies a panel's image to the clipboard and reports the outcome in the status line.
    void copyPinned(const QImage& image);
    // A panel's Copy: its image, unless a redaction saved since the screenshot was pinned has
    // masked what it shows; then nothing is copied and the status line says why.
    void copyPinnedVersion(const QImage& image, const QUuid& id, quint64 generation);

    // What tells one pinned screenshot from another: its file and the generation of the image in
    // it once it is saved, else its id.
    static QString pinKey(const ProcessedScreenshot& screenshot);
    // The size of the image shown for an image of this size: at most maximumSide on the longer
    // side, never larger than the image; empty for an empty image.
    static QSize displaySize(QSize imageSize);
    // The window title for a screenshot's file name.
    static QString title(const QString& fileName);

    // The open panels in the order they were pinned, and the panel of each key.
    const QList<PinnedScreenshotPanel*>& pinnedWindows() const { return m_pinnedWindows; }
    const QHash<QString, PinnedScreenshotPanel*>& panelsByKey() const { return m_panelsByKey; }
    qsizetype observerCount() const { return m_observers.size(); }

private:
    void observeClose(PinnedScreenshotPanel* panel);
    void removePanel(PinnedScreenshotPanel* panel);
    static void bringToFront(PinnedScreenshotPanel* panel);

    Dependencies m_deps;
    QList<PinnedScreenshotPanel*> m_pinnedWindows;
    QHash<PinnedScreenshotPanel*, QMetaObject::Connection> m_observers;
    QHash<QString, PinnedScreenshotPanel*> m_panelsByKey;
};

}  // namespace tavrine
