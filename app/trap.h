#pragma once
// The error trap of a command: numbered steps that report a failure and go on.
//
//     lq::Trap trap(owner, QStringLiteral("in Tessavin2021/08/31.Form1.PushButton5_Click "));
//     if (trap.test(100, [&] { return pointer.isBusy(); })) return;
//     trap.step(108, [&] { list.insert(i - 1, text); });
//
// A failing step shows the error report with its line and the handler continues with the
// next statement. A failing test answers true, so the first branch it governs is entered.
//
// Handlers without a trap of their own (the option and text-box actions) run when a step
// changes their control. What fails in them belongs to that step: run it with call(), and
// have the handler hand its failure over with passToCallingStep().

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

    // A step that changes controls whose actions have no trap of their own: a failure those
    // actions hand over (passToCallingStep) is reported at this step's line, once, after
    // the step has run to its end.
    template<class F>
    void call(int line, F &&f)
    {
        std::optional<Error> failure;
        {
            const CallingStep calling(failure);
            try {
                std::forward<F>(f)();
            } catch (...) {
                if (!failure)
                    failure.emplace(currentError());
            }
        }
        if (failure)
            report(line, *failure);
    }

    // Reports the exception being handled at line; call only inside a catch block.
    void report(int line);
    // Reports a given error at line.
    void report(int line, const Error &error);

    const QString &location() const { return m_location; }
    QWidget *owner() const { return m_owner; }
    int reportCount() const { return m_reports; }

private:
    // While it lives, failures handed over go to failure (the first one is kept).
    class CallingStep
    {
    public:
        explicit CallingStep(std::optional<Error> &failure);
        ~CallingStep();
        CallingStep(const CallingStep &) = delete;
        CallingStep &operator=(const CallingStep &) = delete;

    private:
        std::optional<Error> *m_outer;
    };

    QPointer<QWidget> m_owner;
    QString m_location;
    int m_reports = 0;
};

// For a handler without a trap of its own, inside its catch block: hands the failure to
// the trapped step that changed the handler's control (Trap::call) and answers true; false
// when no such step is running and the handler must deal with the failure itself.
bool passToCallingStep();

} // namespace lq
