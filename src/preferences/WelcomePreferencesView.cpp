/*
 * Builds the Welcome page in its constructor: a symbol, two titles, a message, the tour box and
 * the button, one under the other. One constant table feeds both the tour rows drawn here and the
 * plain texts of tourTexts(), so the two stay in step. The page keeps no state beyond the
 * callback, which the button runs on each click.
 */
#include "preferences/WelcomePreferencesView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "preferences/PreferencesWidgets.h"

namespace tavrine {

namespace {

struct TourRow {
    const char* symbol;
    const char* tab;
    const char* text;
};

// The first string has to be a name that preferencesSymbol() knows, as an unknown one leaves the
// symbol's place blank. The second is the bold part of the row.
constexpr TourRow kTour[] = {
    {"keyboard", "Shortcuts", "Customize your capture hotkeys"},
    {"slider.horizontal.3", "Presets", "Different modes for different workflows"},
    {"gear", "General", "Output format, save location, and more"},
};

// The tour's box: a light grey, rounded background.
class TourBox final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // At 12 % opacity the grey only tints what lies behind it, so the box stands out on a
        // light or a dark page without a colour for each.
        QColor fill = QColor(Qt::gray);
        fill.setAlphaF(0.12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

}  // namespace

QStringList WelcomePreferencesView::tourTexts() {
    QStringList texts;
    for (const TourRow& row : kTour)
        texts << QString::fromUtf8(row.tab) + QStringLiteral(" — ") + QString::fromUtf8(row.text);
    return texts;
}

WelcomePreferencesView::WelcomePreferencesView(std::function<void()> onContinue, QWidget* parent)
    : QWidget(parent), m_onContinue(std::move(onContinue)) {
    setObjectName(QStringLiteral("welcomePreferences"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(24);
    // This stretch and the equal one at the end share the spare height, which keeps the content
    // vertically centred when the window grows.
    outer->addStretch(1);

    auto* wave = new SymbolView(QStringLiteral("hand.wave.fill"), 64, QPalette::Highlight);
    outer->addWidget(wave, 0, Qt::AlignHCenter);

    auto* titles = new QVBoxLayout();
    titles->setSpacing(8);
    auto* hi = new QLabel(QStringLiteral("Hi there!"));
    hi->setTextFormat(Qt::PlainText);
    hi->setFont(scaledFont(font(), 2.2, true));
    hi->setAlignment(Qt::AlignHCenter);
    auto* welcome = new QLabel(QStringLiteral("Welcome to Tavrine"));
    welcome->setTextFormat(Qt::PlainText);
    welcome->setFont(scaledFont(font(), 1.35));
    welcome->setAlignment(Qt::AlignHCenter);
    // The lighter colour is worked out from the label's own text colour before that is replaced,
    // and the finished palette is used again for the message below.
    QPalette secondary = welcome->palette();
    secondary.setColor(QPalette::WindowText, secondaryTextColor(secondary));
    welcome->setPalette(secondary);
    titles->addWidget(hi);
    titles->addWidget(welcome);
    outer->addLayout(titles);

    auto* message =
        new QLabel(QStringLiteral("You're all set up and ready to capture.\nExplore "
                                  "the tabs above to customize your experience."));
    message->setTextFormat(Qt::PlainText);
    message->setAlignment(Qt::AlignHCenter);
    message->setWordWrap(true);
    message->setPalette(secondary);
    message->setContentsMargins(40, 0, 40, 0);
    outer->addWidget(message);

    auto* box = new TourBox();
    box->setObjectName(QStringLiteral("tour"));
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(18, 14, 18, 14);
    rows->setSpacing(12);
    for (const TourRow& row : kTour) {
        auto* line = new QHBoxLayout();
        line->setSpacing(8);
        line->addWidget(
            new SymbolView(QString::fromLatin1(row.symbol), 20, QPalette::WindowText, true));
        auto* text = new QLabel();
        // The tab's name in bold; the texts are our own, escaped all the same.
        text->setTextFormat(Qt::RichText);
        text->setText(QStringLiteral("<b>") + QString::fromUtf8(row.tab).toHtmlEscaped() +
                      QStringLiteral("</b> — ") + QString::fromUtf8(row.text).toHtmlEscaped());
        text->setFont(scaledFont(font(), 0.95));
        // The stretch factor gives the text the rest of the row, so the symbol keeps its own
        // width.
        line->addWidget(text, 1);
        rows->addLayout(line);
    }
    auto* boxRow = new QHBoxLayout();
    boxRow->addStretch(1);
    boxRow->addWidget(box);
    boxRow->addStretch(1);
    outer->addLayout(boxRow);

    m_continue = new QPushButton(QStringLiteral("Let's Go"));
    m_continue->setObjectName(QStringLiteral("letsGo"));
    m_continue->setAccessibleName(QStringLiteral("Let's Go"));
    m_continue->setDefault(true);
    m_continue->setMinimumSize(140, 36);
    m_continue->setFont(scaledFont(font(), 1.1, true));
    // The three colours are written into the style sheet as they are now. They derive from the
    // highlight colour: darker(125) divides its HSV value by 1.25, so 200 becomes 160 while
    // pressed, and lighter(150) multiplies it by 1.5 for the focus border.
    const QColor accent = palette().color(QPalette::Highlight);
    m_continue->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                       " border-radius: 8px; padding: 6px 22px; }"
                       " QPushButton:pressed { background: %2; }"
                       " QPushButton:focus { border: 2px solid %3; }")
            .arg(accent.name(), accent.darker(125).name(), accent.lighter(150).name()));
    connect(m_continue, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a page made without a callback has a button
        // that does nothing.
        if (m_onContinue) m_onContinue();
    });
    outer->addWidget(m_continue, 0, Qt::AlignHCenter);
    outer->addStretch(1);
}

}  // namespace tavrine
