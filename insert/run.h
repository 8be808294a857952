#pragma once
// "Start Inserting": inserts every picture of the path list, top to bottom, as a new layer
// of one document of the image host, then leaves the host open with that document unsaved.
// The run reads its options from a front end at the moment each step reads them, so a
// change made while it runs (a row exchanged, an option switched) is seen where the step
// after it looks.

#include "core/error.h"

#include <QString>

#include <memory>

namespace lq {
class PathList;
namespace automation {
class Application;
class Document;
} // namespace automation
} // namespace lq

namespace lq::insert {

// What the run reads and shows. Every read may throw lq::Error (424 "Object required" when
// the control behind it is gone); the run reports it at the step that read it.
class RunFrontEnd
{
public:
    virtual ~RunFrontEnd() = default;

    // The front end went away (the window was closed or destroyed): the run stops touching
    // it and ends quietly. The host keeps what was built so far.
    virtual bool stopped() const = 0;

    // Resize each pasted layer by the two percentages (else keep each picture's size).
    virtual bool resizeLayers() = 0;
    // Insert into the existing file named by targetPathText (else a new document).
    virtual bool targetIsExistingFile() = 0;
    virtual QString widthPercentText() = 0;
    virtual QString heightPercentText() = 0;
    virtual QString targetPathText() = 0;
    // After a message about the target path: lets the user correct it.
    virtual void focusTargetPath() = 0;
    // The ordered pictures.
    virtual PathList &paths() = 0;

    virtual void setPointer(int value) = 0;
    virtual void setProgressValue(int percent) = 0;
    virtual void setProgressText(const QString &text) = 0;
    // Once per picture: lets the front end handle pending input.
    virtual void processEvents() = 0;
    // A plain message: a failed check, and "Done." at the end.
    virtual void showMessage(const QString &text) = 0;
    // A failing step: the error and the step's line, under the run's location.
    virtual void reportFailure(const QString &location, const Error &error, int line) = 0;

    // The run is over and still holds the host's objects: the last chance to use the
    // target document (the command line saves it here). Must not throw. target is null when
    // it could not be created or opened.
    virtual void beforeRelease(const std::shared_ptr<automation::Application> &app,
                               const std::shared_ptr<automation::Document> &target);
};

// The whole command. Validates the options (a failed check shows its message and ends),
// then runs under the command's error trap: a failing step is reported with its line and
// the run goes on, always ending with "Done.". The front end processes events once per
// picture, so this may be re-entered (a second click runs a complete nested run).
void startInserting(RunFrontEnd &frontEnd);

// Whether a directory search for pattern finds a normal file: a regular file whose name
// does not begin with "." (folders and hidden files do not count). The part after the
// last "/" is matched case-insensitively with "*" and "?" against the names in the folder
// before it; an empty part matches every name.
bool directoryHasNormalFile(const QString &pattern);

} // namespace lq::insert
