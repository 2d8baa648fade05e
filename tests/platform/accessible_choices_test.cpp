// Choices of one value as assistive technology reads them: checkable buttons of one exclusive
// group as radio buttons in a named grouping, pressed through their action as clicked; a combo
// box named by what it chooses, its entry its value.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QToolButton>
#include <QWidget>

#include "platform/ui/AccessibleChoices.h"

namespace tavrine {
namespace {

QAccessibleInterface* interfaceOf(QObject* object) {
    return QAccessible::queryAccessibleInterface(object);
}

class AccessibleChoices : public ::testing::Test {
protected:
    void SetUp() override {
        group.setAccessibleName(QStringLiteral("Image format"));
        auto* row = new QHBoxLayout(&group);
        buttons.setExclusive(true);
        for (const char* title : {"PNG", "HEIC", "JPEG"}) {
            auto* button = new QToolButton(&group);
            button->setText(QLatin1String(title));
            button->setCheckable(true);
            buttons.addButton(button);
            row->addWidget(button);
        }
        buttons.buttons().constFirst()->setChecked(true);
    }
    QAccessibleInterface* button(int index) { return interfaceOf(buttons.buttons().at(index)); }

    QWidget group;
    QButtonGroup buttons;
};

TEST_F(AccessibleChoices, TheButtonsOfOneChoiceAreRadioButtonsInANamedGroup) {
    // What Qt shows before: check boxes in a filler.
    ASSERT_EQ(button(0)->role(), QAccessible::CheckBox);
    accessibility::describeExclusiveChoice(&group, buttons.buttons());

    EXPECT_EQ(interfaceOf(&group)->role(), QAccessible::Grouping);
    EXPECT_EQ(interfaceOf(&group)->text(QAccessible::Name), QStringLiteral("Image format"));
    ASSERT_EQ(interfaceOf(&group)->childCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(button(i)->role(), QAccessible::RadioButton);
        EXPECT_EQ(interfaceOf(&group)->child(i), button(i)) << "in the order they are laid out";
        EXPECT_TRUE(button(i)->state().checkable);
        EXPECT_EQ(button(i)->state().checked, i == 0);
    }
    EXPECT_EQ(button(1)->text(QAccessible::Name), QStringLiteral("HEIC")) << "named by its text";
    buttons.buttons().at(1)->setAccessibleName(QStringLiteral("HEIC, smaller files"));
    EXPECT_EQ(button(1)->text(QAccessible::Name), QStringLiteral("HEIC, smaller files"));

    // Pressed through its action as a click: it alone is chosen; pressed again it stays so.
    int clicks = 0;
    QObject::connect(&buttons, &QButtonGroup::buttonClicked, [&] { ++clicks; });
    QAccessibleActionInterface* press = button(2)->actionInterface();
    ASSERT_NE(press, nullptr);
    ASSERT_EQ(press->actionNames().value(0), QAccessibleActionInterface::pressAction());
    press->doAction(QAccessibleActionInterface::pressAction());
    press->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 2);
    EXPECT_TRUE(button(2)->state().checked);
    EXPECT_FALSE(button(0)->state().checked);
    EXPECT_TRUE(buttons.buttons().at(2)->isChecked());

    // A button the user cannot press offers no press.
    buttons.buttons().at(1)->setEnabled(false);
    EXPECT_FALSE(button(1)->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));
}

TEST(AccessibleComboBox, IsNamedByWhatItChoosesWithItsEntryAsTheValue) {
    QComboBox box;
    box.addItems({QStringLiteral("Clean"), QStringLiteral("Ocean")});
    box.setAccessibleName(QStringLiteral("Beautify Theme"));
    accessibility::nameComboBoxByWhatItChooses(&box);
    QAccessibleInterface* a = interfaceOf(&box);
    EXPECT_EQ(a->role(), QAccessible::ComboBox);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Beautify Theme"));
    EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("Clean"));
    box.setCurrentIndex(1);
    EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("Ocean"));
    ASSERT_EQ(a->childCount(), 1);
    EXPECT_EQ(a->child(0)->object(), box.view()) << "its list of entries";
    EXPECT_EQ(a->indexOfChild(a->child(0)), 0);
    ASSERT_NE(a->actionInterface(), nullptr);
    EXPECT_TRUE(
        a->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
}

}  // namespace
}  // namespace tavrine
