// The insertion options: click and change actions store their keys at once and keep the
// enabled controls in step; "..." chooses one .psd file.

#include "app/commondialog.h"
#include "app/options.h"
#include "core/settings.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QtTest>

namespace {

// The two option frames of the main window, in their design state: Option5 and Option3
// selected, "..." disabled, then wired.
struct OptionsWindow
{
    // Owns the frames and, through Qt parenting, every control, so all of them go when the struct
    // does.
    QWidget window;
    QGroupBox *sizeFrame = new QGroupBox(&window);
    QGroupBox *targetFrame = new QGroupBox(&window);
    // Each pair of radio buttons shares a frame as parent, so Qt's auto-exclusive buttons form two
    // independent groups.
    lq::insert::OptionControls c{new QRadioButton(sizeFrame),
                                 new QRadioButton(sizeFrame),
                                 new QRadioButton(targetFrame),
                                 new QRadioButton(targetFrame),
                                 new QLineEdit(QStringLiteral("100"), sizeFrame),
                                 new QLineEdit(QStringLiteral("100"), sizeFrame),
                                 new QLineEdit(targetFrame),
                                 new QPushButton(targetFrame)};

    // The design state is set before connectOptions, so setting it runs no action and stores
    // nothing.
    OptionsWindow()
    {
        c.Option5->setChecked(true);
        c.Option3->setChecked(true);
        c.PushButton3->setEnabled(false);
        lq::insert::connectOptions(c);
    }

    // Text3 and Text4 follow Option5, PushButton3 follows Option6, and Text5 stays enabled in
    // every state.
    void checkInvariants() const
    {
        QCOMPARE(c.Text3->isEnabled(), c.Option5->isChecked());
        QCOMPARE(c.Text4->isEnabled(), c.Option5->isChecked());
        QCOMPARE(c.PushButton3->isEnabled(), c.Option6->isChecked());
        QVERIFY(c.Text5->isEnabled());
    }
};

// Reads with a sentinel default, so a key never written shows as "<missing>", unlike a key stored
// empty.
QString stored(const QString &key)
{
    return lq::settings::read(key, QStringLiteral("<missing>"));
}

} // namespace

class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    void restoreRunsOnlyChangedSelections()
    {
        Sandbox sandbox;
        OptionsWindow w;
        // As start-up does with an empty store: the selection moves to Option1, so its
        // action runs; Option3 is already selected, so nothing runs for it.
        w.c.Option1->setChecked(true);
        // setChecked on a button that is already checked emits no change, so the Insertion key
        // stays unwritten.
        w.c.Option3->setChecked(true);
        QCOMPARE(stored("Size"), QStringLiteral("1"));
        QCOMPARE(stored("Insertion"), QStringLiteral("<missing>"));
        QVERIFY(!w.c.PushButton3->isEnabled());
        w.checkInvariants();
        // Disabling keeps the percentages.
        QCOMPARE(w.c.Text3->text(), QStringLiteral("100"));
    }

    void clicksStoreAndKeepInvariants_data()
    {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("insertion");
        QTest::newRow("resize") << QStringList{"Option1", "Option5"} << "3"
                                << "<missing>";
        QTest::newRow("default size") << QStringList{"Option1"} << "1"
                                      << "<missing>";
        QTest::newRow("existing file") << QStringList{"Option6"} << "<missing>"
                                       << "3";
        QTest::newRow("back to blank") << QStringList{"Option6", "Option3"} << "<missing>"
                                       << "1";
        QTest::newRow("both groups")
            << QStringList{"Option1", "Option6", "Option5", "Option3"} << "3"
            << "1";
    }

    void clicksStoreAndKeepInvariants()
    {
        QFETCH(QStringList, clicks);
        QFETCH(QString, size);
        QFETCH(QString, insertion);
        Sandbox sandbox;
        ScriptedPlatform dialogs;
        OptionsWindow w;
        w.c.Text5->setText(QStringLiteral("/pics/t.psd"));
        for (const QString &name : clicks) {
            QRadioButton *option = name == "Option1" ? w.c.Option1
                : name == "Option5"                  ? w.c.Option5
                : name == "Option3"                  ? w.c.Option3
                                                     : w.c.Option6;
            // click() takes the same path as a user's click. Checking the invariants after each
            // click catches a state that is right only at the end.
            option->click();
            QVERIFY(option->isChecked());
            w.checkInvariants();
        }
        // Only the last click in each group counts: in "both groups", Option1 then Option5 leave
        // Size at "3", and Option6 then Option3 leave Insertion at "1".
        QCOMPARE(stored("Size"), size);
        QCOMPARE(stored("Insertion"), insertion);
        // Switching the target never touches the path.
        QCOMPARE(w.c.Text5->text(), QStringLiteral("/pics/t.psd"));
        QVERIFY(dialogs.messages.isEmpty());
    }

    void textsStoreEveryChange()
    {
        Sandbox sandbox;
        OptionsWindow w;
        // clear() is itself a change, so Text3 is stored empty before any key is typed.
        w.c.Text3->clear();
        QCOMPARE(stored("Text3"), QString());
        QStringList seen;
        // Each key is one change and one write: "1", then "15", then "150".
        for (const char key : QByteArray("150")) {
            QTest::keyClick(w.c.Text3, key);
            seen << stored("Text3");
        }
        QCOMPARE(seen, QStringList({"1", "15", "150"}));

        w.c.Text4->setText(QStringLiteral("abc"));
        QCOMPARE(stored("Text4"), QStringLiteral("abc"));
        w.c.Text4->clear();
        QCOMPARE(stored("Text4"), QString()); // stored empty, not missing
        w.c.Text5->setText(QStringLiteral("/pics/target.psd"));
        QCOMPARE(stored("Text5"), QStringLiteral("/pics/target.psd"));
    }

    void failedWriteIsReportedOnceAndChangesStay()
    {
        Sandbox sandbox;
        ScriptedPlatform dialogs;
        OptionsWindow w;
        // A folder where the settings file should be: every write fails.
        QVERIFY(QDir().mkpath(sandbox.settingsFile()));

        // The box was built holding "100" with the cursor at its end, so the two keys give
        // "10055". Both writes fail, yet only one report follows.
        QTest::keyClicks(w.c.Text3, QStringLiteral("55"));
        // This click's write fails as well and adds no report, but the buttons still switch, so
        // the controls never wait on the store.
        w.c.Option6->click();
        QCOMPARE(w.c.Text3->text(), QStringLiteral("10055"));
        QVERIFY(w.c.PushButton3->isEnabled());
        w.checkInvariants();
        QCOMPARE(dialogs.reports().size(), 1);
        QVERIFY(dialogs.reports().constFirst().text.contains(
            QLatin1String("\r\nin Tessavin2021/08/31.Form1.Text3_Change at line 0\r\r")));

        // Once the store works again, the next failure is reported again.
        QVERIFY(QDir(sandbox.settingsFile()).removeRecursively());
        // This write succeeds, which clears the once-only state, so the failure that follows is
        // reported again.
        w.c.Text4->setText(QStringLiteral("7"));
        QCOMPARE(stored("Text4"), QStringLiteral("7"));
        // The settings file that write created is removed so that mkpath can put a folder at its
        // path.
        QVERIFY(QFile::remove(sandbox.settingsFile()));
        QVERIFY(QDir().mkpath(sandbox.settingsFile()));
        w.c.Option1->click();
        QVERIFY(!w.c.Text3->isEnabled());
        QCOMPARE(dialogs.reports().size(), 2);
        QVERIFY(dialogs.reports().at(1).text.contains(QLatin1String("Option1_Click at line 0")));
    }

    void chooserFillsTargetOrKeepsIt_data()
    {
        QTest::addColumn<QStringList>("answer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cancel") << QStringList() << "/old/keep.psd";
        QTest::newRow("chosen") << QStringList{"/new/target.psd"} << "/new/target.psd";
    }

    void chooserFillsTargetOrKeepsIt()
    {
        QFETCH(QStringList, answer);
        QFETCH(QString, expected);
        Sandbox sandbox;
        ScriptedPlatform dialogs;
        OptionsWindow w;
        w.c.Option6->click();
        w.c.Text5->setText(QStringLiteral("/old/keep.psd"));
        // The shared dialog object arrives with another command's flags and file name. The chooser
        // must still set its own title, filter and single selection.
        lq::CommonDialog dialog;
        // As "Add Image File(s)" leaves it.
        dialog.Flags = 2621953;
        dialog.FileName = QStringLiteral("/left/over.png");
        // An empty answer acts as Cancel.
        dialogs.fileAnswers << answer;

        lq::insert::PushButton3_Click(&w.window, dialog, w.c.Text5);

        QCOMPARE(dialogs.fileDialogs.size(), 1);
        const auto &request = dialogs.fileDialogs.constFirst();
        QCOMPARE(request.title, QStringLiteral("Select Photoshop File"));
        QCOMPARE(request.filter, QStringLiteral("Photoshop Files (*.psd)|*.psd|"));
        QVERIFY(!request.multiSelect);
        QCOMPARE(w.c.Text5->text(), expected);
        // On Cancel, the stored value is the one written when the test set /old/keep.psd, so in
        // both rows the store matches the box.
        QCOMPARE(stored("Text5"), expected);
        QVERIFY(dialogs.messages.isEmpty());
    }

    // The chooser fills Text5 at its line 110: a path its change action cannot store is
    // reported there, and the box keeps the chosen path.
    void chosenPathThatCannotBeStored()
    {
        Sandbox sandbox;
        ScriptedPlatform dialogs;
        OptionsWindow w;
        w.c.Option6->click();
        // A folder where the settings file should be: every write fails.
        QVERIFY(QFile::remove(sandbox.settingsFile()));
        // Option6's click has already written the settings file, so the file is removed before a
        // folder takes its path.
        QVERIFY(QDir().mkpath(sandbox.settingsFile()));
        lq::CommonDialog dialog;
        dialogs.fileAnswers << QStringList{"/new/target.psd"};
        lq::insert::PushButton3_Click(&w.window, dialog, w.c.Text5);
        QCOMPARE(w.c.Text5->text(), QStringLiteral("/new/target.psd"));
        QCOMPARE(dialogs.reports().size(), 1);
        QVERIFY(dialogs.reports().constFirst().text.contains(
            QLatin1String("\r\nin Tessavin2021/08/31.Form1.PushButton3_Click at line 110\r\r")));
    }
};

QTEST_MAIN(TestOptions)
#include "tst_options.moc"
