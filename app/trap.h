#pragma once
// The error trap of a command: numbered steps that report a failure and go on.
//
//     lq::Trap trap(owner, QStringLiteral("in Tessavin2021/08/31.Form1.PushButton5_Click "));
//     if (trap.test(100, [&] { return pointer.isBusy(); })) return;
//     trap.step(108, [&] { list.insert(i - 1, text); });
//
// A failing step shows the error report with its line and the handler continues with the
// next statement. A failing test answers true, so the first branch it governs is entered.

#include "app/error.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>

namespace lq {

class Trap
{
public:
    Trap(QWidget *owner, QString location);

    template<class F>
    void step(int line, F &&f)
    {
        try {
            std::forward<F>(f)();
        } catch (...) {
            report(line);
        }
    }

    template<class F>
    bool test(int line, F &&f)
    {
        try {
            return static_cast<bool>(std::forward<F>(f)());
        } catch (...) {
            report(line);
            return true;
        }
    }

    // A numbered read: the value, or fallback when it fails (after the report).
    template<class T, class F>
    T value(int line, F &&f, T fallback)
    {
        try {
            return std::forward<F>(f)();
        } catch (...) {
            report(line);
            return fallback;
        }
    }

    // Reports the exception being handled at line; call only inside a catch block.
    void report(int line);
    // Reports a given error at line.
    void report(int line, const Error &error);

    const QString &location() const { return m_location; }
    QWidget *owner() const { return m_owner; }
    int reportCount() const { return m_reports; }

private:
    QPointer<QWidget> m_owner;
    QString m_location;
    int m_reports = 0;
};

} // namespace lq
