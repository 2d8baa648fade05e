/*
 * Shows a screenshot rendered with a chosen theme and lets the user copy or save the result. A
 * swatch's toggle selects a theme, which cancels the running preview task and starts another; the
 * model's signals then lead to refresh, which derives the swatches, the picture, the failure text
 * and the buttons from the current state. Copy and Save work only on a preview that belongs to the
 * selected theme. The controller builds the view and supplies the callback that closes its window.
 */
#include "editing/BeautifyPreviewView.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "model/ProcessedScreenshot.h"
#include "model/UserFacingMessage.h"
#include "platform/ui/AccessibleChoices.h"

namespace tavrine {

namespace {

constexpr QSize kSwatchSize(40, 30);
constexpr int kSwatchSpacing = 4;
// Previews larger than this on either side are shown from a smaller copy.
constexpr int kDisplayImageSide = 2048;

QFont swatchFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(10);
    return font;
}

}  // namespace

// MARK: - Swatch

BeautifyThemeSwatch::BeautifyThemeSwatch(BeautifyTheme theme, QWidget* parent)
    : QAbstractButton(parent), m_theme(std::move(theme)) {
    // An exclusive button group works on checkable buttons, and the painting reads the checked
    // state as the selection.
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setText(m_theme.name);
    setAccessibleName(m_theme.name);
    setToolTip(m_theme.name);
    setObjectName(QStringLiteral("beautifySwatch-") + m_theme.name);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// A name narrower than the 40-pixel tile gives a width of 46. With a font 16 pixels high the
// height is 30 + 4 + 16 + 4 = 54, which leaves room for the outline above the tile.
QSize BeautifyThemeSwatch::sizeHint() const {
    const QFontMetrics metrics(swatchFont(font()));
    const int width = std::max(kSwatchSize.width(), metrics.horizontalAdvance(m_theme.name)) + 6;
    return {width, kSwatchSize.height() + kSwatchSpacing + metrics.height() + 4};
}

void BeautifyThemeSwatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The tile is centred across whatever width the swatch has: at 46 pixels it starts at x = 3.
    // The 2 pixels above it leave room for the selection outline.
    const QRectF tile(QPointF((width() - kSwatchSize.width()) / 2.0, 2.0), kSwatchSize);
    QLinearGradient gradient(tile.topLeft(), tile.bottomRight());
    const QList<CodableColor>& colors = m_theme.gradientColors;
    for (qsizetype i = 0; i < colors.size(); ++i) {
        const CodableColor& c = colors[i];
        const QColor color = QColor::fromRgbF(float(std::clamp(c.red, 0.0, 1.0)),
                                              float(std::clamp(c.green, 0.0, 1.0)),
                                              float(std::clamp(c.blue, 0.0, 1.0)), 1.0f);
        // Stops are spread evenly, so three colours sit at 0, 0.5 and 1. A single colour is placed
        // at 0, because the division would be by zero.
        gradient.setColorAt(colors.size() == 1 ? 0.0 : double(i) / double(colors.size() - 1),
                            color);
    }
    QPainterPath path;
    path.addRoundedRect(tile, 6, 6);
    painter.fillPath(path, gradient);
    if (isChecked()) painter.strokePath(path, QPen(palette().color(QPalette::Highlight), 2));
    if (hasFocus()) {
        QPen focus(palette().color(QPalette::Highlight), 1, Qt::DotLine);
        painter.setPen(focus);
        painter.setBrush(Qt::NoBrush);
        // One pixel is taken off the right and bottom so that the outline stays inside the widget.
        painter.drawRoundedRect(rect().adjusted(0, 0, -1, -1), 4, 4);
    }

    painter.setFont(swatchFont(font()));
    painter.setPen(palette().color(isChecked() ? QPalette::WindowText : QPalette::PlaceholderText));
    const QRectF label(0, tile.bottom() + kSwatchSpacing, width(),
                       height() - tile.bottom() - kSwatchSpacing);
    painter.drawText(label, Qt::AlignHCenter | Qt::AlignTop, m_theme.name);
}

// MARK: - Preview area

BeautifyPreviewArea::BeautifyPreviewArea(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("beautifyPreviewArea"));
    // What the eye sees there, for assistive tools too.
    setAccessibleName(QStringLiteral("Preview"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_busy = new QProgressBar(this);
    m_busy->setObjectName(QStringLiteral("beautifyProgress"));
    // An empty range turns the bar into a busy indicator without a percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedWidth(120);
    m_busy->hide();
}

// refresh calls this on every state change, so an image that is already shown and scaled returns
// early. The cache key identifies the pixel data without comparing pixels. While nothing has been
// painted yet m_scaled is null, and the image is taken again.
void BeautifyPreviewArea::setImage(const QImage& image) {
    if (image.cacheKey() == m_image.cacheKey() && !m_scaled.isNull()) return;
    m_image = image;
    // A 4096 x 1024 image is reduced to 2048 x 512. Repeated scaling while the window is resized
    // then works from the smaller copy; m_image keeps the full size for the proportions.
    m_displayImage = image.width() > kDisplayImageSide || image.height() > kDisplayImageSide
                         ? image.scaled(kDisplayImageSide, kDisplayImageSide, Qt::KeepAspectRatio,
                                        Qt::SmoothTransformation)
                         : image;
    m_scaled = QPixmap();
    update();
}

void BeautifyPreviewArea::setBusy(bool busy) {
    m_busy->setVisible(busy);
    update();
}

bool BeautifyPreviewArea::isBusy() const {
    // isHidden reports only whether the bar itself was hidden. isVisible would also be false while
    // the window is not on screen, and the area would then seem idle during a render.
    return !m_busy->isHidden();
}

void BeautifyPreviewArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The bar is in no layout, so it has to be centred again by hand after each resize.
    m_busy->move((width() - m_busy->width()) / 2, (height() - m_busy->sizeHint().height()) / 2);
    m_scaled = QPixmap();
}

void BeautifyPreviewArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath backing;
    backing.addRoundedRect(QRectF(rect()), 8, 8);
    // The clip also rounds the corners of the picture drawn later.
    painter.setClipPath(backing);
    QColor grey(Qt::gray);
    grey.setAlphaF(0.1f);
    painter.fillPath(backing, grey);
    if (isBusy() || m_displayImage.isNull() || m_image.isNull()) return;

    // Proportions come from the full image, since rounding in the reduced copy could shift them
    // slightly. A small image is enlarged to fill the area.
    const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const qreal ratio = devicePixelRatioF();
    // The bitmap is made in device pixels: a fitted size of 400 x 300 at a ratio of 1.5 needs 600
    // x 450. At least one pixel per side is kept, because scaling to an empty size gives a null
    // image.
    const QSize pixels = (fitted * ratio).toSize().expandedTo(QSize(1, 1));
    if (m_scaled.isNull() || m_scaled.size() != pixels) {
        // The target already has the right proportions, so they are ignored here. The result then
        // has exactly the size in `pixels`, which the test above relies on to reuse it in the next
        // paint.
        m_scaled = QPixmap::fromImage(
            m_displayImage.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        // With the ratio set, the 600 x 450 bitmap is drawn over 400 x 300 widget units.
        m_scaled.setDevicePixelRatio(ratio);
    }
    const QPointF origin((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0);
    painter.drawPixmap(origin, m_scaled);
}

// MARK: - View

BeautifyPreviewView::BeautifyPreviewView(std::shared_ptr<ProcessedScreenshot> screenshot,
                                         Dependencies dependencies, QWidget* parent)
    : QWidget(parent),
      m_screenshot(std::move(screenshot)),
      m_deps(std::move(dependencies)),
      m_selectedTheme(BeautifyTheme::named(m_deps.themeName)),
      m_model(std::make_shared<BeautifyPreviewModel>(m_deps.beautify)) {
    // The selected theme and the model are initialised from m_deps, so m_deps has to be declared
    // before both in the class.
    setObjectName(QStringLiteral("beautifyPreviewView"));
    setMinimumSize(480, 400);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);

    m_area = new BeautifyPreviewArea(this);
    column->addWidget(m_area, 1);

    m_failure = new QLabel(this);
    m_failure->setObjectName(QStringLiteral("beautifyFailure"));
    m_failure->setTextFormat(Qt::PlainText);
    m_failure->setWordWrap(true);
    m_failure->setAlignment(Qt::AlignCenter);
    QPalette warning = m_failure->palette();
    warning.setColor(QPalette::WindowText, QColor(215, 0, 21));
    m_failure->setPalette(warning);
    m_failure->setVisible(false);
    column->addWidget(m_failure);

    auto* themes = new QWidget(this);
    themes->setObjectName(QStringLiteral("beautifyThemes"));
    themes->setAccessibleName(QStringLiteral("Theme"));
    auto* swatchRow = new QHBoxLayout(themes);
    swatchRow->setContentsMargins(0, 0, 0, 0);
    swatchRow->setSpacing(8);
    swatchRow->addStretch(1);
    // One choice among the swatches: checking one unchecks the others, and the preview follows
    // the change however it was made (a click, the arrow keys or Space, an assistive action).
    m_swatchGroup = new QButtonGroup(this);
    m_swatchGroup->setExclusive(true);
    for (const BeautifyTheme& theme : BeautifyTheme::builtIn()) {
        auto* swatch = new BeautifyThemeSwatch(theme, themes);
        m_swatchGroup->addButton(swatch);
        // A change of choice toggles two swatches, the old one off and the new one on; only the
        // one switched on selects a theme.
        connect(swatch, &QAbstractButton::toggled, this, [this, swatch](bool checked) {
            if (checked) selectTheme(swatch->theme());
        });
        swatchRow->addWidget(swatch, 0, Qt::AlignVCenter);
        m_swatches.append(swatch);
    }
    swatchRow->addStretch(1);
    column->addWidget(themes);
    // Assistive tools see the swatches as the eye does: one theme chosen among them.
    accessibility::describeExclusiveChoice(themes, m_swatchGroup->buttons());

    auto* buttons = new QHBoxLayout();
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("beautifyCancelButton"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    m_cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    m_copy = new QPushButton(QStringLiteral("Copy"), this);
    m_copy->setObjectName(QStringLiteral("beautifyCopyButton"));
    m_copy->setAccessibleName(QStringLiteral("Copy"));
    m_save = new QPushButton(QStringLiteral("Save"), this);
    m_save->setObjectName(QStringLiteral("beautifySaveButton"));
    m_save->setAccessibleName(QStringLiteral("Save"));
    // The prominent button: the accent colour behind its title.
    QPalette prominent = m_save->palette();
    prominent.setColor(QPalette::Button, prominent.color(QPalette::Highlight));
    prominent.setColor(QPalette::ButtonText, prominent.color(QPalette::HighlightedText));
    m_save->setPalette(prominent);
    // Inside a dialog a push button could otherwise become the one that Enter presses.
    for (QPushButton* button : {m_cancel, m_copy, m_save}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_copy);
    buttons->addWidget(m_save);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &BeautifyPreviewView::cancel);
    connect(m_copy, &QPushButton::clicked, this, &BeautifyPreviewView::copyBeautified);
    connect(m_save, &QPushButton::clicked, this, &BeautifyPreviewView::saveBeautified);
    connect(m_model.get(), &BeautifyPreviewModel::previewImageChanged, this,
            &BeautifyPreviewView::refresh);
    connect(m_model.get(), &BeautifyPreviewModel::isProcessingChanged, this,
            &BeautifyPreviewView::refresh);
    // The model signals only when the text changes, so the same failure twice in a row sets the
    // status once. An empty text means the failure was cleared and leaves the status alone.
    connect(m_model.get(), &BeautifyPreviewModel::renderFailureChanged, this, [this] {
        if (!m_model->renderFailure().isEmpty())
            m_deps.setStatus(renderFailedMessage(m_model->renderFailure()));
        refresh();
    });

    startPreview();
    // This checks the swatch of the initial theme, which the focus loop below looks for.
    refresh();
    // The keyboard starts on the chosen theme.
    for (BeautifyThemeSwatch* swatch : m_swatches)
        if (swatch->isChecked()) swatch->setFocus(Qt::OtherFocusReason);
}

BeautifyPreviewView::~BeautifyPreviewView() {
    // A render still running ends on its own; its result is dropped.
    m_previewTask.cancel();
}

void BeautifyPreviewView::selectTheme(const BeautifyTheme& theme) {
    // refresh checks the swatch of the selected theme, which toggles it and leads back here. Equal
    // ids end that round without starting a second render.
    if (theme.id == m_selectedTheme.id) {
        refresh();
        return;
    }
    m_selectedTheme = theme;
    startPreview();
    refresh();
}

void BeautifyPreviewView::startPreview() {
    // The older render is cancelled before its handle is replaced. Its token makes the model drop
    // the result, so a slow earlier theme cannot overwrite a later one.
    m_previewTask.cancel();
    // The task shares ownership of the model, which therefore outlives the view if a render is
    // still running when the view is destroyed.
    std::shared_ptr<BeautifyPreviewModel> model = m_model;
    QImage image = m_screenshot ? m_screenshot->cgImage() : QImage();
    BeautifyTheme theme = m_selectedTheme;
    m_previewTask = spawn([model, image, theme](CancelToken token) -> QCoro::Task<void> {
        QCoro::Task<void> updating = model->updatePreview(image, theme, token);
        co_await std::move(updating);
    });
}

// After a theme change the earlier preview stays on display until the new one is in. Comparing ids
// keeps that picture from being copied or saved under the newly chosen theme.
bool BeautifyPreviewView::previewMatchesTheme() const {
    return !m_model->previewImage().isNull() && m_model->previewThemeID() == m_selectedTheme.id;
}

void BeautifyPreviewView::refresh() {
    // Checking the chosen swatch unchecks the others (the group is exclusive).
    for (BeautifyThemeSwatch* swatch : m_swatches) {
        if (swatch->theme().id == m_selectedTheme.id && !swatch->isChecked())
            swatch->setChecked(true);
        swatch->update();
    }
    const QImage& preview = m_model->previewImage();
    // A kept preview wins even while another render runs, so switching themes does not flash the
    // busy bar. The bar appears only when there is nothing to show yet, and the plain screenshot
    // stands in when no preview exists and no render is running, as after a failure.
    if (!preview.isNull()) {
        m_area->setBusy(false);
        m_area->setImage(preview);
    } else if (m_model->isProcessing()) {
        m_area->setBusy(true);
        m_area->setImage(QImage());
    } else {
        m_area->setBusy(false);
        m_area->setImage(m_screenshot ? m_screenshot->cgImage() : QImage());
    }
    // The model announces a failure while that render still counts as running, so the text stays
    // hidden at that moment. The isProcessingChanged signal that follows the last render brings a
    // second refresh, which shows it.
    const QString failure = m_model->isProcessing() ? QString() : m_model->renderFailure();
    m_failure->setText(failure.isEmpty() ? QString() : renderFailedMessage(failure));
    m_failure->setVisible(!failure.isEmpty());
    const bool ready = previewMatchesTheme() && !m_saving;
    m_copy->setEnabled(ready);
    m_save->setEnabled(ready);
}

QString BeautifyPreviewView::renderFailedMessage(const QString& reason) {
    return QStringLiteral("Beautify failed: ") + reason;
}

// A refused copy leaves the window open. Once copying has been attempted the window closes either
// way, and the status tells how it went.
void BeautifyPreviewView::copyBeautified() {
    if (!previewMatchesTheme() || m_saving) return;
    // The preview was drawn from pixels a redaction saved since has masked.
    if (m_screenshot && !m_deps.acceptsPixelsOf(*m_screenshot)) {
        m_deps.setStatus(QString::fromUtf8(SupersededImageError().what()));
        return;
    }
    // The ratio is changed on a copy of the image, so the model's preview keeps its own.
    QImage image = m_model->previewImage();
    // One point per pixel.
    image.setDevicePixelRatio(1.0);
    QString status;
    try {
        m_deps.copyImage(image);
        status = QStringLiteral("Beautified image copied");
    } catch (const std::exception& error) {
        status = userFacingMessage(error);
    }
    m_deps.setStatus(status);
    // Closing comes last, because it may take this view and its callbacks with it.
    m_deps.closeWindow();
}

void BeautifyPreviewView::saveBeautified() {
    if (!previewMatchesTheme() || m_saving) return;
    // Set before the save starts, so that a second Copy or Save is turned away until the outcome
    // is in; refresh greys out both buttons.
    m_saving = true;
    refresh();
    QPointer<BeautifyPreviewView> self(this);
    QImage image = m_model->previewImage();
    image.setDevicePixelRatio(1.0);
    // The save may outlast the view. The image, the screenshot and the callbacks are captured as
    // copies, so the outcome still reaches the status after the view is gone.
    spawn([self, image, screenshot = m_screenshot, save = m_deps.saveDerivedImage,
           setStatus = m_deps.setStatus,
           closeWindow = m_deps.closeWindow](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<DerivedImageSaveOutcome> saving =
            save(image, screenshot, QStringLiteral("beautified"));
        const DerivedImageSaveOutcome outcome = co_await std::move(saving);
        // The buttons are enabled again after every outcome, so a cancelled or failed save can be
        // tried again with the same preview.
        if (self) {
            self->m_saving = false;
            self->refresh();
        }
        switch (outcome.kind) {
            case DerivedImageSaveOutcome::Kind::saved:
                setStatus(QStringLiteral("Beautified image saved"));
                // closeWindow acts on whatever window the presenter holds at that time. With this
                // view gone, that could be a newer one, so it is left alone.
                if (self) closeWindow();
                break;
            case DerivedImageSaveOutcome::Kind::cancelled:
                setStatus(QStringLiteral("Beautify save cancelled"));
                break;
            case DerivedImageSaveOutcome::Kind::failed:
                setStatus(QStringLiteral("Save failed: ") +
                          userFacingMessage(ErrorInfo{{}, 0, outcome.errorDescription}));
                break;
        }
    });
}

void BeautifyPreviewView::cancel() {
    m_deps.closeWindow();
}

// MARK: - Controller

BeautifyPreviewController::BeautifyPreviewController(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

BeautifyPreviewView* BeautifyPreviewController::makeView(
    std::shared_ptr<ProcessedScreenshot> screenshot) {
    BeautifyPreviewView::Dependencies d;
    // The theme name is asked for on each call, so a new view starts from the current setting;
    // without a source the name is empty.
    d.themeName = m_deps.themeName ? m_deps.themeName() : QString();
    d.beautify = m_deps.beautify;
    d.copyImage = m_deps.copyImage;
    d.saveDerivedImage = m_deps.saveDerivedImage;
    d.setStatus = m_deps.setStatus;
    d.acceptsPixelsOf = m_deps.acceptsPixelsOf;
    // The window is looked up when the callback runs, not when the view is made, as the view may
    // not be in a window yet. The callback refers to this controller, which must outlive its use.
    d.closeWindow = [this] {
        if (QWidget* window = presenter.window()) window->close();
    };
    return new BeautifyPreviewView(std::move(screenshot), std::move(d));
}

}  // namespace tavrine
