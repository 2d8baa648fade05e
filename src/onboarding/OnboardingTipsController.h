#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include "model/ContextualOnboardingTip.h"
#include "onboarding/ContextualTipView.h"
#include "platform/ui/SingleWindowPresenter.h"

namespace tavrine {

class AppSettings;

// Shows each one-time tip once ever, at most one per run, and only after onboarding. A tip's
// seen flag is a Boolean in the user defaults under contextualOnboardingTipDefaultsKey(tip); it
// is written before the window shows, so a tip closed without its button counts as seen. The tip
// window floats above the others, shows without taking the focus and stays out of our captures. It
// opens in the middle of the screen; the first window of ours that opens after it (the window the
// tip explains, which the command opens right after the tip) moves it beside that window, clear
// of it, and the tip closes with that window. The share tip explains no window of its own.
// Main thread.
class OnboardingTipsController {
public:
    explicit OnboardingTipsController(AppSettings& settings);
    ~OnboardingTipsController();
    OnboardingTipsController(const OnboardingTipsController&) = delete;
    OnboardingTipsController& operator=(const OnboardingTipsController&) = delete;

    void show(ContextualOnboardingTip tip);

    bool hasShownTipThisSession() const { return m_hasShownTipThisSession; }
    SingleWindowPresenter<ContextualTipView>& presenter() { return m_presenter; }

    // The tip window's parameters.
    static WindowConfiguration windowConfiguration();

    // Where a tip of frame size `tip` goes beside the window frame `explained`, inside
    // `available`, `gap` apart from it: to its right, else its left (top edges level), else
    // below, else above it (centred); the first of these that stays clear of it once kept inside
    // `available`, or, when none does, the one that covers the least of it.
    static QPoint placementBeside(const QSize& tip, const QRect& explained, const QRect& available,
                                  int gap = 16);

private:
    class ExplainedWindowWatcher;

    AppSettings& m_settings;
    SingleWindowPresenter<ContextualTipView> m_presenter;
    bool m_hasShownTipThisSession = false;
    ExplainedWindowWatcher* m_watcher = nullptr;
};

}  // namespace tavrine
