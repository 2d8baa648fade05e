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

const Logger& onboardingLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Onboarding"));
    return logger;
}

}  // namespace

void StandIn::used() {
    if (m_uses++ == 0) standInLogger().info("Not part of this build: {}", {pub(m_standsFor)});
}

QWidget* makePlaceholderView(const QString& title, const QString& detail) {
    auto* view = new QWidget();
    view->setObjectName(QStringLiteral("placeholderView"));
    auto* layout = new QVBoxLayout(view);
    auto* heading = new QLabel(title, view);
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    auto* body = new QLabel(detail, view);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(heading);
    layout->addWidget(body);
    layout->addStretch();
    return view;
}

void PreferencesWindowStandIn::show() {
    used();
    WindowConfiguration c;
    c.title = QStringLiteral("Tavrine Preferences");
    c.contentSize = QSizeF(560, 520);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable |
                  WindowConfiguration::miniaturizable | WindowConfiguration::resizable;
    c.minSize = QSizeF(560, 520);
    c.frameAutosaveName = QStringLiteral("PreferencesWindow");
    c.sharingType = WindowConfiguration::sharingReadOnly;
    m_presenter.show(c, true, [] {
        return makePlaceholderView(QStringLiteral("Tavrine Preferences"),
                                   QStringLiteral("General"));
    });
}

QWidget* EditorViewsStandIn::makeAnnotationView(std::shared_ptr<ProcessedScreenshot>) {
    used();
    return makePlaceholderView(QStringLiteral("Annotate Screenshot"), QString());
}

QWidget* EditorViewsStandIn::makeBeautifyView(std::shared_ptr<ProcessedScreenshot>) {
    used();
    return makePlaceholderView(QStringLiteral("Beautify Screenshot"), QString());
}

QWidget* EditorViewsStandIn::makeRedactionReviewView(std::shared_ptr<ProcessedScreenshot>,
                                                     const QList<PIIDetection>&) {
    used();
    return makePlaceholderView(QStringLiteral("Review Detected PII"), QString());
}

QWidget* FirstRunViewStandIn::makeView(OnboardingFlowState step, const PermissionUIModel& model) {
    used();
    onboardingLogger().info("onboarding_window_opened step={}", {pub(caseName(step))});
    QString detail = caseName(step);
    if (step != OnboardingFlowState::completed && model.guidanceText)
        detail += QStringLiteral("\n\n") + *model.guidanceText;
    QWidget* view = makePlaceholderView(QStringLiteral("Welcome to Tavrine"), detail);
    view->setObjectName(QStringLiteral("onboardingView"));
    view->setProperty("onboardingStep", caseName(step));
    return view;
}

void PinStandIn::pin(std::shared_ptr<ProcessedScreenshot>) {
    used();
}

QCoro::Task<std::optional<QList<PIIDetection>>> PIIDetectionStandIn::detect(QImage) {
    used();
    co_return std::nullopt;
}

}  // namespace tavrine
