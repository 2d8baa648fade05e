/*
 * Rewrites the key combinations that menus display, leaving the actions and their shortcuts
 * untouched. A proxy style set on each menu swaps the text after the tab in a copy of the item's
 * option, then lets the base style measure or draw that copy. The wording comes from
 * shortcutHintText.
 */
#include "platform/ui/ShortcutHints.h"

#include <QMenu>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>

namespace tavrine {

namespace {

// A menu item's text carries its key combination after a tab, in Qt's words: the same
// combination in ours. Any other text stays as it is.
QString withHintAsWritten(const QString& text) {
    const qsizetype tab = text.lastIndexOf(QLatin1Char('\t'));
    if (tab < 0) return text;
    // Read as NativeText, the form Qt writes into menus, so translated key names are understood:
    // "Meta+Shift+R" after the tab becomes "Shift+Super+R". With nothing after the tab the hint is
    // empty and the text stays.
    const QKeySequence sequence =
        QKeySequence::fromString(text.mid(tab + 1), QKeySequence::NativeText);
    const QString hint = shortcutHintText(sequence);
    if (hint.isEmpty()) return text;
    return text.left(tab + 1) + hint;
}

class ShortcutHintStyle final : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
            item && element == CE_MenuItem) {
            QStyleOptionMenuItem copy(*item);
            copy.text = withHintAsWritten(item->text);
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        // Measuring must see the same text as drawing, so both overrides make the same change.
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
            item && type == CT_MenuItem) {
            QStyleOptionMenuItem copy(*item);
            copy.text = withHintAsWritten(item->text);
            return QProxyStyle::sizeFromContents(type, &copy, size, widget);
        }
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    }
};

}  // namespace

QString shortcutHintText(const QKeySequence& sequence) {
    QStringList combinations;
    for (int i = 0; i < sequence.count(); ++i) {
        const QKeyCombination combination = sequence[i];
        const Qt::KeyboardModifiers mods = combination.keyboardModifiers();
        QString text;
        if (mods & Qt::ControlModifier) text += QStringLiteral("Ctrl+");
        if (mods & Qt::AltModifier) text += QStringLiteral("Alt+");
        if (mods & Qt::ShiftModifier) text += QStringLiteral("Shift+");
        if (mods & Qt::MetaModifier) text += QStringLiteral("Super+");
        // The key is converted without its modifiers, which Qt would otherwise add in its own
        // order and words.
        text += QKeySequence(combination.key()).toString(QKeySequence::NativeText);
        combinations << text;
    }
    return combinations.join(QStringLiteral(", "));
}

void showShortcutHintsAsWritten(QMenu* menu) {
    if (!menu) return;
    // Finds submenus at every depth, but by object parent, and leaves out the menu itself, which
    // is added next.
    QList<QMenu*> menus = menu->findChildren<QMenu*>();
    menus.prepend(menu);
    for (QMenu* m : menus) {
        auto* style = new ShortcutHintStyle;
        // setStyle does not take ownership, so the menu is made the style's parent. A widget's
        // style does not pass to its child widgets either, hence one for each menu.
        style->setParent(m);
        m->setStyle(style);
    }
}

}  // namespace tavrine
