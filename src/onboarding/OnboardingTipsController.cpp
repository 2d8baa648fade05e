#include "onboarding/OnboardingTipsController.h"

#include <QPointer>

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

OnboardingTipsController::OnboardingTipsController(AppSettings& settings) : m_settings(settings) {}

WindowConfiguration OnboardingTipsController::windowConfiguration() {
    WindowConfiguration c;
    c.title = QStringLiteral("Tavrine Tip");
    c.contentSize = QSizeF(360, 220);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable;
    c.sharingType = WindowConfiguration::sharingReadOnly;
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
}

}  // namespace tavrine
