#pragma once

#include <QApplication>

namespace lq {

// The program's QApplication: a failure that escapes a handler without a trap of its own
// is shown to the user instead of taking the process down.
class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace lq
