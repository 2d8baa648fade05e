#pragma once

#include "model/ContextualOnboardingTip.h"
#include "onboarding/ContextualTipView.h"
#include "platform/ui/SingleWindowPresenter.h"

namespace tavrine {

class AppSettings;

// Shows each one-time tip once ever, at most one per run, and only after onboarding. A tip's
// seen flag is a Boolean in the user defaults under contextualOnboardingTipDefaultsKey(tip); it
// is written before the window shows, so a tip closed without its button counts as seen. The tip
// window floats above the others and shows without taking the focus. Main thread.
class OnboardingTipsController {
public:
    explicit OnboardingTipsController(AppSettings& settings);
    OnboardingTipsController(const OnboardingTipsController&) = delete;
    OnboardingTipsController& operator=(const OnboardingTipsController&) = delete;

    void show(ContextualOnboardingTip tip);

    bool hasShownTipThisSession() const { return m_hasShownTipThisSession; }
    SingleWindowPresenter<ContextualTipView>& presenter() { return m_presenter; }

    // The tip window's parameters.
    static WindowConfiguration windowConfiguration();

private:
    AppSettings& m_settings;
    SingleWindowPresenter<ContextualTipView> m_presenter;
    bool m_hasShownTipThisSession = false;
};

}  // namespace tavrine
