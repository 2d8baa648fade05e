#pragma once

#include <QList>

class QAbstractButton;
class QComboBox;
class QWidget;

namespace tavrine::accessibility {

// Controls that choose one value among several, as assistive technology should see them. Qt
// shows a checkable button as a check box whatever group it belongs to, a plain widget holding
// buttons as a filler without meaning, and names a combo box on Linux by the entry it shows (so
// a screen reader says "Clean" where the eye reads "Beautify Theme: Clean"). Each call changes
// only the widgets it is given, now and for as long as they live; main thread.

// `group` holds `buttons`, which choose one value among them (checking one unchecks the others):
// the buttons are radio buttons, named by their accessible name (their text when they have
// none), checked while chosen, whose press chooses them as a click does; the group is a
// grouping, named by its accessible name.
void describeExclusiveChoice(QWidget* group, const QList<QAbstractButton*>& buttons);

// The combo box is named by its accessible name (what it chooses); the entry it shows is its
// value.
void nameComboBoxByWhatItChooses(QComboBox* box);

}  // namespace tavrine::accessibility
