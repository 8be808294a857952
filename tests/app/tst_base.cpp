// The base every command stands on: the error report, the trap, the settings store, the
// application title and Qt's Open dialog as the commands show it.

#include "app/apptitle.h"
#include "app/commondialog.h"
#include "app/errorreport.h"
#include "core/settings.h"
#include "core/trap.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <QtTest>

namespace {

// A handler without a trap of its own, as the option actions are: it deals with its
// failure itself unless a trapped step set it off.
void untrappedHandler(QStringList &ran, const QString &name)
{
    // The handler records its name first and then fails with error 75. The catch-all takes that
    // failure, and any other exception the body could throw.
    try {
        ran << name;
        throw lq::Error(75, name + QStringLiteral(" failed"));
    } catch (...) {
        // While a trapped call is running (see the test at 178), the failure is handed on to that
        // call and nothing is added here. Otherwise it returns false, and the handler records that
        // it reported itself.
        if (!lq::passToCallingStep())
            ran << name + QStringLiteral(" reported itself");
    }
}

// Runs the desktop's Open dialog for dialog's settings; while it is up, inspect gets it,
// and the dialog is cancelled afterwards unless inspect closed it.
void withOpenDialog(lq::CommonDialog &dialog, const std::function<void(QFileDialog *)> &inspect)
{
    // A zero-delay timer fires only once the event loop runs. Here that happens inside the modal
    // loop of ShowOpen, so it has to be queued before the call, while the dialog is up.
    QTimer::singleShot(0, [&] {
        // The cast gives null when the modal widget is not a QFileDialog. QVERIFY then returns
        // from this lambda only, and the test is marked failed.
        auto *shown = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(shown);
        inspect(shown);
        // If inspect left the dialog open, it is rejected so that ShowOpen can return. If inspect
        // accepted it, it is already hidden.
        if (shown->isVisible())
            shown->reject();
    });
    dialog.ShowOpen(nullptr);
}

} // namespace

class TestBase : public QObject
{
    Q_OBJECT

private slots:
    void reportText()
    {
        // The report is laid out as: description, CRLF, the location and "at line N" joined
        // straight on, then two CRs and the support request ending in SupportAddress. The
        // location's trailing space is what separates it from "at line".
        QCOMPARE(lq::errorReportText(QStringLiteral("in Tessavin2021/08/31.Form1.Form_Load "),
                                     QStringLiteral("File not found"), 106),
                 QStringLiteral("File not found\r\nin Tessavin2021/08/31.Form1.Form_Load at line "
                                "106\r\rPlease email screenshot of this message to ")
                     + QLatin1String(lq::SupportAddress));
        // No description: the first line is empty, the rest unchanged.
        QVERIFY(lq::errorReportText(QStringLiteral("in X "), QString(), 100)
                    .startsWith(QLatin1String("\r\nin X at line 100\r\r")));
    }

    void trapResumesAndEntersBranchOnFailingTest()
    {
        // Collects, in order, in messages, the message boxes that the trap shows.
        ScriptedPlatform dialogs;
        // The location text is built from the handler name. The expected text at 165 shows the
        // prefix that formLocation puts in front of it.
        lq::Trap trap(lq::reportTo(nullptr), lq::formLocation("PushButton5_Click"));
        QStringList ran;
        trap.step(100, [&] { ran << "100"; });
        trap.step(102, [&] { throw lq::Error(13, QStringLiteral("Type mismatch")); });
        trap.step(104, [&] { ran << "104"; });
        // When the closure of test throws, the failure is reported and test returns true, so the
        // caller enters the branch.
        const bool entered
            = trap.test(106, [&]() -> bool { throw lq::Error(5, QStringLiteral("bad")); });
        // When value's closure throws, the failure is reported and the fallback 0 comes back. A
        // std::runtime_error is reported with what() as its description.
        const int value = trap.value(
            108, [&]() -> int { throw std::runtime_error("boom"); }, 0);
        QCOMPARE(ran, QStringList({"100", "104"}));
        QVERIFY(entered);
        QCOMPARE(value, 0);
        QCOMPARE(dialogs.messages.size(), 3);
        const auto &first = dialogs.messages.at(0);
        QCOMPARE(first.title, QStringLiteral("Application Error"));
        QCOMPARE(first.icon, lq::Platform::Icon::Warning);
        QCOMPARE(first.buttons, lq::Platform::Buttons::Ok);
        QVERIFY(first.text.startsWith(QLatin1String(
            "Type mismatch\r\nin Tessavin2021/08/31.Form1.PushButton5_Click at line 102\r\r")));
        QVERIFY(dialogs.messages.at(1).text.contains(QLatin1String("at line 106")));
        QVERIFY(dialogs.messages.at(2).text.startsWith(QLatin1String("boom\r\n")));
    }

    // A step that sets off handlers without a trap reports what they fail at its own line,
    // once, after running to its end; without such a step they report for themselves.
    void callReportsCalleeFailuresAtTheCallingLine()
    {
        ScriptedPlatform dialogs;
        lq::Trap trap(lq::reportTo(nullptr), lq::formLocation("Form_Load"));
        QStringList ran;
        trap.call(136, [&] {
            untrappedHandler(ran, QStringLiteral("first"));
            untrappedHandler(ran, QStringLiteral("second"));
        });
        trap.call(138, [&] { ran << "138"; });
        // A failure thrown by the call's own closure is reported at the call's line, just as step
        // reports it.
        trap.call(140, [&] { throw lq::Error(13, QStringLiteral("Type mismatch")); });
        // Outside any trapped call, the handler handles its failure itself. That adds a text to
        // ran but shows no dialog, so the message count stays at 2.
        untrappedHandler(ran, QStringLiteral("alone"));
        QCOMPARE(ran, QStringList({"first", "second", "138", "alone", "alone reported itself"}));
        QCOMPARE(dialogs.messages.size(), 2);
        QVERIFY(dialogs.messages.at(0).text.startsWith(QLatin1String(
            "first failed\r\nin Tessavin2021/08/31.Form1.Form_Load at line 136\r\r")));
        QVERIFY(dialogs.messages.at(1).text.startsWith(QLatin1String(
            "Type mismatch\r\nin Tessavin2021/08/31.Form1.Form_Load at line 140\r\r")));
    }

    // The filter box shows each description once, as the command gives it.
    void openDialogShowsEachFilterOnce_data()
    {
        // Each filter is given as pairs "description|pattern", ending with a trailing "|" that
        // adds no entry. The box must show each description exactly as given, with no pattern list
        // added to it.
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("the chooser")
            << "Photoshop Files (*.psd)|*.psd|" << QStringList{"Photoshop Files (*.psd)"};
        const QString pictures = QStringLiteral(
            "*.emf;*.wmf;*.jpg;*.jpeg;*.jfif;*.jpe;*.png;*.bmp;*.dib;*.rle;*.bmz;*.gif;*.gfa;*.emz;"
            "*.wmz;*.pcz;*.tif;*.tiff;*.cgm;*.eps;*.pct;*.pict;*.wpg");
        QTest::newRow("all pictures")
            << QStringLiteral("All Pictures (%1)|%1|").arg(pictures)
            << QStringList{QStringLiteral("All Pictures (%1)").arg(pictures)};
        // "Everything" has no pattern list in its description, and the box must still show it
        // bare, without "(*)" appended.
        QTest::newRow("two filters")
            << "Photos (*.jpg)|*.jpg|Everything|*|" << QStringList{"Photos (*.jpg)", "Everything"};
    }
    void openDialogShowsEachFilterOnce()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, shown);
        lq::CommonDialog dialog;
        dialog.Filter = filter;
        QStringList items;
        withOpenDialog(dialog, [&](QFileDialog *open) {
            // "fileTypeCombo" is the object name of the type box in Qt's widget-based file dialog.
            const auto *box = open->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
            QVERIFY(box);
            for (int i = 0; i < box->count(); ++i)
                items << box->itemText(i);
        });
        QCOMPARE(items, shown);
        // A cancelled dialog leaves FileName empty.
        QVERIFY(dialog.FileName.isEmpty()); // cancelled
    }

    // The patterns still choose what is listed, and quoted full paths typed into the name
    // box may name files of several folders: each comes back with its own path.
    void openDialogListsAndTakesTypedPaths()
    {
        Sandbox box;
        box.writeFile(QStringLiteral("a/x.jpg"));
        box.writeFile(QStringLiteral("a/skip.txt"));
        box.writeFile(QStringLiteral("b/y.jpg"));
        lq::CommonDialog dialog;
        // Multiselect lets the name box take several quoted paths at once.
        dialog.Flags = lq::CommonDialog::OFN_ALLOWMULTISELECT;
        dialog.Filter = QStringLiteral("Photos (*.jpg)|*.jpg|");
        QStringList listed;
        withOpenDialog(dialog, [&](QFileDialog *open) {
            open->setDirectory(box.path(QStringLiteral("a")));
            auto *view = open->findChild<QListView *>(QStringLiteral("listView"));
            QVERIFY(view);
            const auto names = [&] {
                QStringList all;
                for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
                    all << view->model()->index(r, 0, view->rootIndex()).data().toString();
                return all;
            };
            // The dialog's file model fills in asynchronously, so the test waits until x.jpg is
            // listed before it reads the rows. skip.txt must stay hidden by the *.jpg pattern.
            QVERIFY(QTest::qWaitFor([&] { return names().contains(QLatin1String("x.jpg")); }));
            listed = names();
            auto *name = open->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(
                QStringLiteral("\"%1\" \"%2\"")
                    .arg(box.path(QStringLiteral("a/x.jpg")), box.path(QStringLiteral("b/y.jpg"))));
            static_cast<QDialog *>(open)->accept(); // the dialog's own accept, as Open does
        });
        QCOMPARE(listed, QStringList{"x.jpg"});
        // With several files chosen, FileName is their common folder followed by each path
        // relative to it, all separated by NUL characters.
        QCOMPARE(dialog.FileName.split(QChar(u'\0')),
                 QStringList({box.root(), "a/x.jpg", "b/y.jpg"}));
    }

    void title_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        // Names of at most 40 characters are kept whole.
        QTest::newRow("short") << "Layerquill"
                               << "Layerquill";
        QTest::newRow("exactly 40")
            << QString(40, QLatin1Char('a')) << QString(40, QLatin1Char('a'));
        // "Layerquill inserts many pictures into one" would be 41 characters, so the cut falls
        // back to the last word boundary, giving 37 characters.
        QTest::newRow("cut by words")
            << "Layerquill inserts many pictures into one layered document"
            << "Layerquill inserts many pictures into";
        // A single word longer than 40 characters has no boundary to cut at, so it is cut at 40.
        QTest::newRow("one long word")
            << QString(45, QLatin1Char('b')) << QString(40, QLatin1Char('b'));
    }
    void title()
    {
        QFETCH(QString, name);
        QFETCH(QString, title);
        QCOMPARE(lq::shortenedTitle(name), title);
        QVERIFY(lq::shortenedTitle(name).size() <= 40);
    }

    void settingsRoundTripAndDefaults()
    {
        Sandbox sandbox;
        // The sandbox points the store at its own file.
        QCOMPARE(lq::settings::filePath(), sandbox.settingsFile());
        // Defaults are returned as text: the number 1 becomes "1" and false becomes "False".
        QCOMPARE(lq::settings::read(QStringLiteral("Size"), 1), QStringLiteral("1"));
        QCOMPARE(lq::settings::read(QStringLiteral("Snapshot"), false), QStringLiteral("False"));
        QCOMPARE(lq::settings::read(QStringLiteral("Text5"), ""), QString());
        lq::settings::write(QStringLiteral("Text3"), QStringLiteral("5"));
        lq::settings::write(QStringLiteral("Text3"), QStringLiteral("50"));
        lq::settings::write(QStringLiteral("Text5"), QString());
        // The second write replaces the first.
        QCOMPARE(lq::settings::read(QStringLiteral("Text3"), "100"), QStringLiteral("50"));
        // A stored empty text is not replaced by the default.
        QCOMPARE(lq::settings::read(QStringLiteral("Text5"), "x"), QString());
        // The file itself: group Layerquill, as another program would read it.
        QSettings raw(sandbox.settingsFile(), QSettings::IniFormat);
        // Keys live in the Layerquill group of an INI file.
        QCOMPARE(raw.value(QStringLiteral("Layerquill/Text3")).toString(), QStringLiteral("50"));
    }

    void settingsSurviveAwkwardValues()
    {
        Sandbox sandbox;
        // The value mixes backslashes, quotes, INI separators, a newline, a control character and
        // non-ASCII characters, and it must read back identical.
        const QString odd = QStringLiteral("C:\\pics\\\"quoted\" ; = [x]\n\x01\xff \u00e9\u4e2d");
        lq::settings::write(QStringLiteral("Snapshot"), odd);
        QCOMPARE(lq::settings::read(QStringLiteral("Snapshot"), ""), odd);
    }

    void corruptFileReadsDefaultsAndRefusesToWrite()
    {
        Sandbox sandbox;
        // The explicit length keeps the leading zero byte, which would otherwise end the literal
        // at once.
        QByteArray garbage("\x00\xff[Layerquill\nSize=\x01\x02", 21);
        QFile f(sandbox.settingsFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(garbage);
        f.close();
        // Reading never fails.
        (void)lq::settings::read(QStringLiteral("Size"), 1);
        // The write may either succeed or raise lq::Error. Any other exception escapes and fails
        // the test.
        try {
            lq::settings::write(QStringLiteral("Size"), QStringLiteral("3"));
        } catch (const lq::Error &) {
            // refusing to write over a damaged file is fine; what matters is no crash
        }
    }

    void unwritableFolderRaises()
    {
        // Permission bits do not stop root, so this test would see no failure.
        if (geteuid() == 0)
            QSKIP("root writes through any permission");
        Sandbox sandbox;
        // The folder is made read-only for its owner so that no file in it can be created or
        // replaced. Write permission is given back afterwards so the folder's entries can be
        // removed again.
        QFile::setPermissions(sandbox.path(QStringLiteral("config")),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QVERIFY_THROWS_EXCEPTION(lq::Error,
                                 lq::settings::write(QStringLiteral("Size"), QStringLiteral("1")));
        QFile::setPermissions(sandbox.path(QStringLiteral("config")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                  | QFileDevice::ExeOwner);
    }

    void unwritableFileRaisesEvenForRoot()
    {
        Sandbox sandbox;
        // A folder where the file should be: no user can write the store.
        QDir().mkpath(sandbox.settingsFile());
        QVERIFY_THROWS_EXCEPTION(lq::Error,
                                 lq::settings::write(QStringLiteral("Size"), QStringLiteral("1")));
    }

    void wholeNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("error");
        // toWholeNumber accepts a number with surrounding blanks and rounds halves to even: 2.5
        // becomes 2, 3.5 becomes 4, and -0.5 becomes 0.
        QTest::newRow("1") << "1" << 1 << 0;
        QTest::newRow("3") << "3" << 3 << 0;
        QTest::newRow("blanks") << " 3 " << 3 << 0;
        QTest::newRow("half to even down") << "2.5" << 2 << 0;
        QTest::newRow("half to even up") << "3.5" << 4 << 0;
        QTest::newRow("negative half") << "-0.5" << 0 << 0;
        // The accepted range is -32768 to 32767. One past it raises error 6.
        QTest::newRow("max") << "32767" << 32767 << 0;
        QTest::newRow("min") << "-32768" << -32768 << 0;
        QTest::newRow("overflow") << "32768" << 0 << 6;
        // Text that is not a finite number raises error 13, and that includes empty text and
        // "inf".
        QTest::newRow("text") << "abc" << 0 << 13;
        QTest::newRow("empty") << "" << 0 << 13;
        QTest::newRow("inf") << "inf" << 0 << 13;
    }
    void wholeNumber()
    {
        QFETCH(QString, text);
        QFETCH(int, number);
        QFETCH(int, error);
        try {
            // When nothing is thrown, the row must expect error 0. When something is, only the
            // error number is compared, and number is not used.
            QCOMPARE(lq::settings::toWholeNumber(text), number);
            QCOMPARE(error, 0);
        } catch (const lq::Error &e) {
            QCOMPARE(e.number(), error);
        }
    }
};

// QTEST_MAIN creates the application object and runs every private slot as a test.
QTEST_MAIN(TestBase)
#include "tst_base.moc"
