#pragma once

#include <QAbstractButton>
#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "editing/BeautifyPreviewModel.h"
#include "editing/BeautifyTheme.h"
#include "platform/concurrency/Tasks.h"
#include "platform/ui/SingleWindowPresenter.h"

class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;

namespace tavrine {

class ProcessedScreenshot;

// How the save of an edited image ended.
struct DerivedImageSaveOutcome {
    enum class Kind { saved, cancelled, failed };
    Kind kind = Kind::saved;
    // For failed: what went wrong, in the error's own words.
    QString errorDescription;
};

// Saves an edited image of a screenshot over its file, or where the user picks; kind names the
// edit ("beautified").
using DerivedImageSaver = std::function<QCoro::Task<DerivedImageSaveOutcome>(
    QImage, std::shared_ptr<ProcessedScreenshot>, QString kind)>;

// One theme's button in the beautify window: a small rounded gradient of the theme's colours over
// its name, outlined in the accent colour while it is the chosen theme.
class BeautifyThemeSwatch final : public QAbstractButton {
    Q_OBJECT
public:
    BeautifyThemeSwatch(BeautifyTheme theme, QWidget* parent);
    const BeautifyTheme& theme() const { return m_theme; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BeautifyTheme m_theme;
};

// The rendered preview, scaled to fit with its aspect ratio kept, on a faint grey rounded
// backing; a busy bar in its middle while the first render runs.
class BeautifyPreviewArea final : public QWidget {
    Q_OBJECT
public:
    explicit BeautifyPreviewArea(QWidget* parent);
    void setImage(const QImage& image);
    void setBusy(bool busy);
    bool isBusy() const;
    // What the area shows now (null while busy).
    const QImage& image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage m_image;
    // A copy no larger than a screen needs, so that resizing the window stays quick.
    QImage m_displayImage;
    QPixmap m_scaled;
    QProgressBar* m_busy = nullptr;
};

// The beautify window's content: the preview of one screenshot on the chosen theme, a swatch per
// built-in theme, and Cancel, Copy and Save. It opens on the theme named by the setting (read
// once, never written back) and renders again, off the main thread, whenever another theme is
// chosen; only the render of the theme chosen last reaches the preview. Copy and Save act on the
// preview of the chosen theme only, so they wait (disabled) while it renders. Outcomes go to the
// status line only. Main thread.
class BeautifyPreviewView final : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        // The setting "beautifyThemeName" as it is now.
        QString themeName;
        // Empty: beautifyImage.
        BeautifyPreviewModel::Render beautify;
        // Puts an image on the clipboard; throws when the clipboard refuses it.
        std::function<void(const QImage&)> copyImage;
        DerivedImageSaver saveDerivedImage;
        std::function<void(const QString&)> setStatus;
        // Closes the window this view is in.
        std::function<void()> closeWindow;
        // Whether this version of the screenshot may still be written: false once a redaction of
        // a later version has been saved.
        std::function<bool(const ProcessedScreenshot&)> acceptsPixelsOf;
    };

    BeautifyPreviewView(std::shared_ptr<ProcessedScreenshot> screenshot, Dependencies dependencies,
                        QWidget* parent = nullptr);
    ~BeautifyPreviewView() override;

    const BeautifyTheme& selectedTheme() const { return m_selectedTheme; }
    const BeautifyPreviewModel& model() const { return *m_model; }
    const std::shared_ptr<ProcessedScreenshot>& screenshot() const { return m_screenshot; }

    // Choosing the theme already chosen changes nothing.
    void selectTheme(const BeautifyTheme& theme);
    // Copy: the preview to the clipboard, its outcome in the status line, then the window closes.
    // After a redaction saved since the window opened nothing is copied: the status line says
    // why and the window stays.
    void copyBeautified();
    // Save: the preview over the screenshot's file (or where the user picks); the window closes
    // once it is saved and stays open when the save was cancelled or failed.
    void saveBeautified();
    void cancel();

    const QList<BeautifyThemeSwatch*>& swatches() const { return m_swatches; }
    BeautifyPreviewArea* previewArea() const { return m_area; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* copyButton() const { return m_copy; }
    QPushButton* saveButton() const { return m_save; }
    // Why the render of the chosen theme failed ("Beautify failed: ..."); hidden otherwise.
    QLabel* failureLabel() const { return m_failure; }
    static QString renderFailedMessage(const QString& reason);

private:
    void startPreview();
    bool previewMatchesTheme() const;
    void refresh();

    std::shared_ptr<ProcessedScreenshot> m_screenshot;
    Dependencies m_deps;
    BeautifyTheme m_selectedTheme;
    std::shared_ptr<BeautifyPreviewModel> m_model;
    TaskHandle m_previewTask;
    bool m_saving = false;

    BeautifyPreviewArea* m_area = nullptr;
    QLabel* m_failure = nullptr;
    QList<BeautifyThemeSwatch*> m_swatches;
    QButtonGroup* m_swatchGroup = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_save = nullptr;
};

// The one beautify window of the application: its presenter and the views it is made of.
class BeautifyPreviewController {
public:
    struct Dependencies {
        // Read each time a view is made.
        std::function<QString()> themeName;
        BeautifyPreviewModel::Render beautify;
        std::function<void(const QImage&)> copyImage;
        DerivedImageSaver saveDerivedImage;
        std::function<void(const QString&)> setStatus;
        std::function<bool(const ProcessedScreenshot&)> acceptsPixelsOf;
    };

    explicit BeautifyPreviewController(Dependencies dependencies);

    // A new view for the screenshot that closes through this controller's presenter.
    BeautifyPreviewView* makeView(std::shared_ptr<ProcessedScreenshot> screenshot);

    SingleWindowPresenter<BeautifyPreviewView> presenter;

private:
    Dependencies m_deps;
};

}  // namespace tavrine
