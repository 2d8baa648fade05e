#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QScrollArea>
#include <QString>
#include <QToolButton>
#include <QWidget>

class QVBoxLayout;
class QButtonGroup;

// The building blocks of the preferences pages: grouped forms with titled sections, switch rows,
// notes, a segmented picker, a path label that elides in the middle, and the symbols of the tab
// bar and the pages, drawn here so that they look the same on every desktop.

namespace tavrine {

// A symbol drawn in one colour: "hand.wave", "hand.wave.fill", "gear", "keyboard",
// "slider.horizontal.3", "info.circle", "camera.viewfinder". An unknown name draws nothing.
QPixmap preferencesSymbol(const QString& name, int size, const QColor& color, qreal ratio = 1.0);
QIcon preferencesSymbolIcon(const QString& name, int size, const QColor& color);

// The secondary text colour of a palette (the text colour, lighter).
QColor secondaryTextColor(const QPalette& palette);
// The caption font: the given font, smaller.
QFont captionFont(const QFont& base);
// The font at a factor of its size, optionally bold.
QFont scaledFont(const QFont& base, qreal factor, bool bold = false);

// One section of a grouped form: an optional header above a rounded card whose rows are
// separated by thin lines. Hidden rows take no space and get no line.
class PreferencesSection : public QWidget {
    Q_OBJECT
public:
    explicit PreferencesSection(const QString& header, QWidget* parent = nullptr);
    const QString& header() const { return m_header; }
    void addRow(QWidget* row);
    QWidget* card() const { return m_card; }

private:
    QString m_header;
    QWidget* m_card;
    QVBoxLayout* m_rows;
};

// A grouped form in a vertical scroll area: sections one under the other.
class PreferencesForm : public QScrollArea {
    Q_OBJECT
public:
    explicit PreferencesForm(QWidget* parent = nullptr);
    PreferencesSection* addSection(const QString& header = {});
    // A note under the sections, outside any card.
    QLabel* addNote(const QString& text);
    // The sections in order (hidden ones included).
    QList<PreferencesSection*> sections() const { return m_sections; }
    // Headers of the sections shown now, in order.
    QStringList visibleSectionHeaders() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Gives the column the height its wrapped notes need at the width it has.
    void fitColumn();

    QWidget* m_column;
    QVBoxLayout* m_layout;
    QList<PreferencesSection*> m_sections;
};

// A switch with its label: the label on the left, the switch on the right, the whole row
// clickable. Its accessible name is the label.
class SwitchRow : public QCheckBox {
    Q_OBJECT
public:
    explicit SwitchRow(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void focusInEvent(QFocusEvent* event) override;

private:
    // The focus ring shows only for focus reached by the keyboard.
    bool m_keyboardFocus = false;
};

// A note under the rows it explains: plain text, caption font, secondary colour, wrapped.
class NoteLabel : public QLabel {
    Q_OBJECT
public:
    explicit NoteLabel(const QString& text, QWidget* parent = nullptr);
};

// A row with a label on the left and a control (or a few) on the right.
class LabeledRow : public QWidget {
    Q_OBJECT
public:
    LabeledRow(const QString& label, QWidget* control, QWidget* parent = nullptr);
    LabeledRow(const QString& label, const QList<QWidget*>& controls, QWidget* parent = nullptr);
    QLabel* label() const { return m_label; }

private:
    QLabel* m_label;
};

// A value row: label left, value right in the secondary colour.
class ValueRow : public QWidget {
    Q_OBJECT
public:
    ValueRow(const QString& label, const QString& value, QWidget* parent = nullptr);
    QString labelText() const;
    QString valueText() const;

private:
    QLabel* m_label;
    QLabel* m_value;
};

// A segmented picker: one checkable segment per choice, exactly one chosen.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    struct Choice {
        QString title;
        QString value;
    };
    SegmentedControl(const QList<Choice>& choices, QWidget* parent = nullptr);
    // Chooses the segment of a value; none when no segment stores it.
    void setValue(const QString& value);
    QString value() const;
    QToolButton* segment(const QString& value) const;

Q_SIGNALS:
    // The user chose a segment.
    void valueChosen(const QString& value);

private:
    QList<Choice> m_choices;
    QList<QToolButton*> m_segments;
    QButtonGroup* m_group;
};

// A one-line text truncated in the middle when it does not fit. Plain text.
class MiddleElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

// A symbol drawn at a fixed size in a colour of the palette (re-drawn when the palette changes).
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& symbol, int size, QPalette::ColorRole role, bool secondary = false,
               QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(m_size, m_size); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    int m_size;
    QPalette::ColorRole m_role;
    bool m_secondary;
};

}  // namespace tavrine
