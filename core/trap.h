#pragma once
// The error trap of a command: numbered steps that report a failure and go on.
//
//     lq::Trap trap(lq::reportTo(owner), lq::formLocation("PushButton5_Click"));
//     if (trap.test(100, [&] { return pointer.isBusy(); })) return;
//     trap.step(108, [&] { list.insert(i - 1, text); });
//
// A failing step hands its failure to the trap's sink (the window shows the error report,
// the command line prints it) and the handler continues with the next statement. A failing
// test answers true, so the first branch it governs is entered.
//
// Handlers without a trap of their own (the option and text-box actions) run when a step
// changes their control. What fails in them belongs to that step: run it with call(), and
// have the handler hand its failure over with passToCallingStep().

#include "core/error.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace lq {

// Where a failure goes: the trap's location, the error and the step's line.
using FailureSink = std::function<void(const QString &location, const Error &error, int line)>;

// The location a report names: "in " project "." module "." procedure " ". Handlers of
// the main window's form are formLocation("PushButton2_Click"); the folder module's
// procedures are folderModuleLocation("GetSubDirectories2016").
QString formLocation(const char *procedure);
QString folderModuleLocation(const char *procedure);

// The text of a report: description CR LF location "at line " line CR CR "Please email
// screenshot ..." address.
QString errorReportText(const QString &location, const QString &description, int line);

// Where reports ask the user to send their screenshot.
inline constexpr char SupportAddress[] = "support@layerquill.org";

// The sink for traps that belong to no command of a window (the folder scan): set by the
// front end. Without one, failures go to the Qt warning log.
void setDefaultFailureSink(FailureSink sink);
const FailureSink &defaultFailureSink();

class Trap
{
public:
    // An empty sink means the default one, looked up when a failure is reported.
    Trap(FailureSink sink, QString location);

    template<class F> void step(int line, F &&f)
    {
        try {
            std::forward<F>(f)();
        } catch (...) {
            report(line);
        }
    }

    template<class F> bool test(int line, F &&f)
    {
        try {
            return static_cast<bool>(std::forward<F>(f)());
        } catch (...) {
            report(line);
            return true;
        }
    }

    // A numbered read: the value, or fallback when it fails (after the report).
    template<class T, class F> T value(int line, F &&f, T fallback)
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
    template<class F> void call(int line, F &&f)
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

    FailureSink m_sink;
    QString m_location;
    int m_reports = 0;
};

// For a handler without a trap of its own, inside its catch block: hands the failure to
// the trapped step that changed the handler's control (Trap::call) and answers true; false
// when no such step is running and the handler must deal with the failure itself.
bool passToCallingStep();

} // namespace lq
