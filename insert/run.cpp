#include "insert/run.h"

// Local
#include "core/frontend.h"
#include "core/trap.h"
#include "core/wildcard.h"
#include "insert/automation.h"
#include "insert/filenamefrompath.h"

// Qt
#include <QDirIterator>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace lq::insert {

void RunFrontEnd::beforeRelease(const std::shared_ptr<automation::Application> &,
                                const std::shared_ptr<automation::Document> &)
{
}

namespace {

using lq::automation::Application;
using lq::automation::Document;
using lq::automation::Layer;

// A call on an object the run does not hold (its creation or open failed earlier) fails
// like any other step, and is reported, instead of touching a null pointer.
template<class T> T &use(const std::shared_ptr<T> &object)
{
    if (!object)
        throw lq::Error(lq::ErrorNumber::ObjectNotSet);
    return *object;
}

// Empty once the spaces (U+0020, and nothing else) at either end are taken away.
bool isBlank(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c == u' '; });
}

// A percentage box's text as a number, by the user's locale.
double percentage(const QString &text)
{
    bool ok = false;
    const double value = QLocale().toDouble(text, &ok);
    if (!ok || !std::isfinite(value))
        throw lq::Error(lq::ErrorNumber::TypeMismatch);
    return value;
}

// The whole part of (i / count) * 100, the division first, in double precision.
int progressValue(int i, int count)
{
    const double share = std::floor(static_cast<double>(i) / static_cast<double>(count) * 100.0);
    if (!std::isfinite(share) || share < 0.0 || share > 100.0)
        throw lq::Error(lq::ErrorNumber::InvalidPropertyValue);
    return static_cast<int>(share);
}

class Run
{
public:
    explicit Run(RunFrontEnd &frontEnd)
        : f(frontEnd)
        , trap([&frontEnd](const QString &location, const Error &error,
                           int line) { frontEnd.reportFailure(location, error, line); },
               formLocation("PushButton2_Click"))
    {
    }

    bool validate();
    void setUp();
    void insertAll();
    void finish();

private:
    void pass(int i);
    void sizeCanvas(int i);
    void announce(int bound);

    bool stopped() const { return f.stopped(); }

    template<class F> void step(int line, F &&fn)
    {
        if (!stopped())
            trap.step(line, std::forward<F>(fn));
    }

    template<class F> bool test(int line, F &&fn)
    {
        return !stopped() && trap.test(line, std::forward<F>(fn));
    }

    RunFrontEnd &f;
    lq::Trap trap;

    std::shared_ptr<Application> app;
    std::shared_ptr<Document> target;
    std::shared_ptr<Document> picture;
    std::shared_ptr<Layer> layer;
    QString path;
    double canvasWidth = 0;
    double canvasHeight = 0;
    bool announced = false;
};

bool Run::validate()
{
    if (stopped())
        return false;
    auto say = [this](int line, const char *text) {
        step(line, [&] { f.showMessage(QString::fromLatin1(text)); });
    };
    auto focusTargetPath = [this](int line) { step(line, [&] { f.focusTargetPath(); }); };

    if (test(100, [&] {
            return f.resizeLayers()
                && (f.heightPercentText().isEmpty() || f.widthPercentText().isEmpty());
        })) {
        say(102, "Please fill out height/width.");
        return false;
    }
    if (test(106, [&] { return f.paths().count() == 0 && !f.targetIsExistingFile(); })) {
        say(182, "No files added.");
        return false;
    }
    if (test(108, [&] { return f.targetIsExistingFile(); })) {
        // Only spaces count as blank: a box holding a tab or a no-break space names a
        // file, which the next test looks for.
        if (test(110, [&] { return isBlank(f.targetPathText()); })) {
            say(112, "You forgot to select file.");
            focusTargetPath(114);
            return false;
        }
        if (test(118, [&] { return !directoryHasNormalFile(f.targetPathText()); })) {
            say(120, "File not found.");
            focusTargetPath(122);
            return false;
        }
    }
    return !stopped();
}

void Run::setUp()
{
    step(122, [&] { f.setPointer(lq::PointerHourglass); });
    step(126, [&] { app = lq::automation::CreateObject(QStringLiteral("Photoshop.Application")); });
    if (test(128, [&] { return f.targetIsExistingFile(); }))
        step(130, [&] { target = use(app).Open(f.targetPathText()); });
    else
        step(132, [&] { target = use(use(app).Documents()).add(); });
    step(134, [&] { canvasWidth = 0; });
    step(136, [&] { canvasHeight = 0; });
}

void Run::insertAll()
{
    // The bound is read once: rows added during the run are not part of it. Any number of
    // rows is inserted.
    const int bound = stopped() ? 0
                                : trap.value(
                                    138, [&] { return f.paths().count(); }, 0);
    announce(bound);
    for (int i = 1; i <= bound && !stopped(); ++i)
        pass(i);
}

// Tells the host which pictures the passes will open, so it can decode them ahead. Only a
// hint, outside the steps: whatever it meets (a host without it, a list that changes during
// the run) changes nothing the user sees.
void Run::announce(int bound)
{
    if (stopped() || !app || bound < 1)
        return;
    try {
        QStringList paths;
        paths.reserve(bound);
        for (int i = 1; i <= bound; ++i)
            paths.append(f.paths().text(i));
        app->Prefetch(paths);
        announced = true;
    } catch (...) {
    }
}

void Run::pass(int i)
{
    // Row i is read by position when its pass starts, so rows exchanged meanwhile are met
    // in their new order.
    step(140, [&] { path = f.paths().text(i); });
    step(140, [&] { f.setProgressValue(progressValue(i, f.paths().count())); });
    step(140, [&] { f.setProgressText(QStringLiteral("Processing: ") + FileNameFromPath(path)); });
    step(140, [&] { f.processEvents(); });
    step(140, [&] { f.setPointer(lq::PointerHourglass); });

    // A failed Open keeps the previous pass's picture: the steps below then act on it.
    step(142, [&] { picture = use(app).Open(path); });
    step(144, [&] { use(picture).flatten(); });
    step(146, [&] { use(use(picture).Selection()).SelectAll(); });
    step(148, [&] { use(use(picture).Selection()).Copy(); });
    step(150, [&] {
        use(target);
        use(app).setActiveDocument(target);
    });
    sizeCanvas(i);
    step(170, [&] {
        // Without this pass's layer, a failed Paste must not leave the previous pass's
        // layer in place for the resize below to scale a second time.
        layer.reset();
        layer = use(target).Paste();
    });
    step(172, [&] { use(picture).Close(lq::automation::CloseDiscardChanges); });
    if (test(174, [&] { return f.resizeLayers(); })) {
        step(176, [&] {
            const double horizontal = percentage(f.widthPercentText());
            const double vertical = percentage(f.heightPercentText());
            use(layer).Resize(horizontal, vertical, lq::automation::AnchorTopLeft);
        });
    }
}

void Run::sizeCanvas(int i)
{
    // An existing file keeps its canvas; a new document takes the first picture's size,
    // then the size of any picture wider or taller than the canvas so far.
    if (!test(152, [&] { return !f.targetIsExistingFile(); }))
        return;
    if (test(154, [&] { return i == 1; })) {
        step(156, [&] { canvasWidth = use(picture).Width(); });
        step(158, [&] { canvasHeight = use(picture).Height(); });
        step(160, [&] {
            use(target).ResizeCanvas(canvasWidth, canvasHeight, lq::automation::AnchorTopLeft);
        });
    } else if (test(162, [&] {
                   // Both sides are read before comparing, as one test.
                   const double width = use(picture).Width();
                   const double height = use(picture).Height();
                   return width > canvasWidth || height > canvasHeight;
               })) {
        step(164, [&] { canvasWidth = use(picture).Width(); });
        step(166, [&] { canvasHeight = use(picture).Height(); });
        step(168, [&] {
            use(target).ResizeCanvas(canvasWidth, canvasHeight, lq::automation::AnchorTopLeft);
        });
    }
}

void Run::finish()
{
    step(186, [&] { f.setPointer(lq::PointerDefault); });
    step(184, [&] {
        f.setProgressValue(0);
        f.setProgressText(QStringLiteral("Progress Bar"));
    });
    step(180, [&] { f.showMessage(QStringLiteral("Done.")); });
    if (announced) {
        // The run is over: what is still decoded ahead is let go.
        try {
            app->Prefetch({});
        } catch (...) {
        }
    }
    if (!stopped())
        f.beforeRelease(app, target);
    // The host stays open with the target unsaved; only our references go.
    layer.reset();
    picture.reset();
    target.reset();
    app.reset();
}

} // namespace

bool directoryHasNormalFile(const QString &pattern)
{
    const qsizetype slash = pattern.lastIndexOf(QLatin1Char('/'));
    QString folder = pattern.left(slash + 1);
    if (folder.isEmpty())
        folder = QStringLiteral(".");
    const QString names = pattern.mid(slash + 1);
    const bool everyName = names.isEmpty() || names == QLatin1String("*.*");

    QDirIterator entries(folder,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        entries.next();
        const QFileInfo info = entries.fileInfo();
        const QString name = info.fileName();
        if (name.startsWith(QLatin1Char('.')) || !info.isFile())
            continue;
        if (everyName || wildcardMatch(names, name))
            return true;
    }
    return false;
}

void startInserting(RunFrontEnd &frontEnd)
{
    Run run(frontEnd);
    if (!run.validate())
        return;
    run.setUp();
    run.insertAll();
    run.finish();
}

} // namespace lq::insert
