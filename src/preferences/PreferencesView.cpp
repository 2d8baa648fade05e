/*
 * Builds the content of the preferences window: a bar of painted tab buttons above one page
 * widget, which is replaced whenever another tab is shown. m_selected is the single source of
 * truth. Code that changes the tab sets it first, then makes the buttons' checked state match,
 * then calls showPage, because the buttons' toggled handlers compare against it. The bar follows
 * hasSeenWelcome in the settings: a change of that value rebuilds the buttons through a signal, so
 * choosing a tab can replace them while one of them is still delivering its click.
 */
#include "preferences/PreferencesView.h"

#include <QFocusEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include "model/AppSettings.h"
#include "preferences/GeneralPreferencesView.h"
#include "preferences/PreferencesWidgets.h"
#include "preferences/ShortcutAndPresetPreferences.h"
#include "preferences/WelcomePreferencesView.h"

namespace tavrine {

PreferencesTabButton::PreferencesTabButton(PreferencesTab tab, QWidget* parent)
    : QAbstractButton(parent), m_tab(tab) {
    setText(preferencesTabTitle(tab));
    setAccessibleName(preferencesTabTitle(tab));
    setObjectName(QStringLiteral("tab_") + preferencesTabText(tab));
    setCheckable(true);
    // Tab can reach the button, but a click does not move the focus here by itself;
    // focusSelectedTab decides that.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The height adds up what paintEvent stacks: margin 10, symbol 22, gap 4, title, margin 10, so a
// title 14 px high gives 60. The width is the title plus 16, at least 64: a 40 px title gets 64, a
// 60 px one 76. The 22, the 4 and the font factor must match paintEvent.
QSize PreferencesTabButton::sizeHint() const {
    const QFontMetrics fm(scaledFont(font(), 0.85));
    return QSize(qMax(64, fm.horizontalAdvance(text()) + 16), 10 + 22 + 4 + fm.height() + 10);
}

void PreferencesTabButton::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PreferencesTabButton::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// Set afresh at each focus-in. Any reason but Tab or Backtab, such as the OtherFocusReason of
// focusSelectedTab or the window becoming active again, turns the ring off.
void PreferencesTabButton::focusInEvent(QFocusEvent* event) {
    m_keyboardFocus =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void PreferencesTabButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool selected = isChecked();
    if (selected || m_hovered || isDown()) {
        QColor fill = pal.color(QPalette::Highlight);
        // Selection wins over hover and press: a selected tab keeps its stronger fill under the
        // mouse.
        fill.setAlphaF(selected ? 0.12 : 0.06);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    const QColor color = selected ? pal.color(QPalette::WindowText) : secondaryTextColor(pal);
    QFont titleFont = scaledFont(font(), 0.85);
    titleFont.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    const QFontMetrics fm(titleFont);
    const int symbolSize = 22;
    // Centres symbol, gap and title as one block: at height 60 with a 14 px title, (60 - 40) / 2 =
    // 10.
    const int top = (height() - (symbolSize + 4 + fm.height())) / 2;
    painter.drawPixmap(
        (width() - symbolSize) / 2, top,
        preferencesSymbol(preferencesTabSymbol(m_tab), symbolSize, color, devicePixelRatioF()));
    painter.setFont(titleFont);
    painter.setPen(color);
    painter.drawText(QRect(0, top + symbolSize + 4, width(), fm.height()), Qt::AlignHCenter,
                     text());
    if (hasFocus() && m_keyboardFocus) {
        QColor ring = pal.color(QPalette::Highlight);
        ring.setAlphaF(0.6);
        painter.setPen(QPen(ring, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 6, 6);
    }
}

// dependencies.settings must not be null, as the bar is built from it here. initialTab is not
// checked against the visible tabs: Welcome can open after it has been seen, with its page shown
// and no button checked.
PreferencesView::PreferencesView(const PreferencesDependencies& dependencies,
                                 PreferencesTab initialTab, QWidget* parent)
    : QWidget(parent), m_deps(dependencies), m_selected(initialTab) {
    setObjectName(QStringLiteral("preferencesView"));
    setMinimumSize(560, 520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_bar = new QWidget(this);
    m_bar->setObjectName(QStringLiteral("tabBar"));
    m_bar->setAccessibleName(QStringLiteral("Preferences tabs"));
    m_bar->setAutoFillBackground(true);
    m_bar->setBackgroundRole(QPalette::Window);
    m_barLayout = new QHBoxLayout(m_bar);
    m_barLayout->setContentsMargins(8, 8, 8, 8);
    m_barLayout->setSpacing(2);
    layout->addWidget(m_bar);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    auto* host = new QWidget(this);
    m_pageLayout = new QVBoxLayout(host);
    m_pageLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(host, 1);

    connect(m_deps.settings, &AppSettings::hasSeenWelcomeChanged, this, [this] { rebuildBar(); });
    rebuildBar();
    showPage(m_selected, false);
}

QList<PreferencesTab> PreferencesView::visibleTabs() const {
    return visiblePreferencesTabs(m_deps.settings->hasSeenWelcome());
}

QList<PreferencesTabButton*> PreferencesView::tabButtons() const {
    return m_buttons;
}

// The old buttons are deleted later because this can run inside a click on one of them: chooseTab
// marks Welcome seen and the settings signal leads back here. m_buttons is emptied at once, so
// loops over it meet only the new buttons.
void PreferencesView::rebuildBar() {
    for (PreferencesTabButton* b : m_buttons) b->deleteLater();
    m_buttons.clear();
    for (PreferencesTab tab : visibleTabs()) {
        auto* button = new PreferencesTabButton(tab, m_bar);
        // Checked before the handlers are connected, so this does not count as a choice.
        button->setChecked(tab == m_selected);
        connect(button, &QAbstractButton::clicked, this, [this, tab] {
            chooseTab(tab);
            // A click never unchecks the button of the tab that stays selected.
            for (PreferencesTabButton* b : m_buttons) b->setChecked(b->tab() == m_selected);
        });
        // Assistive technology toggles a checkable button without clicking it: a tab checked that
        // way is chosen, and the chosen tab's button stays checked.
        connect(button, &QAbstractButton::toggled, this, [this, tab, button](bool checked) {
            // While chooseTab updates the buttons, m_selected already holds the new tab, so
            // neither branch matches and chooseTab is not entered again. A click on the selected
            // tab first unchecks its button; the second branch checks it again.
            if (checked && tab != m_selected)
                chooseTab(tab);
            else if (!checked && tab == m_selected)
                button->setChecked(true);
        });
        m_barLayout->addWidget(button, 1);
        m_buttons << button;
    }
    focusSelectedTab();
}

void PreferencesView::focusSelectedTab() {
    // Null when nothing in the window has taken the focus yet; the selected button then gets it.
    QWidget* focus = window()->focusWidget();
    // A focus on a control of the page stays where it is.
    if (focus && focus->parentWidget() != m_bar) return;
    for (PreferencesTabButton* b : m_buttons)
        if (b->tab() == m_selected && b != focus) b->setFocus(Qt::OtherFocusReason);
}

// Choosing the selected tab again keeps its page and the page's state. Welcome is marked seen
// last, so a rebuild set off by it finds m_selected on the new tab and checks the right button.
void PreferencesView::chooseTab(PreferencesTab tab) {
    const PreferencesTab old = m_selected;
    if (tab == old) return;
    m_selected = tab;
    for (PreferencesTabButton* b : m_buttons) b->setChecked(b->tab() == m_selected);
    showPage(tab, true);
    if (old == PreferencesTab::welcome && tab != PreferencesTab::welcome &&
        !m_deps.settings->hasSeenWelcome())
        m_deps.settings->setHasSeenWelcome(true);
}

// There is no early return, so the page is made anew even for the tab already shown. The setting
// is not written: leaving Welcome this way does not mark it seen.
void PreferencesView::resetToTab(PreferencesTab tab) {
    m_selected = tab;
    for (PreferencesTabButton* b : m_buttons) b->setChecked(b->tab() == m_selected);
    showPage(tab, false);
}

// Marking Welcome seen can rebuild the bar while m_selected is still Welcome, which leaves no new
// button checked. The loop after it then checks General.
void PreferencesView::continueFromWelcome() {
    m_deps.settings->setHasSeenWelcome(true);
    m_selected = PreferencesTab::general;
    for (PreferencesTabButton* b : m_buttons) b->setChecked(b->tab() == m_selected);
    showPage(PreferencesTab::general, true);
}

void PreferencesView::showPage(PreferencesTab tab, bool animated) {
    if (m_page) {
        // Later: the page may be the sender of what brought us here ("Let's Go").
        // Hiding it moves a focus inside it on along the chain, as a Tab press would: often onto
        // the first tab button, whatever tab is chosen.
        m_page->hide();
        m_pageLayout->removeWidget(m_page);
        m_page->deleteLater();
    }
    m_page = makePage(tab);
    // The page is made without a parent; the layout gives it to the host widget, which then owns
    // it.
    m_pageLayout->addWidget(m_page);
    // Brings a focus that hide() pushed to some tab button on to the selected one.
    focusSelectedTab();
    if (!animated) return;
    auto* effect = new QGraphicsOpacityEffect(m_page);
    effect->setOpacity(0.0);
    m_page->setGraphicsEffect(effect);
    // A child of the page, so a page replaced during the fade takes its animation with it.
    auto* fade = new QPropertyAnimation(effect, "opacity", m_page);
    fade->setDuration(150);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    QPointer<QWidget> page = m_page;
    connect(fade, &QPropertyAnimation::finished, this, [page] {
        // Drawn without an effect once it is fully shown.
        if (page) page->setGraphicsEffect(nullptr);
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// With no default case, a compiler can warn about a new tab without a page. The empty widget at
// the end covers values outside the enum, so showPage has something to add.
QWidget* PreferencesView::makePage(PreferencesTab tab) {
    switch (tab) {
        case PreferencesTab::welcome:
            return new WelcomePreferencesView([this] { continueFromWelcome(); });
        case PreferencesTab::general: {
            // settings and loginItem are dereferenced here, so both must be set before General is
            // shown.
            GeneralPreferencesView::Dependencies d{
                .settings = *m_deps.settings,
                .loginItem = *m_deps.loginItem,
                .chooseDirectory = m_deps.chooseDirectory,
                .beautifyThemeNames = m_deps.beautifyThemeNames.isEmpty()
                                          ? GeneralPreferencesView::builtInBeautifyThemeNames()
                                          : m_deps.beautifyThemeNames,
                .applicationsDirectory = m_deps.applicationsDirectory,
                .updateChecksUnavailableReason = m_deps.updateChecksUnavailableReason,
            };
            return new GeneralPreferencesView(std::move(d));
        }
        case PreferencesTab::shortcuts:
            return new ShortcutsPreferencesView(*m_deps.shortcuts);
        case PreferencesTab::presets:
            return new PresetsPreferencesView(*m_deps.settings, *m_deps.presets);
        case PreferencesTab::about:
            return new AboutView(
                {.info = m_deps.about,
                 .applicationIcon = m_deps.applicationIcon ? m_deps.applicationIcon() : QIcon(),
                 .openURL = m_deps.openURL});
    }
    return new QWidget();
}

}  // namespace tavrine
