#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace tavrine {

// The one-time tips. Each has a shown flag, a plain Boolean in the user defaults under
// contextualOnboardingTipDefaultsKey(tip); the flags are not settings of AppSettings.
enum class ContextualOnboardingTip { history, edit, share };

inline QString contextualOnboardingTipRawValue(ContextualOnboardingTip tip) {
    switch (tip) {
        case ContextualOnboardingTip::history:
            return QStringLiteral("history");
        case ContextualOnboardingTip::edit:
            return QStringLiteral("edit");
        case ContextualOnboardingTip::share:
            return QStringLiteral("share");
    }
    return QStringLiteral("history");
}

inline QList<ContextualOnboardingTip> allContextualOnboardingTips() {
    return {ContextualOnboardingTip::history, ContextualOnboardingTip::edit,
            ContextualOnboardingTip::share};
}

// Exactly the three raw values, case-sensitive.
inline std::optional<ContextualOnboardingTip> contextualOnboardingTipFromRawValue(
    const QString& text) {
    for (ContextualOnboardingTip tip : allContextualOnboardingTips())
        if (contextualOnboardingTipRawValue(tip) == text) return tip;
    return std::nullopt;
}

// "contextualOnboardingTip." followed by the raw value.
inline QString contextualOnboardingTipDefaultsKey(ContextualOnboardingTip tip) {
    return QStringLiteral("contextualOnboardingTip.") + contextualOnboardingTipRawValue(tip);
}

}  // namespace tavrine
