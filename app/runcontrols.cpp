/*
 * Builds the run's front end from the main window's controls and starts the insertion with it.
 * Each control is watched, so a read after the window destroyed it throws ObjectRequired from
 * use() and fails the run's step rather than touching a deleted control. stopped() ends the run
 * once the window is gone or was closed.
 */
#include "app/runcontrols.h"

// Local
#include "app/errorreport.h"
#include "app/platform.h"
#include "app/pointer.h"
#include "app/progressbar.h"
#include "filelist/listview.h"
#include "insert/run.h"

// Qt
#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>

namespace lq::insert {

namespace {

// The live control by reference, or an ObjectRequired error when it is gone.
template<class T> T &use(const QPointer<T> &control)
{
    if (!control)
        throw lq::Error(lq::ErrorNumber::ObjectRequired);
    return *control;
}

// The controls, watched: any of them may go with the window while events are processed.
class WindowFrontEnd : public RunFrontEnd
{
public:
    explicit WindowFrontEnd(const RunControls &c)
        : owner(c.owner)
        , pointer(c.pointer)
        , Option5(c.Option5)
        , Option6(c.Option6)
        , Text3(c.Text3)
        , Text4(c.Text4)
        , Text5(c.Text5)
        , ListView1(c.ListView1)
        , ProgressBar1(c.ProgressBar1)
        , ownerWasVisible(c.owner && c.owner->isVisible())
    {
    }

    bool complete() const
    {
        // Every control must be present, pointer included.
        return owner && pointer && Option5 && Option6 && Text3 && Text4 && Text5 && ListView1
            && ProgressBar1;
    }

    // Destroyed, or closed by the user (which ends the program).
    bool stopped() const override { return !owner || (ownerWasVisible && !owner->isVisible()); }

    bool resizeLayers() override { return use(Option5).isChecked(); }
    bool targetIsExistingFile() override { return use(Option6).isChecked(); }
    QString widthPercentText() override { return use(Text3).text(); }
    QString heightPercentText() override { return use(Text4).text(); }
    QString targetPathText() override { return use(Text5).text(); }
    void focusTargetPath() override { use(Text5).setFocus(); }
    PathList &paths() override { return use(ListView1); }

    void setPointer(int value) override
    {
        // pointer is not watched; it lives as long as owner, so a live owner is checked before it
        // is used.
        use(owner);
        pointer->set(value);
    }
    void setProgressValue(int percent) override { use(ProgressBar1).setValue(percent); }
    void setProgressText(const QString &text) override { use(ProgressBar1).setText(text); }
    // Lets the window repaint and take input during the run, which is when controls can disappear.
    void processEvents() override { QCoreApplication::processEvents(); }
    void showMessage(const QString &text) override { lq::message(owner, text); }
    void reportFailure(const QString &location, const Error &error, int line) override
    {
        ShowErrorReport(owner, location, error.description(), line);
    }

private:
    QPointer<QWidget> owner;
    lq::WindowPointer *pointer; // lives as long as owner
    QPointer<QRadioButton> Option5, Option6;
    QPointer<QLineEdit> Text3, Text4, Text5;
    QPointer<lq::filelist::ListView1> ListView1;
    QPointer<lq::ProgressBar> ProgressBar1;
    const bool ownerWasVisible;
};

} // namespace

void PushButton2_Click(const RunControls &controls)
{
    WindowFrontEnd frontEnd(controls);
    // With a control missing, the run does not start and nothing is reported.
    if (!frontEnd.complete())
        return;
    startInserting(frontEnd);
}

} // namespace lq::insert
