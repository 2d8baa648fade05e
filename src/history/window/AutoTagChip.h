#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace tavrine {

// A tag suggested by capture enrichment: a small star and the text, in purple, with no control.
class AutoTagChip : public QWidget {
    Q_OBJECT
public:
    static inline const QColor purple{175, 82, 222};

    explicit AutoTagChip(const QString& tag, QWidget* parent = nullptr);

    QString tag() const { return m_tag; }
    QLabel* textLabel() const { return m_label; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_tag;
    QLabel* m_label;
};

}  // namespace tavrine
