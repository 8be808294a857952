#pragma once
// ProgressBar1: a whole value from 0 to 100 with one line of text shown on the bar.

#include <QProgressBar>

namespace lq {

class ProgressBar : public QProgressBar
{
    Q_OBJECT
public:
    explicit ProgressBar(QWidget *parent = nullptr);

    QString text() const override { return m_text; }
    void setText(const QString &text);

private:
    QString m_text;
};

} // namespace lq
