/*
 * Shows a screenshot with its findings, has the chosen ones masked, then saves and copies the
 * masked image. The constructor builds the widgets, and updateControls derives their state from
 * the model, the selection, m_appliedCount and m_isSaving. applySelection freezes the selection
 * and starts the render; the model's signals lead back to updateControls, which swaps the image
 * and the buttons. saveRedacted then updates the clipboard, the file and the clipboard again, in
 * that order. Both jobs are coroutines that may outlast the view, so they work on shared pointers
 * and copies.
 */
#include "editing/RedactionReviewView.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "capture/pipeline/CaptureExecutionService.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "model/UserFacingMessage.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"

namespace tavrine {

namespace {

// Puts the service's description of the exception into an ErrorInfo, so userFacingMessage can word
// failures that were kept as an exception_ptr.
QString messageFor(const std::exception_ptr& error) {
    return userFacingMessage(
        ErrorInfo{{}, 0, CaptureExecutionService::localizedDescription(error)});
}

// The screenshot, or its masked version, fitted into the area with its proportions kept, on a
// faint grey backing with rounded corners. Decorative: the findings list says what it shows.
class ReviewImageArea final : public QWidget {
public:
    explicit ReviewImageArea(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("redactionImage"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setMinimumSize(120, 80);
    }
    void setImage(const QImage& image) {
        m_image = image;
        update();
    }
    const QImage& image() const { return m_image; }

protected:
    // The clip is set before anything is drawn, so the backing and the image both get the rounded
    // corners. A null image leaves just the backing.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 8, 8);
        p.setClipPath(clip);
        p.fillRect(rect(), QColor(128, 128, 128, 26));
        if (m_image.isNull()) return;
        // Scales by the smaller of the two ratios and centres the result: a 1600x1000 image in a
        // 400x300 area becomes 400x250, drawn 25 down from the top. Small images are enlarged the
        // same way.
        const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QRectF target(
            QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
        p.drawImage(target, m_image);
    }

private:
    QImage m_image;
};

}  // namespace

// ---- Texts and badges ----

QString RedactionReviewView::kindBadgeText(PIIType type) {
    const QString raw = piiTypeText(type);
    if (raw.isEmpty()) return raw;
    return raw.left(1).toUpper() + raw.mid(1).toLower();
}

QColor RedactionReviewView::kindColour(PIIType type) {
    switch (type) {
        case PIIType::email:
            return QColor(0, 122, 255);
        case PIIType::phone:
            return QColor(52, 199, 89);
        case PIIType::creditCard:
        case PIIType::ssn:
            return QColor(255, 59, 48);
        case PIIType::apiKey:
            return QColor(255, 149, 0);
        case PIIType::ipAddress:
            return QColor(175, 82, 222);
    }
    // A kind without a case above gets the same blue as email. With no default label, compilers
    // can warn when a new kind has no colour.
    return QColor(0, 122, 255);
}

QPixmap RedactionReviewView::kindBadge(PIIType type, const QFont& base, qreal dpr) {
    QFont font = base;
    font.setPointSizeF(10);
    font.setWeight(QFont::Medium);
    const QString text = kindBadgeText(type);
    const QFontMetricsF metrics(font);
    // The size is in logical units, with 6 of padding left and right and 2 above and below. Text
    // 40.3 wide and 12.2 high gives 41 + 12 = 53 by 13 + 4 = 17, and at a ratio of 2 the pixmap
    // holds 106 by 34 pixels.
    const QSizeF size(std::ceil(metrics.horizontalAdvance(text)) + 12,
                      std::ceil(metrics.height()) + 4);
    QPixmap pixmap((size * dpr).toSize());
    // Set before the painter opens, so the drawing below uses logical units at any ratio; without
    // it the badge would fill only a corner of a high-density pixmap.
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = kindColour(type);
    QColor backing = colour;
    backing.setAlphaF(0.15f);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), size), 4, 4);
    p.fillPath(shape, backing);
    p.setFont(font);
    p.setPen(colour);
    p.drawText(QRectF(QPointF(0, 0), size), Qt::AlignCenter, text);
    return pixmap;
}

QList<QRectF> RedactionReviewView::selectedBoxes(const QSet<int>& selection,
                                                 const QList<PIIDetection>& detections) {
    // A QSet has no fixed order, so sorting makes the box order repeatable. Indices outside the
    // list are dropped: a selection of {7, 2, 0} over three detections gives the boxes of 0 and 2.
    QList<int> indices(selection.begin(), selection.end());
    std::sort(indices.begin(), indices.end());
    QList<QRectF> boxes;
    for (int i : indices)
        if (i >= 0 && i < detections.size()) boxes.append(detections.at(i).boundingBox);
    return boxes;
}

QString RedactionReviewView::redactSelectedTitle(qsizetype count) {
    return QStringLiteral("Redact Selected (%1)").arg(count);
}

QString RedactionReviewView::redactedMessage(qsizetype count) {
    return QStringLiteral("Redacted %1 item(s)").arg(count);
}

QString RedactionReviewView::renderFailedMessage(const QString& reason) {
    return QStringLiteral("Redaction failed: ") + reason;
}

// ---- The view ----

RedactionReviewView::RedactionReviewView(std::shared_ptr<ProcessedScreenshot> screenshot,
                                         QList<PIIDetection> detections, Dependencies dependencies,
                                         QWidget* parent)
    : QWidget(parent),
      m_screenshot(std::move(screenshot)),
      m_detections(std::move(detections)),
      m_deps(std::move(dependencies)) {
    // An empty redact or closeWindow is accepted: the model falls back to its default renderer,
    // and closeWindow is tested before it is called.
    if (!m_screenshot || !m_deps.appState || !m_deps.saveDerivedImage || !m_deps.copyImage ||
        !m_deps.replaceCopiedCapture)
        throw std::invalid_argument("RedactionReviewView is missing a collaborator");
    // The model gets no QObject parent because the shared pointers own it; a parent would delete
    // it while a running render still holds it.
    m_model = std::make_shared<RedactionReviewModel>(m_deps.redact);
    for (int i = 0; i < m_detections.size(); ++i) m_selected.insert(i);

    setObjectName(QStringLiteral("redactionReview"));
    setMinimumSize(480, 400);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);

    auto* imageArea = new ReviewImageArea(this);
    imageArea->setImage(m_screenshot->cgImage());
    m_imageArea = imageArea;
    column->addWidget(imageArea, 1);

    // The call's place sets the list's place, between image and buttons, because buildFindings
    // appends to this same layout. Without findings, m_findings stays null and m_toggles empty.
    if (!m_detections.isEmpty()) buildFindings();

    auto* bar = new QHBoxLayout();
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("redactionCancel"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    bar->addWidget(m_cancel);
    bar->addStretch(1);
    m_redactAll = new QPushButton(QStringLiteral("Redact All"), this);
    m_redactAll->setObjectName(QStringLiteral("redactAll"));
    m_redactAll->setAccessibleName(QStringLiteral("Redact All"));
    bar->addWidget(m_redactAll);
    m_redactSelected = new QPushButton(this);
    m_redactSelected->setObjectName(QStringLiteral("redactSelected"));
    m_redactSelected->setDefault(true);
    bar->addWidget(m_redactSelected);
    m_done = new QPushButton(QStringLiteral("Done"), this);
    m_done->setObjectName(QStringLiteral("redactionDone"));
    m_done->setAccessibleName(QStringLiteral("Done"));
    m_done->setDefault(true);
    bar->addWidget(m_done);
    column->addLayout(bar);

    m_progressRow = new QWidget(this);
    m_progressRow->setObjectName(QStringLiteral("redactionProgress"));
    auto* progress = new QHBoxLayout(m_progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->addStretch(1);
    auto* spinner = new QProgressBar(m_progressRow);
    // An equal minimum and maximum make an endless busy bar, as the render reports no progress.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(64, 10);
    spinner->setAccessibleName(QStringLiteral("Applying redaction..."));
    progress->addWidget(spinner);
    m_progressLabel = new QLabel(QStringLiteral("Applying redaction..."), m_progressRow);
    m_progressLabel->setTextFormat(Qt::PlainText);
    progress->addWidget(m_progressLabel);
    progress->addStretch(1);
    column->addWidget(m_progressRow);

    // Why the last render failed; nothing was masked, saved or copied.
    m_failureLabel = new QLabel(this);
    m_failureLabel->setObjectName(QStringLiteral("redactionFailure"));
    // Keeps a reason that contains markup characters from being shown as rich text.
    m_failureLabel->setTextFormat(Qt::PlainText);
    m_failureLabel->setWordWrap(true);
    m_failureLabel->setAlignment(Qt::AlignCenter);
    QPalette warning = m_failureLabel->palette();
    warning.setColor(QPalette::WindowText, QColor(215, 0, 21));
    m_failureLabel->setPalette(warning);
    column->addWidget(m_failureLabel);

    connect(m_cancel, &QPushButton::clicked, this, &RedactionReviewView::cancel);
    connect(m_redactAll, &QPushButton::clicked, this, &RedactionReviewView::redactAll);
    connect(m_redactSelected, &QPushButton::clicked, this, &RedactionReviewView::redactSelected);
    connect(m_done, &QPushButton::clicked, this, &RedactionReviewView::saveRedacted);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &RedactionReviewView::cancel);
    // Return and the keypad's Enter are separate keys in Qt, so each needs its own shortcut.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto* confirm = new QShortcut(QKeySequence(key), this);
        connect(confirm, &QShortcut::activated, this, [this] {
            // Done is hidden until an image is masked and disabled while it is being saved, so
            // these keys start neither a redaction nor a second save.
            if (m_done->isVisible() && m_done->isEnabled()) saveRedacted();
        });
    }

    RedactionReviewModel* model = m_model.get();
    connect(model, &RedactionReviewModel::isRedactingChanged, this,
            &RedactionReviewView::updateControls);
    connect(model, &RedactionReviewModel::hasRedactedChanged, this,
            &RedactionReviewView::updateControls);
    connect(model, &RedactionReviewModel::redactedImageChanged, this,
            &RedactionReviewView::updateControls);
    // Does not go straight to updateControls, because a failure must also release the frozen
    // selection.
    connect(model, &RedactionReviewModel::renderFailureChanged, this,
            &RedactionReviewView::reportRenderFailure);
    // Gives Redact Selected its title and hides Done, the progress row and the failure text before
    // the view is first shown.
    updateControls();
}

RedactionReviewView::~RedactionReviewView() {
    // A render still running finishes into the model it holds; nothing of it reaches this view.
    if (m_model) disconnect(m_model.get(), nullptr, this, nullptr);
}

void RedactionReviewView::buildFindings() {
    m_findings = new QScrollArea(this);
    m_findings->setObjectName(QStringLiteral("redactionFindings"));
    m_findings->setAccessibleName(QStringLiteral("Detected items"));
    m_findings->setWidgetResizable(true);
    m_findings->setFrameShape(QFrame::NoFrame);
    m_findings->setMaximumHeight(120);
    m_findings->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_findings->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* rows = new QWidget(m_findings);
    auto* list = new QVBoxLayout(rows);
    list->setSpacing(4);
    list->setContentsMargins(4, 0, 4, 0);
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Badges get at least two pixels per logical unit, so they stay sharp if the window moves from
    // a standard screen to one with a ratio of 2.
    const qreal dpr = std::max<qreal>(2.0, devicePixelRatioF());
    for (int i = 0; i < m_detections.size(); ++i) {
        const PIIDetection& finding = m_detections.at(i);
        auto* toggle = new QCheckBox(finding.text, rows);
        toggle->setObjectName(QStringLiteral("redactionFinding%1").arg(i));
        toggle->setFont(mono);
        const QPixmap badge = kindBadge(finding.type, font(), dpr);
        toggle->setIcon(QIcon(badge));
        // The icon size is in logical units, so the pixmap's pixel size would make the badge too
        // large by the ratio.
        toggle->setIconSize(badge.deviceIndependentSize().toSize());
        toggle->setAccessibleName(kindBadgeText(finding.type) + QLatin1Char(' ') + finding.text);
        // Ticked before the signal is connected: setSelected would call updateControls, which uses
        // buttons the constructor has not made yet. The constructor has already put each index in
        // m_selected.
        toggle->setChecked(true);
        connect(toggle, &QCheckBox::toggled, this, [this, i](bool on) { setSelected(i, on); });
        list->addWidget(toggle);
        m_toggles.append(toggle);
    }
    list->addStretch(1);
    m_findings->setWidget(rows);
    // As high as its rows, up to 120.
    m_findings->setFixedHeight(std::min(120, rows->sizeHint().height()));
    layout()->addWidget(m_findings);
}

// The cast holds because the constructor stores a ReviewImageArea here; the member is a plain
// QWidget since that class exists only in this source file.
QImage RedactionReviewView::displayedImage() const {
    return static_cast<const ReviewImageArea*>(m_imageArea)->image();
}

void RedactionReviewView::setSelected(int index, bool selected) {
    // Frozen once a redaction started: what was rendered is what Done reports.
    if (isSelectionFrozen()) return;
    if (selected)
        m_selected.insert(index);
    else
        m_selected.remove(index);
    // The Redact Selected title carries the count, and the button is disabled when the count is
    // zero.
    updateControls();
}

// Recomputes the controls from the current state, so extra calls do no harm. Before a render,
// Redact All and Redact Selected show; during one they are disabled and the progress row appears.
// Success replaces them with Done, while a failure enables them again and shows the reason.
void RedactionReviewView::updateControls() {
    const bool redacting = m_model->isRedacting();
    const bool redacted = m_model->hasRedacted();
    const QImage shown = redacted ? m_model->redactedImage() : m_screenshot->cgImage();
    auto* imageArea = static_cast<ReviewImageArea*>(m_imageArea);
    // Equal cache keys mean the same pixel data, so calls that only change the controls cause no
    // repaint of the image.
    if (shown.cacheKey() != imageArea->image().cacheKey()) imageArea->setImage(shown);
    const QString selectedTitle = redactSelectedTitle(m_selected.size());
    m_redactSelected->setText(selectedTitle);
    m_redactSelected->setAccessibleName(selectedTitle);
    m_redactAll->setVisible(!redacted);
    m_redactSelected->setVisible(!redacted);
    m_redactAll->setEnabled(!m_detections.isEmpty() && !redacting);
    m_redactSelected->setEnabled(!m_selected.isEmpty() && !redacting);
    m_done->setVisible(redacted);
    m_done->setEnabled(redacted && !m_isSaving);
    m_progressRow->setVisible(redacting);
    const QString failure = m_model->renderFailure();
    m_failureLabel->setText(failure.isEmpty() ? QString() : renderFailedMessage(failure));
    // The model reports a failure while isRedacting is still true, so the reason appears at the
    // isRedactingChanged that follows.
    m_failureLabel->setVisible(!failure.isEmpty() && !redacting);
    for (QCheckBox* toggle : std::as_const(m_toggles)) toggle->setEnabled(!isSelectionFrozen());
}

void RedactionReviewView::reportRenderFailure() {
    const QString failure = m_model->renderFailure();
    // An empty text arrives when a retry clears the old reason. The freeze must survive that,
    // because applySelection has already set the count for the new render.
    if (!failure.isEmpty()) {
        // Nothing was masked: the selection may change again, and another try starts afresh.
        m_appliedCount = -1;
        m_deps.appState->setStatusMessage(renderFailedMessage(failure));
    }
    updateControls();
}

void RedactionReviewView::redactAll() {
    // Once an image is masked, neither redact action starts another render. A failed one leaves
    // hasRedacted false and so allows a retry.
    if (m_detections.isEmpty() || m_model->isRedacting() || m_model->hasRedacted()) return;
    for (int i = 0; i < m_detections.size(); ++i) m_selected.insert(i);
    for (QCheckBox* toggle : std::as_const(m_toggles)) {
        // The selection is already complete, so the toggles are ticked silently; otherwise each
        // one that changes would run setSelected and updateControls.
        const QSignalBlocker quiet(toggle);
        toggle->setChecked(true);
    }
    applySelection();
}

void RedactionReviewView::redactSelected() {
    if (m_selected.isEmpty() || m_model->isRedacting() || m_model->hasRedacted()) return;
    applySelection();
}

void RedactionReviewView::applySelection() {
    // A count of zero or more is what freezes the selection. With 2 of 5 findings ticked it
    // becomes 2, and Done later reports "Redacted 2 item(s)".
    m_appliedCount = m_selected.size();
    const QList<QRectF> boxes = selectedBoxes(m_selected, m_detections);
    const QImage original = m_screenshot->cgImage();
    // The coroutine holds the model and not the view, so closing the window during a render still
    // leaves a live object to finish into.
    std::shared_ptr<RedactionReviewModel> model = m_model;
    updateControls();
    spawn([model, original, boxes](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<void> applying = model->applyRedaction(original, boxes);
        co_await applying;
    });
}

void RedactionReviewView::saveRedacted() {
    if (!m_model->hasRedacted() || m_isSaving) return;
    const QImage redacted = m_model->redactedImage();
    if (redacted.isNull()) return;
    m_isSaving = true;
    updateControls();

    // The view may be deleted during an await below, so it is reached through a QPointer and
    // everything else is copied. shot stays the screenshot as it was before this save.
    QPointer<RedactionReviewView> self(this);
    const Dependencies deps = m_deps;
    std::shared_ptr<ProcessedScreenshot> shot = m_screenshot;
    const qsizetype count = m_appliedCount;
    // Captures live in the lambda object, not in the coroutine's frame, and are read after awaits,
    // so that object has to exist until the coroutine ends.
    spawn([self, deps, shot, redacted, count](CancelToken) -> QCoro::Task<void> {
        // What Tavrine put on the clipboard shows the masked pixels from now on, whatever becomes
        // of the file. A failed write leaves the clipboard empty, which holds nothing to hide.
        try {
            // Comes before the save because the save may wait on a dialog, and the clipboard could
            // hold the unmasked capture all that time.
            QCoro::Task<bool> replacing =
                deps.replaceCopiedCapture(shot->makeDerivedCopy(redacted));
            co_await replacing;
        } catch (...) {
        }
        co_await resumeOnMainThread();
        std::shared_ptr<ProcessedScreenshot> saved;
        // A catch handler cannot await, so the outcome is kept in these variables and acted on
        // after the return to the main thread.
        std::exception_ptr failure;
        bool cancelled = false;
        try {
            QCoro::Task<std::shared_ptr<ProcessedScreenshot>> saving =
                deps.saveDerivedImage(redacted, shot, kindWord);
            saved = co_await saving;
        } catch (const CancellationError&) {
            // Dismissing the dialog is no error and gets its own message, so this handler has to
            // stand before the catch-all.
            cancelled = true;
        } catch (...) {
            failure = std::current_exception();
        }
        // The view is destroyed on the main thread, so testing and using self there, with no await
        // between, means it cannot vanish in the middle.
        co_await resumeOnMainThread();
        if (self) {
            // Cleared on success, cancellation and failure alike, ahead of the early returns
            // below, so Done can be pressed again.
            self->m_isSaving = false;
            // The file now holds this very image: a second Done after a failed copy saves it from
            // the screenshot as saved.
            if (saved) self->m_screenshot = saved;
            self->updateControls();
        }
        if (cancelled) {
            deps.appState->setStatusMessage(QStringLiteral("Redaction save cancelled"));
            co_return;
        }
        if (failure) {
            deps.appState->setStatusMessage(QStringLiteral("Save failed: ") + messageFor(failure));
            co_return;
        }
        try {
            // The clipboard's copy of the capture, masked above, now names the saved file;
            // otherwise the masked image is copied.
            QCoro::Task<bool> replacing =
                deps.replaceCopiedCapture(saved ? saved : shot->makeDerivedCopy(redacted));
            // False means the clipboard no longer held the capture's copy, so the masked image is
            // copied afresh.
            const bool replaced = co_await replacing;
            co_await resumeOnMainThread();
            if (!replaced) deps.copyImage(redacted);
        } catch (...) {
            // The save has already succeeded here and only the copy failed. The window stays open
            // so that Done can be tried again.
            deps.appState->setStatusMessage(messageFor(std::current_exception()));
            co_return;
        }
        deps.appState->setStatusMessage(redactedMessage(count));
        // Tested again because the view may have gone during the awaits above. Closing comes last,
        // since it may delete the view.
        if (self && self->m_deps.closeWindow) self->m_deps.closeWindow();
    });
}

// Only closes the window: a render or save already under way goes on, and a save can still write
// the file and set the status message.
void RedactionReviewView::cancel() {
    if (m_deps.closeWindow) m_deps.closeWindow();
}

// ---- The controller ----

RedactionReviewController::RedactionReviewController(RedactionReviewView::Dependencies dependencies)
    : m_dependencies(std::move(dependencies)) {}

RedactionReviewView* RedactionReviewController::makeView(
    std::shared_ptr<ProcessedScreenshot> screenshot, QList<PIIDetection> detections) {
    RedactionReviewView::Dependencies deps = m_dependencies;
    // The close callback is made before the view yet has to know it, so both sides share a
    // QPointer that is empty until the view is built.
    auto shown = std::make_shared<QPointer<RedactionReviewView>>();
    // Held weakly because a running save keeps a copy of the callback, which can outlast the
    // controller and its presenter.
    QPointer<SingleWindowPresenterBase> presenter(&m_presenter);
    // Only the window that shows this very view is closed by it.
    deps.closeWindow = [presenter, shown] {
        // Does nothing when the presenter or the view is gone, or when another view is showing, so
        // a late finish of an earlier review leaves a newer one open.
        if (!presenter || !*shown || presenter->contentView() != shown->data()) return;
        if (QWidget* window = presenter->window()) window->close();
    };
    auto* view =
        new RedactionReviewView(std::move(screenshot), std::move(detections), std::move(deps));
    *shown = view;
    // The view has no parent yet, so the caller must put it in a window or delete it.
    return view;
}

}  // namespace tavrine
