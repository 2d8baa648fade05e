#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QToolButton;

namespace tavrine {

// A user tag: its text and a small remove button that calls onRemove.
class TagChip : public QWidget {
    Q_OBJECT
public:
    TagChip(const QString& tag, std::function<void()> onRemove, QWidget* parent = nullptr);

    QString tag() const { return m_tag; }
    QLabel* textLabel() const { return m_label; }
    QToolButton* removeButton() const { return m_removeButton; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_tag;
    std::function<void()> m_onRemove;
    QLabel* m_label;
    QToolButton* m_removeButton;
};

}  // namespace tavrine
