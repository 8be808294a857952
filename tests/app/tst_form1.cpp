// The main window: its start-up sequence against the real settings file, the layout, and
// the pointer rules, driven with real mouse events on the offscreen platform.

#include "app/form1.h"
#include "app/progressbar.h"
#include "core/programfolder.h"
#include "filelist/listview.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QtTest>

#include <sys/resource.h>

#include <csignal>

namespace {

QString stored(const Sandbox &sandbox, const QString &key)
{
    QSettings raw(sandbox.settingsFile(), QSettings::IniFormat);
    return raw.value(QStringLiteral("Layerquill/") + key).toString();
}

void store(const Sandbox &sandbox, const QString &key, const QString &value)
{
    QSettings raw(sandbox.settingsFile(), QSettings::IniFormat);
    raw.setValue(QStringLiteral("Layerquill/") + key, value);
}

// The program folder of these tests: a sandbox folder with what the test puts there.
struct Start
{
    Sandbox sandbox;
    ScriptedPlatform dialogs;
    Start()
    {
        lq::setProgramFolderForTesting(sandbox.makeFolder(QStringLiteral("program")));
        // No automation host here: its check answers with its message, which the tests
        // of the window then expect as the one message of a clean start.
        qputenv("LAYERQUILL_HOST", "none");
    }
    ~Start() { lq::setProgramFolderForTesting(QString()); }
    QString program(const QString &relative) const
    {
        return sandbox.path(QStringLiteral("program/") + relative);
    }
    // Reports shown, as "line N" texts.
    QStringList reportLines() const
    {
        QStringList lines;
        for (const auto &r : dialogs.reports()) {
            const qsizetype at = r.text.indexOf(QLatin1String("at line "));
            lines << r.text.mid(at, r.text.indexOf(QLatin1Char('\r'), at) - at);
        }
        return lines;
    }
};

// While it lives no file can grow, as on a full disk: the settings file still reads, and
// every write of it fails (for root too, unlike missing permissions).
class DiskFull
{
public:
    DiskFull()
    {
        ::getrlimit(RLIMIT_FSIZE, &m_limit);
        m_handler = std::signal(SIGXFSZ, SIG_IGN); // a failed write, not a killed process
        rlimit none = m_limit;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~DiskFull()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_limit);
        std::signal(SIGXFSZ, m_handler);
    }
    DiskFull(const DiskFull &) = delete;
    DiskFull &operator=(const DiskFull &) = delete;

private:
    rlimit m_limit{};
    void (*m_handler)(int) = nullptr;
};

std::unique_ptr<lq::Form1> load(int homePageNumber = 1)
{
    auto form = std::make_unique<lq::Form1>();
    form->drawHomePageNumber = [homePageNumber] { return homePageNumber; };
    form->endProcess = [] {};
    form->Form_Load();
    return form;
}

} // namespace

class TestForm1 : public QObject
{
    Q_OBJECT

private slots:
    void firstStartWithEmptyStore()
    {
        Start start;
        start.sandbox.writePicture(QStringLiteral("program/Samples/a.png"), 4, 4);
        auto form = load();

        QCOMPARE(form->windowTitle(), QStringLiteral("Layerquill"));
        // Every size the icon is installed in, each its own picture.
        QCOMPARE(form->windowIcon().availableSizes(),
                 QList<QSize>({QSize(32, 32), QSize(48, 48), QSize(128, 128), QSize(256, 256)}));
        QVERIFY(form->Option1->isChecked());
        QVERIFY(!form->Option5->isChecked());
        QVERIFY(form->Option3->isChecked());
        QCOMPARE(form->Text3->text(), QStringLiteral("100"));
        QCOMPARE(form->Text4->text(), QStringLiteral("100"));
        QVERIFY(!form->Text3->isEnabled());
        QVERIFY(!form->Text4->isEnabled());
        QVERIFY(form->Text5->text().isEmpty());
        QVERIFY(!form->PushButton3->isEnabled());
        QCOMPARE(form->ListView1->headerItem()->text(0),
                 QStringLiteral("Images: JPG, PSD, PNG, GIF, etc."));
        QCOMPARE(form->ProgressBar1->text(), QStringLiteral("Progress Bar"));

        QCOMPARE(stored(start.sandbox, QStringLiteral("Size")), QStringLiteral("1"));
        QVERIFY(!stored(start.sandbox, QStringLiteral("Snapshot")).isEmpty());
        // Only the host check speaks: no report, no home page.
        QVERIFY(start.dialogs.reports().isEmpty());
        QCOMPARE(start.dialogs.messages.size(), 1);
        QVERIFY(start.dialogs.messages.at(0).text.startsWith(
            QLatin1String("Photoshop is not installed")));
        QVERIFY(start.dialogs.openedUrls.isEmpty());
    }

    // sizeAfter / insertionAfter: what the store holds once start-up is done. The click
    // actions start-up runs rewrite what they stand for ("1" or "3"); where none runs the
    // stored text stays as it was.
    void storedOptionsAreRestored_data()
    {
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("insertion");
        QTest::addColumn<bool>("percent");  // Option5 selected, boxes enabled
        QTest::addColumn<bool>("existing"); // Option6 selected, "..." enabled
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QString>("sizeAfter");
        QTest::addColumn<QString>("insertionAfter");
        QTest::newRow("defaults") << "1"
                                  << "1" << false << false << QStringList() << "1"
                                  << "1";
        QTest::newRow("percent and existing") << "3"
                                              << "3" << true << true << QStringList() << "3"
                                              << "3";
        // Option5 is already selected (the design's choice): only the action run at 144
        // rewrites "Size". Option3 is too, and nothing runs its action.
        QTest::newRow("rounded to percent and blank")
            << "2.6"
            << "0.6" << true << false << QStringList() << "3"
            << "0.6";
        QTest::newRow("rounded to default size and existing")
            << "1.4"
            << "3.4" << false << true << QStringList() << "1"
            << "3";
        // Not numbers: reported at their lines; the design selections stay, so the
        // enabled states still follow the selected options.
        QTest::newRow("garbage") << "abc"
                                 << "x" << true << false
                                 << QStringList{"at line 132", "at line 146"} << "abc"
                                 << "x";
        // Numbers of no option select nothing and report nothing.
        QTest::newRow("other numbers") << "2"
                                       << "7" << true << false << QStringList() << "2"
                                       << "7";
    }
    void storedOptionsAreRestored()
    {
        QFETCH(QString, size);
        QFETCH(QString, insertion);
        QFETCH(bool, percent);
        QFETCH(bool, existing);
        QFETCH(QStringList, reports);
        QFETCH(QString, sizeAfter);
        QFETCH(QString, insertionAfter);
        Start start;
        store(start.sandbox, QStringLiteral("Size"), size);
        store(start.sandbox, QStringLiteral("Insertion"), insertion);
        store(start.sandbox, QStringLiteral("Text3"), QStringLiteral("abc"));
        store(start.sandbox, QStringLiteral("Text4"), QString());
        store(start.sandbox, QStringLiteral("Text5"), QStringLiteral("/tmp/x.psd"));
        auto form = load();

        QCOMPARE(start.reportLines(), reports);
        QCOMPARE(form->Option5->isChecked(), percent);
        QCOMPARE(form->Option1->isChecked(), !percent);
        QCOMPARE(form->Text3->isEnabled(), percent);
        QCOMPARE(form->Text4->isEnabled(), percent);
        QCOMPARE(form->Option6->isChecked(), existing);
        QCOMPARE(form->PushButton3->isEnabled(), existing);
        QCOMPARE(stored(start.sandbox, QStringLiteral("Size")), sizeAfter);
        QCOMPARE(stored(start.sandbox, QStringLiteral("Insertion")), insertionAfter);
        // Stored texts come back as they were, an empty one empty.
        QCOMPARE(form->Text3->text(), QStringLiteral("abc"));
        QCOMPARE(form->Text4->text(), QString());
        QCOMPARE(form->Text5->text(), QStringLiteral("/tmp/x.psd"));
    }

    // The option and text actions start-up sets off cannot store their values: each failure
    // is reported with start-up's location at the step that set the action off, and the
    // actions still do the rest of their work. With "Size" 1 the Option1 action runs
    // twice: once as the selection moves to it (136), once called (138).
    void failedWritesAtStartUp_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<bool>("percent");
        QTest::addColumn<bool>("existing");
        QTest::newRow("nothing stored")
            << QByteArray()
            << QStringList{"at line 108", "at line 124", "at line 136", "at line 138"} << false
            << false;
        QTest::newRow("values stored")
            << QByteArray("[Layerquill]\nSize=3\nInsertion=3\nText3=50\nText4=60\nText5=/x.psd\n"
                          "Snapshot=kept\n")
            << QStringList{"at line 144", "at line 154", "at line 156", "at line 158",
                           "at line 160"}
            << true << true;
    }
    void failedWritesAtStartUp()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, reports);
        QFETCH(bool, percent);
        QFETCH(bool, existing);
        Start start;
        if (!file.isEmpty())
            start.sandbox.writeFile(QStringLiteral("config/Varneth.ini"), file);
        std::unique_ptr<lq::Form1> form;
        {
            const DiskFull full;
            form = load();
        }

        QCOMPARE(start.reportLines(), reports);
        for (const auto &report : start.dialogs.reports())
            QVERIFY2(report.text.contains(
                         QLatin1String("\r\nin Tessavin2021/08/31.Form1.Form_Load at line ")),
                     qPrintable(report.text));
        QCOMPARE(form->Option5->isChecked(), percent);
        QCOMPARE(form->Text3->isEnabled(), percent);
        QCOMPARE(form->Text4->isEnabled(), percent);
        QCOMPARE(form->Option6->isChecked(), existing);
        QCOMPARE(form->PushButton3->isEnabled(), existing);
        QCOMPARE(stored(start.sandbox, QStringLiteral("Size")),
                 QString::fromLatin1(percent ? "3" : ""));
        // Once start-up is done, a change the user makes reports for itself again.
        form->Text4->setText(QStringLiteral("8"));
        QCOMPARE(stored(start.sandbox, QStringLiteral("Text4")), QStringLiteral("8"));
        const DiskFull full;
        form->Text3->setText(QStringLiteral("7"));
        QCOMPARE(start.dialogs.reports().size(), reports.size() + 1);
        QVERIFY(start.dialogs.reports().constLast().text.contains(
            QLatin1String("in Tessavin2021/08/31.Form1.Text3_Change at line 0")));
    }

    void handPointerFile()
    {
        {
            // Unreadable as a cursor: reported at 106, and start-up goes on to the end.
            Start start;
            start.sandbox.writeFile(QStringLiteral("program/HAND-M.CUR"), "not a cursor");
            auto form = load();
            QCOMPARE(start.reportLines(), QStringList{"at line 106"});
            QVERIFY(start.dialogs.reports().at(0).text.contains(
                QLatin1String("in Tessavin2021/08/31.Form1.Form_Load at line 106")));
            QCOMPARE(form->windowTitle(), QStringLiteral("Layerquill"));
            QVERIFY(form->Option1->isChecked());
            QVERIFY(!form->pointer().hasCustomCursor());
        }
        {
            // Our own cursor file loads, with its hot spot.
            Start start;
            QVERIFY(
                QFile::copy(QCoreApplication::applicationDirPath() + QLatin1String("/HAND-M.CUR"),
                            start.program(QStringLiteral("HAND-M.CUR"))));
            auto form = load();
            QVERIFY(start.dialogs.reports().isEmpty());
            QVERIFY(form->pointer().hasCustomCursor());
        }
    }

    void homePageOnceInAHundred()
    {
        Start start;
        auto seven = load(7);
        QCOMPARE(start.dialogs.openedUrls, QList<QUrl>{QUrl(QLatin1String(lq::Form1::HomePage))});
        auto other = load(8);
        QCOMPARE(start.dialogs.openedUrls.size(), 1);
    }

    void skin()
    {
        Start start;
        // Only a file is a skin: a folder of that name leaves the window plain, quietly.
        start.sandbox.makeFolder(QStringLiteral("program/x/o.cjs"));
        auto plain = load();
        QVERIFY(start.dialogs.reports().isEmpty());
        QVERIFY(QDir(start.program(QStringLiteral("x/o.cjs"))).removeRecursively());
        QCOMPARE(plain->palette().color(QPalette::Window), QColor(Qt::white));
        // As drawn: the inside of a frame and the blank end of an option button are white.
        const QImage drawn = plain->grab().toImage();
        const QPoint optionEnd
            = plain->Option3->mapTo(plain.get(), QPoint(plain->Option3->width() - 3, 8));
        const QPoint frameInside
            = plain->Frame3->mapTo(plain.get(), QPoint(plain->Frame3->width() - 10, 30));
        QCOMPARE(QColor(drawn.pixel(optionEnd)), QColor(Qt::white));
        QCOMPARE(QColor(drawn.pixel(frameInside)), QColor(Qt::white));
        start.sandbox.writeFile(QStringLiteral("program/x/o.cjs"),
                                "QPushButton { font-style: italic; }");
        auto skinned = load();
        const QColor face = QGuiApplication::palette().color(QPalette::Button);
        QCOMPARE(skinned->palette().color(QPalette::Window), face);
        QCOMPARE(skinned->Label7->palette().color(QPalette::Window), face);
        QVERIFY(start.dialogs.reports().isEmpty());
    }

    void layout()
    {
        Start start;
        auto form = load();
        QCOMPARE(form->size(), QSize(536, 583));
        QCOMPARE(form->minimumSize(), form->maximumSize());
        // Twips of the design over 15, relative to each control's container.
        QCOMPARE(form->ListView1->geometry(), QRect(8, 8, 456, 169));
        QCOMPARE(form->Command1->geometry(), QRect(-48, 176, 41, 33));
        QCOMPARE(form->Text4->geometry(), QRect(64, 15, 64, 25));
        QCOMPARE(form->Text4->parentWidget(), form->Frame4);
        QCOMPARE(form->PushButton3->geometry(), QRect(464, 60, 41, 23));
        QCOMPARE(form->ProgressBar1->geometry(), QRect(8, 548, 520, 27));
        // "&&" shows one "&".
        QCOMPARE(form->Option1->text(),
                 QStringLiteral("Insert images with default height && width"));
        QCOMPARE(form->Text3->font().family(), QStringLiteral("Arial"));
        QVERIFY(form->Text3->font().bold());
        QCOMPARE(form->PushButton2->font().pointSizeF(), 11.25);
        QCOMPARE(form->ListView1->toolTip(),
                 QStringLiteral("Drag and drop files here. Double-click item to remove it. Move | "
                                "line to right and out of window to reveal full names."));
        // Tab order starts at Command1, then the list.
        QCOMPARE(form->Command1->nextInFocusChain(), static_cast<QWidget *>(form->ListView1));
    }

    void pointerRules()
    {
        Start start;
        auto form = load();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        auto &pointer = form->pointer();

        QTest::mouseMove(form->PushButton2, QPoint(20, 10));
        QTRY_COMPARE(pointer.value(), int(lq::PointerCustom));
        // Onto an option button: no handler there, the hand stays.
        QTest::mouseMove(form->Option5, QPoint(5, 5));
        QTest::qWait(20);
        QCOMPARE(pointer.value(), int(lq::PointerCustom));
        // The frame's own surface resets it.
        QTest::mouseMove(form->Frame1,
                         QPoint(form->Frame1->width() - 5, form->Frame1->height() - 5));
        QTRY_COMPARE(pointer.value(), int(lq::PointerDefault));
        QTest::mouseMove(form->PushButton1, QPoint(20, 10));
        QTRY_COMPARE(pointer.value(), int(lq::PointerCustom));
        // The window surface resets it (between the list and the move buttons).
        QTest::mouseMove(form.get(), QPoint(466, 60));
        QTRY_COMPARE(pointer.value(), int(lq::PointerDefault));

        // The hourglass stays whatever the pointer crosses.
        pointer.set(lq::PointerHourglass);
        QTest::mouseMove(form->PushButton2, QPoint(30, 10));
        QTest::mouseMove(form->Frame3, QPoint(form->Frame3->width() - 5, 5));
        QTest::mouseMove(form.get(), QPoint(466, 60));
        QTest::qWait(20);
        QCOMPARE(pointer.value(), int(lq::PointerHourglass));
        QCOMPARE(form->cursor().shape(), Qt::WaitCursor);
    }
};

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"
