#pragma once

#include <QPushButton>

namespace lq {

// A tall push button with its picture above a caption that wraps between words, for the
// narrow "Move Up" and "Move Down" buttons.
class PictureButton : public QPushButton
{
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace lq
