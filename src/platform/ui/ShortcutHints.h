#pragma once

#include <QKeySequence>
#include <QString>

class QMenu;

namespace tavrine {

// A key combination as the application writes it everywhere (menus, preferences, messages): the
// modifiers in the order Ctrl, Alt, Shift, Super, then the key, for example "Shift+Super+R". Qt's
// own text would call the Super key "Meta" and put it first. Combinations of a longer sequence are
// separated by ", ". Empty for an empty sequence.
QString shortcutHintText(const QKeySequence& sequence);

// `menu` and the submenus it has now show their entries' key combinations as shortcutHintText
// writes them. Main thread.
void showShortcutHintsAsWritten(QMenu* menu);

}  // namespace tavrine
