/*
 * Answers requests for the editors and for pinning without doing their work: each entry point
 * records the use through used(), and the two editor ones then return a new placeholder widget.
 * The screenshots passed in are ignored.
 */
#include "app/StandIns.h"

#include <QLabel>
#include <QVBoxLayout>

#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& standInLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("StandIn"));
    return logger;
}

}  // namespace

// The post-increment yields the old count, so only the call that finds 0 logs. The counter is a
// plain int without a lock, so calls must not overlap across threads.
void StandIn::used() {
    if (m_uses++ == 0) standInLogger().info("Not part of this build: {}", {pub(m_standsFor)});
}

// The widget has no parent, so the caller must take ownership; labels and layout are deleted with
// it.
QWidget* makePlaceholderView(const QString& title, const QString& detail) {
    auto* view = new QWidget();
    view->setObjectName(QStringLiteral("placeholderView"));
    auto* layout = new QVBoxLayout(view);
    auto* heading = new QLabel(title, view);
    // Keeps Qt from detecting rich text, so markup in a title shows as typed.
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    // Relative to the label's own font: 10 pt becomes 16 pt.
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    auto* body = new QLabel(detail, view);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    // This stretch and the equal one at the end centre the labels vertically.
    layout->addStretch();
    layout->addWidget(heading);
    layout->addWidget(body);
    layout->addStretch();
    return view;
}

QWidget* EditorViewsStandIn::makeAnnotationView(std::shared_ptr<ProcessedScreenshot>) {
    used();
    return makePlaceholderView(QStringLiteral("Annotate Screenshot"), QString());
}

QWidget* EditorViewsStandIn::makeBeautifyView(std::shared_ptr<ProcessedScreenshot>) {
    used();
    return makePlaceholderView(QStringLiteral("Beautify Screenshot"), QString());
}

void PinStandIn::pin(std::shared_ptr<ProcessedScreenshot>) {
    used();
}

}  // namespace tavrine
