// "Start Inserting" against a recording host: validation, the calls of each pass, the
// canvas sizing, progress, resumption after failures and a list that changes during the run,
// on a plain front end; then the window's front end: its controls, and a window that goes
// away mid-run.

#include "app/pointer.h"
#include "app/progressbar.h"
#include "app/runcontrols.h"
#include "filelist/listview.h"
#include "insert/filenamefrompath.h"
#include "insert/run.h"
#include "tests/insert/fakerun.h"
#include "tests/insert/recordinghost.h"
#include "tests/support/runwindow.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// The line numbers of the error reports the window showed, in order; each report must carry
// the run's location literal.
QList<int> reportLines(const ScriptedPlatform &dialogs)
{
    // The literal is escaped, so its slash and dots match only themselves, and only the digits
    // after "at line" are captured.
    const QString location = QStringLiteral("in Tessavin2021/08/31.Form1.PushButton2_Click ");
    QList<int> lines;
    const QRegularExpression at(QRegularExpression::escape(location)
                                + QStringLiteral("at line (\\d+)\r\r"));
    for (const auto &m : dialogs.reports()) {
        const auto match = at.match(m.text);
        // -1 marks a report that lacks the run's location, so a stray report fails the comparison
        // instead of being dropped.
        lines << (match.hasMatch() ? match.captured(1).toInt() : -1);
    }
    return lines;
}

} // namespace

class TestRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Only the recording host answers here: never start a real one.
        qputenv("LAYERQUILL_HOST", "none");
    }

    // Covers a path ending in a separator, which yields an empty name, and dots in folder names
    // that must not end the name early.
    void fileNameFromPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("full path") << "/pics/a.jpg"
                                   << "a.jpg";
        QTest::newRow("no separator") << "a.jpg"
                                      << "a.jpg";
        QTest::newRow("folder") << "/pics/"
                                << "";
        QTest::newRow("nested, dots") << "/a.b/c d/e.f.png"
                                      << "e.f.png";
    }
    void fileNameFromPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QCOMPARE(lq::insert::FileNameFromPath(path), name);
    }

    void validation_data()
    {
        QTest::addColumn<bool>("resize");
        QTest::addColumn<QString>("width");
        QTest::addColumn<QString>("height");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("target"); // empty: new document; else Text5, see below
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("focusText5");
        // Every failing row expects the same one message, so only the message and the focus tell
        // the checks apart.
        const QString fill = "Please fill out height/width.";
        // The size check comes first, even before the empty list.
        QTest::newRow("empty height, empty list") << true << "100"
                                                  << "" << 0 << "" << fill << false;
        QTest::newRow("empty width") << true << ""
                                     << "100" << 1 << "" << fill << false;
        QTest::newRow("empty height, missing target") << true << "100"
                                                      << "" << 1 << "<missing>" << fill << false;
        QTest::newRow("default size ignores empty boxes") << false << ""
                                                          << "" << 0 << ""
                                                          << "No files added." << false;
        QTest::newRow("empty list, new document") << false << "100"
                                                  << "100" << 0 << ""
                                                  << "No files added." << false;
        QTest::newRow("blank path") << false << "100"
                                    << "100" << 0 << "   "
                                    << "You forgot to select file." << true;
        QTest::newRow("missing file") << false << "100"
                                      << "100" << 1 << "<missing>"
                                      << "File not found." << true;
        QTest::newRow("folder") << false << "100"
                                << "100" << 1 << "<folder>"
                                << "File not found." << true;
        QTest::newRow("hidden file") << false << "100"
                                     << "100" << 1 << "<hidden>"
                                     << "File not found." << true;
        QTest::newRow("padded path") << false << "100"
                                     << "100" << 1 << " <file>"
                                     << "File not found." << true;
        // Only spaces are blank: other white space is part of a name, looked for as typed.
        QTest::newRow("tab only") << false << "100"
                                  << "100" << 1 << "\t"
                                  << "File not found." << true;
        QTest::newRow("no-break spaces") << false << "100"
                                         << "100" << 1 << " \u00a0 "
                                         << "File not found." << true;
        QTest::newRow("folder with only a subfolder") << false << "100"
                                                      << "100" << 1 << "<empty>/"
                                                      << "File not found." << true;
        QTest::newRow("wildcard matching nothing") << false << "100"
                                                   << "100" << 1 << "<folder>/*.tif"
                                                   << "File not found." << true;
        // Checks that pass: the run goes on to "Done.".
        QTest::newRow("existing file") << false << "100"
                                       << "100" << 1 << "<file>"
                                       << "Done." << false;
        QTest::newRow("spaces in the boxes pass") << true << " "
                                                  << " " << 1 << ""
                                                  << "Done." << false;
    }

    void validation()
    {
        QFETCH(bool, resize);
        QFETCH(QString, width);
        QFETCH(QString, height);
        QFETCH(int, rows);
        QFETCH(QString, target);
        QFETCH(QString, message);
        QFETCH(bool, focusText5);
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        // Every row uses the same real 20 by 10 picture. The target folder holds a hidden file, a
        // subfolder with its own subfolder, and one normal t.psd, which the placeholders below
        // name.
        const QString picture = sandbox.writePicture("pics/a.png", 20, 10);
        sandbox.writeFile("target/.hidden.psd");
        sandbox.makeFolder("target/sub/inner");
        sandbox.writeFile("target/t.psd");
        // <folder> and <empty> both name target/sub; "<empty>/" adds the trailing separator for a
        // folder that holds only a subfolder.
        target.replace("<missing>", sandbox.path("target/none.psd"))
            .replace("<folder>", sandbox.path("target/sub"))
            .replace("<hidden>", sandbox.path("target/.hidden.psd"))
            .replace("<empty>", sandbox.path("target/sub"))
            .replace("<file>", sandbox.path("target/t.psd"));
        if (resize)
            w.resizeBy(width, height);
        if (!target.isEmpty())
            w.existingTarget(target);
        for (int i = 0; i < rows; ++i)
            w.add({picture});

        w.start();

        QCOMPARE(w.messages, QStringList{message});
        QCOMPARE(w.targetFocused, focusText5);
        // Only failed checks are examined further. Passing rows may still report from the run
        // itself, for example for the blank percentages.
        if (message != "Done.") {
            // A failed check ends the command before the host is touched.
            QCOMPARE(host.created, 0);
            QVERIFY(w.reports.isEmpty());
            // The pointer stays at its default, so the hourglass was never shown.
            QCOMPARE(w.pointer, int(lq::PointerDefault));
        }
    }

    // A folder path or a wildcard passes when a normal file matches; the host's Open then
    // fails on the typed text and is reported at 130.
    void targetSearchWithPatterns_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("folder with trailing separator") << "target/";
        QTest::newRow("wildcard, other case") << "target/*.PSD";
        QTest::newRow("question mark") << "target/?.psd";
        QTest::newRow("star dot star") << "target/*.*";
    }
    void targetSearchWithPatterns()
    {
        QFETCH(QString, typed);
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        sandbox.writeFile("target/t.psd");
        w.existingTarget(sandbox.path(typed));
        w.start();
        // The one logged call shows the typed pattern reaching Open unchanged, not the t.psd it
        // matched.
        QCOMPARE(host.calls, QStringList{"Open " + sandbox.path(typed)});
        QCOMPARE(w.reportLines(), QList<int>{130});
        // A failed target Open does not end the run; with an empty list it still finishes with
        // "Done.".
        QCOMPARE(w.messages.constLast(), QStringLiteral("Done."));
    }

    void passesCallTheHostInOrder()
    {
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        // Pass 1 sizes the canvas to 30 by 20. In pass 2, 40 is wider than 30, so both sides are
        // replaced and the canvas becomes 40 by 10.
        const QString a = sandbox.writePicture("pics/a.png", 30, 20);
        const QString b = sandbox.writePicture("pics/b.png", 40, 10);
        w.resizeBy("50", "25");
        w.add({a, b});
        QList<int> pointerAtOpen;
        // Records the pointer at the moment each Open is logged, before the host acts on it.
        host.onCall = [&](const QString &call) {
            if (call.startsWith("Open"))
                pointerAtOpen << w.pointer;
        };

        w.start();

        QCOMPARE(host.created, 1);
        // In each pass the picture is opened and copied, the target is activated and its canvas
        // sized, the copy is pasted, the picture is closed, and then the new layer is resized by
        // the percentages.
        QCOMPARE(host.calls,
                 QStringList({
                     "add Untitled-1",
                     "Open " + a,
                     "flatten a.png",
                     "SelectAll a.png",
                     "Copy a.png",
                     "ActiveDocument Untitled-1",
                     "Width a.png",
                     "Height a.png",
                     "ResizeCanvas Untitled-1 30 20 1",
                     "Paste Untitled-1",
                     "Close a.png 2",
                     "Resize Layer 1 50 25 1",
                     "Open " + b,
                     "flatten b.png",
                     "SelectAll b.png",
                     "Copy b.png",
                     "ActiveDocument Untitled-1",
                     "Width b.png",
                     "Height b.png", // wider or taller? (taller: no, wider: yes)
                     "Width b.png",
                     "Height b.png",
                     "ResizeCanvas Untitled-1 40 10 1",
                     "Paste Untitled-1",
                     "Close b.png 2",
                     "Resize Layer 2 50 25 1",
                 }));
        QCOMPARE(pointerAtOpen, QList<int>({lq::PointerHourglass, lq::PointerHourglass}));
        // Finish: pointer, progress bar, "Done."; the host keeps running with the target.
        QCOMPARE(w.pointer, int(lq::PointerDefault));
        QCOMPARE(w.progressValue, 0);
        QCOMPARE(w.progressText, QStringLiteral("Progress Bar"));
        QCOMPARE(w.messages, QStringList{"Done."});
        // No quit: the host is left running with the target open.
        QVERIFY(host.callsOf("quit").isEmpty());
    }

    void canvasFollowsLargerPictures_data()
    {
        QTest::addColumn<QSize>("first");
        QTest::addColumn<QSize>("second");
        QTest::addColumn<QSizeF>("canvas");
        QTest::addColumn<int>("resizes");
        // 900 is taller than 500, so the canvas becomes 800 by 900 even though its width shrinks
        // from 1000.
        QTest::newRow("taller: both sides replaced")
            << QSize(1000, 500) << QSize(800, 900) << QSizeF(800, 900) << 2;
        QTest::newRow("wider: both sides replaced")
            << QSize(800, 900) << QSize(1000, 500) << QSizeF(1000, 500) << 2;
        // The single resize is pass 1's; 600 by 400 is neither taller nor wider.
        QTest::newRow("smaller") << QSize(1000, 500) << QSize(600, 400) << QSizeF(1000, 500) << 1;
        QTest::newRow("equal") << QSize(1000, 500) << QSize(1000, 500) << QSizeF(1000, 500) << 1;
        // The first picture always sets the canvas, even below the host's default size.
        QTest::newRow("small first") << QSize(100, 50) << QSize(100, 40) << QSizeF(100, 50) << 1;
    }
    void canvasFollowsLargerPictures()
    {
        QFETCH(QSize, first);
        QFETCH(QSize, second);
        QFETCH(QSizeF, canvas);
        QFETCH(int, resizes);
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        w.add({sandbox.writePicture("one.png", first.width(), first.height()),
               sandbox.writePicture("two.png", second.width(), second.height())});
        w.start();
        QCOMPARE(host.canvas.value("Untitled-1"), canvas);
        QCOMPARE(host.callsOf("ResizeCanvas").size(), resizes);
        QVERIFY(w.reports.isEmpty());
    }

    void existingTargetKeepsItsCanvas()
    {
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        // writeFile makes a file the image reader cannot size, so the target opens at the default
        // 504 by 360.
        const QString target = sandbox.writeFile("t.psd");
        w.existingTarget(target);
        w.add({sandbox.writePicture("big.png", 2000, 1500),
               sandbox.writePicture("bigger.png", 2500, 100)});
        w.start();
        QCOMPARE(host.calls.constFirst(), "Open " + target);
        QVERIFY(host.callsOf("add").isEmpty());
        // No add, Width or ResizeCanvas: an existing target's canvas is never fitted to the
        // pictures, even a 2500-wide one.
        QVERIFY(host.callsOf("Width").isEmpty());
        QVERIFY(host.callsOf("ResizeCanvas").isEmpty());
        QCOMPARE(host.callsOf("ActiveDocument"), QStringList(2, "ActiveDocument t.psd"));
        QCOMPARE(host.callsOf("Paste"), QStringList(2, "Paste t.psd"));
        QCOMPARE(host.canvas.value("t.psd"), QSizeF(504, 360));
        QCOMPARE(w.messages, QStringList{"Done."});
    }

    void emptyListWithExistingTarget()
    {
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        const QString target = sandbox.writeFile("t.psd");
        w.existingTarget(target);
        // A leftover value shows that the finish resets progress even when no pass ran.
        w.progressValue = 40;
        w.start();
        QCOMPARE(host.calls, QStringList{"Open " + target});
        QCOMPARE(w.progressValue, 0);
        QCOMPARE(w.progressText, QStringLiteral("Progress Bar"));
        QCOMPARE(w.messages, QStringList{"Done."});
    }

    void progress_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<int>>("expected"); // value at each pass, by pass
        // Values are truncated: pass 2 of 3 gives 66.66…, shown as 66 and not 67.
        QTest::newRow("3 rows") << 3 << QList<int>{33, 66, 100};
        QList<int> hundred;
        // Index 28 is pass 29, where 29/100*100 gives 28.999…, which truncates to 28; indexes 56
        // and 57 (passes 57 and 58) drop in the same way.
        for (int i = 1; i <= 100; ++i)
            hundred << i;
        // (i / 100) * 100 falls just below i for these, in double precision.
        hundred[28] = 28;
        hundred[56] = 56;
        hundred[57] = 57;
        QTest::newRow("100 rows") << 100 << hundred;
    }
    void progress()
    {
        QFETCH(int, rows);
        QFETCH(QList<int>, expected);
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        const QString a = sandbox.writePicture("pics/a.png", 4, 4);
        for (int i = 0; i < rows; ++i)
            w.add({a});
        QList<int> values;
        QStringList texts;
        host.onCall = [&](const QString &call) {
            if (call.startsWith("Open")) {
                // Progress is read as each Open is logged, so it is set before the pass asks the
                // host for anything.
                values << w.progressValue;
                texts << w.progressText;
            }
        };
        w.start();
        QCOMPARE(values, expected);
        // The text names only the file, not its folder.
        QCOMPARE(texts, QStringList(rows, "Processing: a.png"));
    }

    // The share is taken of the list as it is at each pass: rows added meanwhile lower it
    // but are not inserted, and rows exchanged meanwhile are met in their new order.
    void listChangedDuringRun()
    {
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        const QString a = sandbox.writePicture("a.png", 4, 4);
        const QString b = sandbox.writePicture("b.png", 4, 4);
        const QString c = sandbox.writePicture("c.png", 4, 4);
        w.add({a, b, c});
        // Delivered by the first pass's event processing, like a row drag and a drop.
        QTimer::singleShot(0, [&] {
            // Rows are numbered from 1 here: rows 2 and 3 exchange b and c, and a fourth row
            // holding a is added.
            w.list.setText(2, c);
            w.list.setText(3, b);
            w.add({a});
        });
        QList<int> values;
        host.onCall = [&](const QString &call) {
            if (call.startsWith("Open"))
                values << w.progressValue;
        };
        w.start();
        // Only three passes: the count was fixed at the start, but each row's path was read afresh
        // when its pass came.
        QCOMPARE(host.callsOf("Open"), QStringList({"Open " + a, "Open " + c, "Open " + b}));
        // The divisor follows the list's size at each pass: 1/3 gives 33, then 2/4 gives 50 and
        // 3/4 gives 75.
        QCOMPARE(values, QList<int>({33, 50, 75}));
    }

    // The run announces its pictures to a host that takes the hint, and ends the hint when it
    // is over; whether the host takes it, lacks it or refuses it, every step, report and
    // message stays as it was.
    void prefetchHintChangesNoStep_data()
    {
        QTest::addColumn<bool>("takes");
        QTest::addColumn<bool>("refuses");
        QTest::newRow("host without it") << false << false;
        QTest::newRow("host with it") << true << false;
        QTest::newRow("host refusing it") << true << true;
    }

    void prefetchHintChangesNoStep()
    {
        QFETCH(bool, takes);
        QFETCH(bool, refuses);
        Sandbox sandbox;
        const QString a = sandbox.writePicture("a.png", 30, 20);
        const QString missing = sandbox.path("missing.png");
        const QString c = sandbox.writePicture("c.png", 50, 10);
        // A run on the host registered last.
        auto run = [&] {
            // A fresh front end for each run, so both runs start alike. It reaches whichever
            // RecordingHost registered last.
            FakeRun w;
            // The missing middle picture makes the run report and carry on, so the comparison
            // covers failure paths too.
            w.add({a, missing, c});
            w.start();
            return std::make_pair(w.messages, w.reportLines());
        };
        RecordingHost plain;
        const auto expected = run();
        const QStringList plainCalls = plain.calls;

        // Built after plain, so its registration replaces plain's for the second run.
        RecordingHost host;
        host.takesPrefetch = takes;
        // Occurrence 0 makes every Prefetch throw after being logged; the single recorded hint
        // shows that no ending hint follows a refused one.
        if (refuses)
            host.failAt(QStringLiteral("Prefetch"));
        QCOMPARE(run(), expected);
        QStringList steps = host.calls;
        // With the hints removed, the remaining steps must equal the plain host's exactly.
        steps.removeIf([](const QString &call) { return call.startsWith("Prefetch"); });
        QCOMPARE(steps, plainCalls);
        const QStringList hints = host.callsOf("Prefetch");
        if (!takes) {
            QVERIFY(hints.isEmpty());
        } else if (refuses) {
            QCOMPARE(hints, QStringList{"Prefetch " + a + " " + missing + " " + c});
        } else {
            QCOMPARE(hints, QStringList({"Prefetch " + a + " " + missing + " " + c, "Prefetch"}));
            // Before the first Open, and ended after the last pass.
            QVERIFY(host.calls.indexOf(hints.first()) < host.calls.indexOf("Open " + a));
            QCOMPARE(host.calls.constLast(), QStringLiteral("Prefetch"));
        }
    }

    void failedOpenKeepsThePreviousPicture()
    {
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        const QString a = sandbox.writePicture("a.png", 300, 200);
        const QString b = sandbox.writePicture("b.png", 900, 900);
        const QString c = sandbox.writePicture("c.png", 100, 100);
        w.add({a, b, c});
        host.failAt("Open " + b);
        w.start();
        // Pass 2 acts on the closed picture of pass 1: each call on it is reported, the
        // size test enters its branch, and Paste pastes what the clipboard still holds.
        QCOMPARE(w.reportLines(), QList<int>({142, 144, 146, 148, 162, 164, 166, 172}));
        // Pass 2's Copy on the closed picture threw before touching the clipboard, so Layer 2
        // holds a.png from pass 1.
        QCOMPARE(host.layerContent.value("Layer 2"), QStringLiteral("a.png"));
        QCOMPARE(host.layerContent.value("Layer 3"), QStringLiteral("c.png"));
        // The branch entered in pass 2 could not read the closed picture's size, so no
        // ResizeCanvas ran. c's 100 by 100 is smaller, so 300 by 200 stays.
        QCOMPARE(host.canvas.value("Untitled-1"), QSizeF(300, 200));
        QCOMPARE(w.messages.constLast(), QStringLiteral("Done."));
        QCOMPARE(w.pointer, int(lq::PointerDefault));
    }

    void failingSizeTestEntersItsBranch()
    {
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        w.add({sandbox.writePicture("a.png", 1000, 500), sandbox.writePicture("b.png", 600, 400)});
        host.failAt("Width", 2); // pass 2's comparison
        w.start();
        // Pass 1's Width sized the canvas. The second Width, in pass 2's comparison, throws, and
        // the branch still runs, shrinking the canvas from 1000 by 500 to 600 by 400.
        QCOMPARE(w.reportLines(), QList<int>{162});
        QCOMPARE(host.canvas.value("Untitled-1"), QSizeF(600, 400));
    }

    void failedPasteDoesNotResizeThePreviousLayer()
    {
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        const QString a = sandbox.writePicture("a.png", 8, 8);
        w.add({a, a, a});
        w.resizeBy("50", "50");
        // The failed Paste throws before it takes a layer number, so pass 3's paste is Layer 2 and
        // only two layers exist to resize.
        host.failAt("Paste", 2);
        w.start();
        QCOMPARE(w.reportLines(), QList<int>({170, 176}));
        QCOMPARE(host.callsOf("Resize"),
                 QStringList({"Resize Layer 1 50 50 1", "Resize Layer 2 50 50 1"}));
    }

    void percentagesByLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("width");
        QTest::addColumn<QString>("height");
        QTest::addColumn<QString>("resize"); // expected Resize arguments, empty: reported at 176
        QTest::newRow("whole numbers") << "en_US"
                                       << "150"
                                       << "75"
                                       << "150 75";
        QTest::newRow("decimal point") << "en_US"
                                       << "12.5"
                                       << " 40 "
                                       << "12.5 40";
        QTest::newRow("decimal comma") << "de_DE"
                                       << "12,5"
                                       << "40"
                                       << "12.5 40";
        QTest::newRow("not a number") << "en_US"
                                      << "abc"
                                      << "40"
                                      << "";
        QTest::newRow("only spaces") << "en_US"
                                     << "100"
                                     << "   "
                                     << "";
        QTest::newRow("infinite") << "en_US"
                                  << "inf"
                                  << "40"
                                  << "";
    }
    void percentagesByLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, width);
        QFETCH(QString, height);
        QFETCH(QString, resize);
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        // The default is restored before any comparison, because a failing QCOMPARE returns from
        // the function and would skip the restore.
        const QLocale previous;
        // The run reads the percentages with the default locale: "12,5" under de_DE becomes 12.5,
        // which the host logs as "12.5".
        QLocale::setDefault(QLocale(locale));
        const QString a = sandbox.writePicture("a.png", 8, 8);
        w.add({a, a});
        w.resizeBy(width, height);
        w.start();
        QLocale::setDefault(previous);
        if (resize.isEmpty()) {
            // Converted afresh in every pass, so reported in every pass.
            QCOMPARE(w.reportLines(), QList<int>({176, 176}));
            QVERIFY(host.callsOf("Resize").isEmpty());
        } else {
            QVERIFY(w.reports.isEmpty());
            QCOMPARE(host.callsOf("Resize"),
                     QStringList(
                         {"Resize Layer 1 " + resize + " 1", "Resize Layer 2 " + resize + " 1"}));
        }
        QCOMPARE(w.messages.constLast(), QStringLiteral("Done."));
    }

    // Without a host every step that calls it is reported in turn, and the run still ends.
    void hostCannotBeCreated()
    {
        Sandbox sandbox;
        FakeRun w;
        // An empty Factory for the progId leaves nothing to create, so every step that needs the
        // host fails.
        lq::automation::registerServer(QStringLiteral("Photoshop.Application"),
                                       lq::automation::Factory());
        w.add({sandbox.writePicture("a.png", 8, 8)});
        w.resizeBy("50", "50");
        w.start();
        // Thirteen reports in pass order, one per host step, and the run moves past each of them.
        QCOMPARE(w.reportLines(),
                 QList<int>({126, 132, 142, 144, 146, 148, 150, 156, 158, 160, 170, 172, 176}));
        QCOMPARE(w.messages.constLast(), QStringLiteral("Done."));
        QCOMPARE(w.pointer, int(lq::PointerDefault));
    }

    void everyRowIsInserted()
    {
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        const QString a = sandbox.writePicture("a.png", 2, 2);
        // 32767 + 3 rows, more than the largest 16-bit signed value: each must be pasted, and the
        // last pass must reach 100.
        const int rows = 32767 + 3;
        for (int i = 0; i < rows; ++i)
            w.list.append(a);
        int lastValue = -1;
        host.onCall = [&](const QString &call) {
            if (call.startsWith("Open"))
                lastValue = w.progressValue;
        };
        w.start();
        QCOMPARE(host.callsOf("Paste").size(), rows);
        QCOMPARE(lastValue, 100);
        QVERIFY(w.reports.isEmpty());
    }

    // A second click during a run runs a complete run inside it; the first one then goes
    // on, with the hourglass again.
    void nestedRun()
    {
        Sandbox sandbox;
        RecordingHost host;
        FakeRun w;
        const QString a = sandbox.writePicture("a.png", 8, 8);
        w.add({a, a});
        // Fires during the outer run's event processing, so the nested run starts and finishes
        // before the outer run pastes anything.
        QTimer::singleShot(0, [&] { w.start(); });
        QList<int> pointerAtOpen;
        host.onCall = [&](const QString &call) {
            if (call.startsWith("Open"))
                pointerAtOpen << w.pointer;
        };
        w.start();
        QCOMPARE(host.created, 2);
        QCOMPARE(host.callsOf("add"), QStringList({"add Untitled-1", "add Untitled-2"}));
        // The nested run pastes both rows into Untitled-2 before the outer run pastes into
        // Untitled-1.
        QCOMPARE(host.callsOf("Paste"),
                 QStringList({"Paste Untitled-2", "Paste Untitled-2", "Paste Untitled-1",
                              "Paste Untitled-1"}));
        // All four Opens see the hourglass, including the outer run's, which come after the nested
        // run has finished.
        QCOMPARE(pointerAtOpen, QList<int>(4, lq::PointerHourglass));
        QCOMPARE(w.messages, QStringList({"Done.", "Done."}));
        QCOMPARE(w.pointer, int(lq::PointerDefault));
    }

    // The window's front end reads the controls the run names: Option5 and the percentage
    // boxes for the resize, Option6 and Text5 for the target (focused after a failed
    // check), the list, the progress bar and the pointer; reports and messages go to its
    // dialogs.
    void windowFrontEnd()
    {
        Sandbox sandbox;
        ScriptedPlatform dialogs;
        RecordingHost host;
        RunWindow w;
        const QString a = sandbox.writePicture("a.png", 30, 20);
        w.add({a});
        // "abc" cannot be read as a height, so the resize fails and is reported through the
        // window's dialogs.
        w.resizeBy("50", "abc");
        QList<int> pointerAtOpen;
        QStringList progressAtOpen;
        host.onCall = [&](const QString &call) {
            if (call.startsWith("Open")) {
                pointerAtOpen << w.pointer.value();
                progressAtOpen << QString::number(w.ProgressBar1->value()) + " "
                        + w.ProgressBar1->text();
            }
        };
        w.start();
        QCOMPARE(pointerAtOpen, QList<int>{lq::PointerHourglass});
        // One row, so 1/1 gives 100, shown with the file name.
        QCOMPARE(progressAtOpen, QStringList{"100 Processing: a.png"});
        QCOMPARE(reportLines(dialogs), QList<int>{176});
        QCOMPARE(w.ProgressBar1->text(), QStringLiteral("Progress Bar"));
        QCOMPARE(w.pointer.value(), int(lq::PointerDefault));
        QCOMPARE(dialogs.messageTexts().constLast(), QStringLiteral("Done."));

        w.window.show();
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        // Focus is moved to the list first, so hasFocus below proves that the failed check moved
        // it.
        w.ListView1->setFocus();
        w.existingTarget(sandbox.path("none.psd"));
        w.start();
        QCOMPARE(dialogs.messageTexts().constLast(), QStringLiteral("File not found."));
        QVERIFY(w.Text5->hasFocus());
        // Still one creation: the failed check never reached the host.
        QCOMPARE(host.created, 1);
    }

    // Closing or destroying the window mid-run ends the run quietly: nothing more is
    // asked of the host or shown, and nothing is touched that is gone.
    void windowGoneMidRun_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("closed") << false;
        QTest::newRow("destroyed") << true;
    }
    void windowGoneMidRun()
    {
        QFETCH(bool, destroy);
        Sandbox sandbox;
        ScriptedPlatform dialogs;
        RecordingHost host;
        auto w = std::make_unique<RunWindow>();
        const QString a = sandbox.writePicture("a.png", 8, 8);
        w->add({a, a, a});
        w->window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w->window));
        // The controls are taken while the window exists, so the run is started on them rather
        // than through the window.
        const lq::insert::RunControls controls = w->controls();
        // Fires during the first pass's event processing, after the target document is added and
        // before any Open.
        QTimer::singleShot(0, [&] {
            if (destroy)
                w.reset();
            else
                w->window.close();
        });
        lq::insert::PushButton2_Click(controls);
        QCOMPARE(host.callsOf("Open").size(), 0);
        // Only the new document was made: the window went away before the first Open.
        QCOMPARE(host.calls, QStringList{"add Untitled-1"});
        QVERIFY(dialogs.messages.isEmpty());
    }
};

QTEST_MAIN(TestRun)
#include "tst_run.moc"
