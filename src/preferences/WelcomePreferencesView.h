#pragma once

#include <QWidget>
#include <functional>

class QPushButton;

namespace tavrine {

// The Welcome page of the preferences: a greeting, a tour of three other tabs and "Let's Go",
// which calls onContinue. It changes no setting itself. Main thread.
class WelcomePreferencesView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomePreferencesView(std::function<void()> onContinue, QWidget* parent = nullptr);

    // The tour rows' texts, in order (tab name, then what it holds).
    static QStringList tourTexts();
    QPushButton* continueButton() const { return m_continue; }

private:
    std::function<void()> m_onContinue;
    QPushButton* m_continue;
};

}  // namespace tavrine
