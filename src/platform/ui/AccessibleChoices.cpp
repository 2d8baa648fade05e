/*
 * Replaces Qt's accessible interface for chosen widgets. The two public functions store a kind in
 * a dynamic property of the widget and drop an interface of Qt's that is already cached. The next
 * query reaches makeInterface, which reads the kind and builds the matching class, or returns
 * nullptr so that Qt looks elsewhere. The interfaces keep no state of their own: names, checked
 * and expanded states are read from the live widget at each question.
 */
#include "platform/ui/AccessibleChoices.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLineEdit>
#include <QVariant>

#include "platform/concurrency/Tasks.h"

namespace tavrine::accessibility {

namespace {

// What a widget is to assistive tools, kept on the widget itself so that it lives and goes with it.
constexpr const char* kKindProperty = "tavrine_accessible_kind";
enum class Kind { none, choiceButton, choiceGroup, namedComboBox };

// A property that was never set reads as an invalid QVariant, which counts as Kind::none.
Kind kindOf(const QObject* object) {
    const QVariant kind = object->property(kKindProperty);
    return kind.isValid() ? static_cast<Kind>(kind.toInt()) : Kind::none;
}

// The interfaces made here, told apart from those Qt made.
class ChoiceInterface : public QAccessibleWidget {
public:
    using QAccessibleWidget::QAccessibleWidget;
};

// One value of an exclusive choice.
class ChoiceButton final : public ChoiceInterface {
public:
    explicit ChoiceButton(QAbstractButton* button)
        : ChoiceInterface(button, QAccessible::RadioButton) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString name = button()->accessibleName();
            return name.isEmpty() ? button()->text() : name;
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = button()->isChecked();
        return s;
    }
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        // Press goes first, ahead of the actions Qt offers for a widget, and is left out while the
        // button is disabled.
        if (button()->isEnabled()) names.prepend(pressAction());
        return names;
    }
    void doAction(const QString& name) override {
        if (name == pressAction()) {
            // The enabled state is tested again because it can change after the action names were
            // read. click() follows the button's own toggling rules and emits clicked, which
            // setChecked() would not.
            if (button()->isEnabled()) button()->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    // The cast needs no check: the constructor accepts nothing but a QAbstractButton.
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// What holds the values of an exclusive choice.
class ChoiceGroup final : public ChoiceInterface {
public:
    explicit ChoiceGroup(QWidget* group) : ChoiceInterface(group, QAccessible::Grouping) {}
};

// A combo box as Qt shows it elsewhere: its popup list (and its line edit, when editable) as its
// children, pressed to open or close the list; named by what it chooses, its entry the value.
class NamedComboBox final : public ChoiceInterface {
public:
    explicit NamedComboBox(QComboBox* box) : ChoiceInterface(box, QAccessible::ComboBox) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString name = box()->accessibleName();
            return name.isEmpty() ? box()->currentText() : name;
        }
        if (t == QAccessible::Value) return box()->currentText();
        return QAccessibleWidget::text(t);
    }
    // child() and indexOfChild() must agree with this count: index 0 is the popup's list, index 1
    // the line edit. A box that is not editable has one child, so child(1) gives nullptr.
    int childCount() const override { return box()->isEditable() ? 2 : 1; }
    QAccessibleInterface* child(int index) const override {
        if (index == 0) return QAccessible::queryAccessibleInterface(box()->view());
        if (index == 1 && box()->isEditable())
            return QAccessible::queryAccessibleInterface(box()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        if (child->object() == box()->view()) return 0;
        if (box()->isEditable() && child->object() == box()->lineEdit()) return 1;
        return -1;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = box()->view() && box()->view()->isVisible();
        return s;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    // Both actions toggle the list: either one opens it when hidden and closes it when visible.
    // Other names are ignored and not passed on to the base class.
    void doAction(const QString& name) override {
        if (name != showMenuAction() && name != pressAction()) return;
        if (box()->view() && box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
    }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* makeInterface(const QString&, QObject* object) {
    // The factory can be asked about any QObject, so those that are not widgets are turned away
    // before the static_cast to QWidget below.
    if (!object || !object->isWidgetType()) return nullptr;
    switch (kindOf(object)) {
        case Kind::choiceButton:
            // The property is only a mark and does not prove the type, so the cast is checked; on
            // a mismatch the function falls through to nullptr.
            if (auto* button = qobject_cast<QAbstractButton*>(object))
                return new ChoiceButton(button);
            break;
        case Kind::choiceGroup:
            return new ChoiceGroup(static_cast<QWidget*>(object));
        case Kind::namedComboBox:
            if (auto* box = qobject_cast<QComboBox*>(object)) return new NamedComboBox(box);
            break;
        case Kind::none:
            break;
    }
    return nullptr;
}

// Marks the widget and drops an interface Qt made for it earlier, so that the next question
// about it gets ours.
void describe(QWidget* widget, Kind kind) {
    // The static's initializer runs once, so the factory is registered at the first description
    // and not again at later ones.
    static const bool installed = [] {
        QAccessible::installFactory(&makeInterface);
        return true;
    }();
    (void)installed;
    // The kind has to be set before the query below, because the query creates an interface when
    // none is cached and makeInterface reads the kind to do so. A widget asked about for the first
    // time therefore gets its ChoiceInterface right here, and the cast then leaves it in place.
    widget->setProperty(kKindProperty, static_cast<int>(kind));
    QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(widget);
    if (cached && !dynamic_cast<ChoiceInterface*>(cached))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
}

}  // namespace

void describeExclusiveChoice(QWidget* group, const QList<QAbstractButton*>& buttons) {
    assertMainThread("accessibility::describeExclusiveChoice");
    // A null group is skipped and its buttons are still described; null entries in the list are
    // passed over too.
    if (group) describe(group, Kind::choiceGroup);
    for (QAbstractButton* button : buttons)
        if (button) describe(button, Kind::choiceButton);
}

void nameComboBoxByWhatItChooses(QComboBox* box) {
    assertMainThread("accessibility::nameComboBoxByWhatItChooses");
    if (box) describe(box, Kind::namedComboBox);
}

}  // namespace tavrine::accessibility
