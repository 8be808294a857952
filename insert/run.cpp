#include "insert/run.h"

// Local
#include "app/error.h"
#include "app/platform.h"
#include "app/pointer.h"
#include "app/progressbar.h"
#include "app/trap.h"
#include "filelist/listview.h"
#include "insert/automation.h"
#include "insert/filenamefrompath.h"

// Qt
#include <QCoreApplication>
#include <QDirIterator>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QRadioButton>

#include <algorithm>
#include <cmath>
#include <memory>

namespace lq::insert {

namespace {

using lq::automation::Application;
using lq::automation::Document;
using lq::automation::Layer;

const QString Location = QStringLiteral("in Tessavin2021/08/31.Form1.PushButton2_Click ");

constexpr int ObjectNotSet = 91;
constexpr int InvalidPropertyValue = 380;

// A call on an object the run does not hold (its creation or open failed earlier) fails
// like any other step, and is reported, instead of touching a null pointer.
template<class T>
T &use(const std::shared_ptr<T> &object)
{
    if (!object)
        throw lq::Error(ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
    return *object;
}

template<class T>
T &use(const QPointer<T> &control)
{
    if (!control)
        throw lq::Error(lq::ErrorNumber::ObjectRequired, QStringLiteral("Object required"));
    return *control;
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
        throw lq::Error(lq::ErrorNumber::TypeMismatch, QStringLiteral("Type mismatch"));
    return value;
}

// The whole part of (i / count) * 100, the division first, in double precision.
int progressValue(int i, int count)
{
    const double share = std::floor(static_cast<double>(i) / static_cast<double>(count) * 100.0);
    if (!std::isfinite(share) || share < 0.0 || share > 100.0)
        throw lq::Error(InvalidPropertyValue, QStringLiteral("Invalid property value"));
    return static_cast<int>(share);
}

// Case-insensitive match of a whole name against "*" and "?".
bool wildcardMatch(QStringView pattern, QStringView name)
{
    qsizetype p = 0, n = 0, starP = -1, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size()
                   && (pattern[p] == u'?' || pattern[p].toCaseFolded() == name[n].toCaseFolded())) {
            ++p;
            ++n;
        } else if (starP >= 0) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// The controls, watched: any of them may go with the window while events are processed.
struct Controls
{
    explicit Controls(const RunControls &c)
        : owner(c.owner), pointer(c.pointer), Option5(c.Option5), Option6(c.Option6),
          Text3(c.Text3), Text4(c.Text4), Text5(c.Text5), ListView1(c.ListView1),
          ProgressBar1(c.ProgressBar1)
    {
    }

    bool complete() const
    {
        return owner && pointer && Option5 && Option6 && Text3 && Text4 && Text5 && ListView1
            && ProgressBar1;
    }

    QPointer<QWidget> owner;
    lq::WindowPointer *pointer; // lives as long as owner
    QPointer<QRadioButton> Option5, Option6;
    QPointer<QLineEdit> Text3, Text4, Text5;
    QPointer<lq::filelist::ListView1> ListView1;
    QPointer<lq::ProgressBar> ProgressBar1;
};

class Run
{
public:
    explicit Run(const RunControls &controls)
        : c(controls), trap(controls.owner, Location),
          ownerWasVisible(controls.owner && controls.owner->isVisible())
    {
    }

    bool validate();
    void setUp();
    void insertAll();
    void finish();

private:
    void pass(int i);
    void sizeCanvas(int i);

    // The window is gone (destroyed, or closed by the user, which ends the program): the
    // run stops touching it and ends quietly. The host keeps what was built so far.
    bool stopped() const
    {
        return !c.owner || (ownerWasVisible && !c.owner->isVisible());
    }

    template<class F>
    void step(int line, F &&f)
    {
        if (!stopped())
            trap.step(line, std::forward<F>(f));
    }

    template<class F>
    bool test(int line, F &&f)
    {
        return !stopped() && trap.test(line, std::forward<F>(f));
    }

    void setPointer(int value)
    {
        use(c.owner);
        c.pointer->set(value);
    }

    Controls c;
    lq::Trap trap;
    const bool ownerWasVisible;

    std::shared_ptr<Application> app;
    std::shared_ptr<Document> target;
    std::shared_ptr<Document> picture;
    std::shared_ptr<Layer> layer;
    QString path;
    double canvasWidth = 0;
    double canvasHeight = 0;
};

bool Run::validate()
{
    if (!c.complete())
        return false;
    auto say = [this](int line, const char *text) {
        step(line, [&] { lq::message(c.owner, QString::fromLatin1(text)); });
    };
    auto focusText5 = [this](int line) { step(line, [&] { use(c.Text5).setFocus(); }); };

    if (test(100, [&] {
            return use(c.Option5).isChecked()
                && (use(c.Text4).text().isEmpty() || use(c.Text3).text().isEmpty());
        })) {
        say(102, "Please fill out height/width.");
        return false;
    }
    if (test(106, [&] { return use(c.ListView1).count() == 0 && !use(c.Option6).isChecked(); })) {
        say(182, "No files added.");
        return false;
    }
    if (test(108, [&] { return use(c.Option6).isChecked(); })) {
        // Only spaces count as blank: a box holding a tab or a no-break space names a
        // file, which the next test looks for.
        if (test(110, [&] { return isBlank(use(c.Text5).text()); })) {
            say(112, "You forgot to select file.");
            focusText5(114);
            return false;
        }
        if (test(118, [&] { return !directoryHasNormalFile(use(c.Text5).text()); })) {
            say(120, "File not found.");
            focusText5(122);
            return false;
        }
    }
    return !stopped();
}

void Run::setUp()
{
    step(122, [&] { setPointer(lq::PointerHourglass); });
    step(126, [&] { app = lq::automation::CreateObject(QStringLiteral("Photoshop.Application")); });
    if (test(128, [&] { return use(c.Option6).isChecked(); }))
        step(130, [&] { target = use(app).Open(use(c.Text5).text()); });
    else
        step(132, [&] { target = use(use(app).Documents()).add(); });
    step(134, [&] { canvasWidth = 0; });
    step(136, [&] { canvasHeight = 0; });
}

void Run::insertAll()
{
    // The bound is read once: rows added during the run are not part of it. Any number of
    // rows is inserted.
    const int bound = stopped() ? 0 : trap.value(138, [&] { return use(c.ListView1).count(); }, 0);
    for (int i = 1; i <= bound && !stopped(); ++i)
        pass(i);
}

void Run::pass(int i)
{
    // Row i is read by position when its pass starts, so rows exchanged meanwhile are met
    // in their new order.
    step(140, [&] { path = use(c.ListView1).text(i); });
    step(140, [&] { use(c.ProgressBar1).setValue(progressValue(i, use(c.ListView1).count())); });
    step(140, [&] { use(c.ProgressBar1).setText(QStringLiteral("Processing: ") + FileNameFromPath(path)); });
    step(140, [&] { QCoreApplication::processEvents(); });
    step(140, [&] { setPointer(lq::PointerHourglass); });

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
    if (test(174, [&] { return use(c.Option5).isChecked(); })) {
        step(176, [&] {
            const double horizontal = percentage(use(c.Text3).text());
            const double vertical = percentage(use(c.Text4).text());
            use(layer).Resize(horizontal, vertical, lq::automation::AnchorTopLeft);
        });
    }
}

void Run::sizeCanvas(int i)
{
    // An existing file keeps its canvas; a new document takes the first picture's size,
    // then the size of any picture wider or taller than the canvas so far.
    if (!test(152, [&] { return !use(c.Option6).isChecked(); }))
        return;
    if (test(154, [&] { return i == 1; })) {
        step(156, [&] { canvasWidth = use(picture).Width(); });
        step(158, [&] { canvasHeight = use(picture).Height(); });
        step(160, [&] { use(target).ResizeCanvas(canvasWidth, canvasHeight, lq::automation::AnchorTopLeft); });
    } else if (test(162, [&] {
                   // Both sides are read before comparing, as one test.
                   const double width = use(picture).Width();
                   const double height = use(picture).Height();
                   return width > canvasWidth || height > canvasHeight;
               })) {
        step(164, [&] { canvasWidth = use(picture).Width(); });
        step(166, [&] { canvasHeight = use(picture).Height(); });
        step(168, [&] { use(target).ResizeCanvas(canvasWidth, canvasHeight, lq::automation::AnchorTopLeft); });
    }
}

void Run::finish()
{
    step(186, [&] { setPointer(lq::PointerDefault); });
    step(184, [&] {
        use(c.ProgressBar1).setValue(0);
        use(c.ProgressBar1).setText(QStringLiteral("Progress Bar"));
    });
    step(180, [&] { lq::message(c.owner, QStringLiteral("Done.")); });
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

    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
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

void PushButton2_Click(const RunControls &controls)
{
    Run run(controls);
    if (!run.validate())
        return;
    run.setUp();
    run.insertAll();
    run.finish();
}

} // namespace lq::insert
