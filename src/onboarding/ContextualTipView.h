#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "model/ContextualOnboardingTip.h"

namespace tavrine {

// What one tip says: its symbol name, title and body.
struct ContextualTipContent {
    QString symbol;
    QString title;
    QString body;

    static ContextualTipContent forTip(ContextualOnboardingTip tip);
    friend bool operator==(const ContextualTipContent&, const ContextualTipContent&) = default;
};

// A tip's view: its symbol in the accent colour, the title, the body and a "Got It" button that
// calls onDismiss.
class ContextualTipView final : public QWidget {
    Q_OBJECT
public:
    ContextualTipView(ContextualTipContent content, std::function<void()> onDismiss,
                      QWidget* parent = nullptr);

    const ContextualTipContent& content() const { return m_content; }

private:
    ContextualTipContent m_content;
    std::function<void()> m_onDismiss;
};

}  // namespace tavrine
