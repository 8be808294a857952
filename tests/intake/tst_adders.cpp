// The commands that fill the list: the Open dialog, the folder command with its picker,
// and drops from the desktop.

#include "intake/addfiles.h"
#include "intake/addfolder.h"
#include "intake/browseforfolder.h"
#include "intake/drop.h"

#include "app/apptitle.h"
#include "app/commondialog.h"
#include "core/settings.h"
#include "tests/intake/hooks.h"
#include "tests/intake/listfixture.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

#include <QDir>
#include <QMimeData>
#include <QSettings>
#include <QtTest>

using namespace lq::intake;
using Icon = lq::Platform::Icon;
using Buttons = lq::Platform::Buttons;

namespace {

// The prompt is compared character for character, so its "\r\r" line breaks and wording must match
// what the folder command passes to its input box.
const QString ExtensionPrompt
    = QStringLiteral("Enter file extension to load:\r\r(* for all files, txt for all txt files, "
                     "doc for all doc files, etc.)");

// Reads the settings file directly and asks whether the key exists at all under the "Layerquill/"
// group; lq::settings::read with a default could not tell a key that was never written from one
// holding that default.
bool stored(const QString &key)
{
    QSettings store(lq::settings::filePath(), QSettings::IniFormat);
    return store.contains(QStringLiteral("Layerquill/") + key);
}

// The returned object is owned by the caller (the tests hold it in a unique_ptr or leak nothing by
// passing it straight on), and each path becomes a local-file URL in the order given.
QMimeData *urlData(const QStringList &paths)
{
    auto *data = new QMimeData;
    QList<QUrl> urls;
    for (const QString &p : paths)
        urls << QUrl::fromLocalFile(p);
    data->setUrls(urls);
    return data;
}

// Relative paths below root, each folder's run of files sorted (the order within one folder
// is the system's directory order; the order of the folders is what is tested).
QStringList relativeByFolder(const QStringList &rows, const QString &root)
{
    // Drops the root and its following slash: root "/tmp/T" and row "/tmp/T/sub/c.JPG" give
    // "sub/c.JPG".
    QStringList relative;
    for (const QString &r : rows)
        relative << r.mid(root.size() + 1);
    // Keeps everything up to and including the last slash, so "sub/c.JPG" gives "sub/" and a
    // top-level "a.jpg" gives "" (lastIndexOf returns -1, left(0)).
    const auto folderOf = [](const QString &p) { return p.left(p.lastIndexOf(u'/') + 1); };
    // Each pass takes a maximal run of neighbouring rows in one folder; ["b.png", "a.jpg",
    // "sub/c.JPG"] forms runs ["b.png", "a.jpg"] and ["sub/c.JPG"], sorted to ["a.jpg", "b.png",
    // "sub/c.JPG"] while the folders keep their order.
    for (auto run = relative.begin(); run != relative.end();) {
        auto end = std::find_if(run, relative.end(),
                                [&](const QString &p) { return folderOf(p) != folderOf(*run); });
        std::sort(run, end);
        run = end;
    }
    return relative;
}

} // namespace

// The tests call the command handlers directly; ScriptedPlatform records every dialog shown and
// hands out the queued answers, and a step with no queued answer is treated as Cancel here.
class TestAdders : public QObject
{
    Q_OBJECT

private slots:
    // Run once so message and input boxes carry the title the tests compare against
    // lq::applicationTitle().
    void initTestCase() { lq::SetApplicationTitle(); }

    // "Add Image File(s)" ----------------------------------------------------------------

    void addFilesCancel()
    {
        ScriptedPlatform dialogs;
        ListFixture f;
        f.list.append(QStringLiteral("/kept.png"));
        lq::CommonDialog dialog;
        // A stale name from an earlier use is left in the dialog to show that Cancel does not turn
        // it into a row.
        dialog.FileName = QStringLiteral("/left/over.png");
        PushButton4_Click(f.owner, dialog, f.list);
        QCOMPARE(f.rows(), QStringList{"/kept.png"});
        QVERIFY(dialogs.messages.isEmpty());
        // The exact flags value is pinned, so any change to the dialog's options fails here.
        QCOMPARE(dialog.Flags, 2621953L);
        QCOMPARE(dialogs.fileDialogs.size(), 1);
        const auto &request = dialogs.fileDialogs.first();
        QCOMPARE(request.title, QStringLiteral("Add File(s) - Hold Ctrl to select multiple files"));
        QVERIFY(request.multiSelect);
        const QStringList extensions{"emf", "wmf",  "jpg", "jpeg", "jfif", "jpe",  "png", "bmp",
                                     "dib", "rle",  "bmz", "gif",  "gfa",  "emz",  "wmz", "pcz",
                                     "tif", "tiff", "cgm", "eps",  "pct",  "pict", "wpg"};
        // Builds "*.emf;*.wmf;…;*.wpg"; the filter then repeats it as the description and the
        // pattern, ending with "|".
        const QString patterns = QStringLiteral("*.") + extensions.join(QStringLiteral(";*."));
        QCOMPARE(request.filter, QStringLiteral("All Pictures (%1)|%1|").arg(patterns));
    }

    // fileName: the dialog's result as the command reads it, "|" standing for NUL.
    void addFiles_data()
    {
        QTest::addColumn<QStringList>("chosen");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QStringList>("rows");
        // A single choice leaves FileName as the full path exactly as chosen, doubled slash
        // included.
        QTest::newRow("one file, unchanged")
            << QStringList{"/p//q/a.png"} << "/p//q/a.png" << QStringList{"/p//q/a.png"};
        // Several choices give the folder, then each name, separated by NUL; a file picked twice
        // is added twice.
        QTest::newRow("several, dialog order")
            << QStringList{"/p/q/b.png", "/p/q/a.jpg", "/p/q/b.png"} << "/p/q|b.png|a.jpg|b.png"
            << QStringList{"/p/q/b.png", "/p/q/a.jpg", "/p/q/b.png"};
        // In the root the folder part is "/" alone, and rows are rebuilt without a doubled slash.
        QTest::newRow("several in the root") << QStringList{"/a.png", "/b.png"} << "/|a.png|b.png"
                                             << QStringList{"/a.png", "/b.png"};
        // Quoted full paths typed into the name box can name files of several folders.
        QTest::newRow("different folders")
            << QStringList{"/a/x.jpg", "/b/y.jpg", "/a/z.jpg"} << "/|a/x.jpg|b/y.jpg|a/z.jpg"
            << QStringList{"/a/x.jpg", "/b/y.jpg", "/a/z.jpg"};
        QTest::newRow("different depths")
            << QStringList{"/s/a/x.jpg", "/s/ab/y.jpg", "/s/a/b/z.jpg", "/s/w.jpg"}
            << "/s|a/x.jpg|ab/y.jpg|a/b/z.jpg|w.jpg"
            << QStringList{"/s/a/x.jpg", "/s/ab/y.jpg", "/s/a/b/z.jpg", "/s/w.jpg"};
        const QStringList odd{"/p/-rf.png", "/p/new\nline.png", "/p/q\"t'\\.png",
                              QString::fromUtf8("/p/\xe5\x86\x99 ?.png")};
        // With an empty expected FileName the comparison below is skipped and only the rows are
        // checked: leading dash, newline, quotes, backslash and non-ASCII names must pass through
        // unchanged.
        QTest::newRow("odd names") << odd << QString() << odd;
    }
    void addFiles()
    {
        QFETCH(QStringList, chosen);
        QFETCH(QString, fileName);
        QFETCH(QStringList, rows);
        ScriptedPlatform dialogs;
        // Two answers because the command runs twice below.
        dialogs.fileAnswers << chosen << chosen;
        ListFixture f;
        f.list.append(QStringLiteral("/first.png"));
        lq::CommonDialog dialog;
        PushButton4_Click(f.owner, dialog, f.list);
        if (!fileName.isEmpty())
            QCOMPARE(dialog.FileName, QString(fileName).replace(u'|', QChar(u'\0')));
        PushButton4_Click(f.owner, dialog, f.list); // the same again: appended again
        // The starting row comes first, then each click's rows in dialog order, without merging
        // duplicates.
        QCOMPARE(f.rows(), QStringList{"/first.png"} + rows + rows);
        QVERIFY(dialogs.messages.isEmpty());
    }

    void addFilesTooMany()
    {
        ScriptedPlatform dialogs;
        QStringList chosen;
        // Each name is about 116 characters, so the selection is roughly 35,000 characters in all,
        // which the command refuses as a whole.
        for (int i = 0; i < 300; ++i)
            chosen << QStringLiteral("/pictures/%1-%2.jpg").arg(i).arg(QString(100, u'x'));
        dialogs.fileAnswers << chosen;
        ListFixture f;
        lq::CommonDialog dialog;
        PushButton4_Click(f.owner, dialog, f.list);
        QCOMPARE(f.list.count(), 0);
        QCOMPARE(dialogs.messages.size(), 1); // no error report besides it
        const auto &box = dialogs.messages.first();
        QCOMPARE(box.text,
                 QStringLiteral("You've selected too many files to add.\r\r"
                                "Please try adding via the \"Add All\" button."));
        QCOMPARE(box.title, lq::applicationTitle());
        QCOMPARE(box.icon, Icon::None);
        QCOMPARE(box.buttons, Buttons::Ok);
    }

    // The folder picker -------------------------------------------------------------------

    void browseForFolder()
    {
        ScriptedPlatform dialogs;
        // Answers in order: Cancel, a folder with a trailing slash, then the root.
        dialogs.folderAnswers << QString() << QStringLiteral("/home/u/Pictures/")
                              << QStringLiteral("/");
        QCOMPARE(BrowseForFolder(nullptr, QStringLiteral("Pick:"), QStringLiteral("/srv")),
                 QString());
        // Cancel keeps the initial folder that was passed in.
        QCOMPARE(InitialFolder(), QStringLiteral("/srv")); // kept after Cancel
        QCOMPARE(dialogs.folders.first().prompt, QStringLiteral("Pick:"));
        QCOMPARE(dialogs.folders.first().initialFolder, QStringLiteral("/srv"));
        // The trailing slash is removed from the answer.
        QCOMPARE(BrowseForFolder(nullptr, QStringLiteral("Pick:"), QString()),
                 QStringLiteral("/home/u/Pictures"));
        QCOMPARE(dialogs.folders.at(1).initialFolder, QString());
        // The root keeps its slash rather than becoming empty.
        QCOMPARE(BrowseForFolder(nullptr, QStringLiteral("Pick:"), QString()), QStringLiteral("/"));
    }

    // "Add All Image Files In Folder" -----------------------------------------------------

    void addAllCancel()
    {
        Sandbox box;
        ScriptedPlatform dialogs;
        ListFixture f;
        // No input answer is queued, so the extension box is cancelled at the first step.
        PushButton1_Click(f.owner, f.list, f.pointer); // Cancel in the extension box
        QCOMPARE(dialogs.inputs.size(), 1);
        QCOMPARE(dialogs.inputs.first().prompt, ExtensionPrompt);
        QCOMPARE(dialogs.inputs.first().title, lq::applicationTitle());
        QCOMPARE(dialogs.inputs.first().defaultAnswer, QStringLiteral("*"));
        // Cancelling the extension ends the command before the folder picker is shown, and nothing
        // is written to settings.
        QVERIFY(dialogs.folders.isEmpty());
        QVERIFY(!stored(QStringLiteral("Extension")));

        // This time the extension is accepted and no folder answer is queued, so the folder picker
        // is cancelled.
        dialogs.inputAnswers << QStringLiteral("png"); // then Cancel in the folder browser
        PushButton1_Click(f.owner, f.list, f.pointer);
        QCOMPARE(dialogs.folders.size(), 1);
        QCOMPARE(dialogs.folders.first().prompt, QStringLiteral("Please select folder:"));
        QCOMPARE(dialogs.folders.first().initialFolder, QString());
        // The extension is saved as soon as it is accepted, even though the command then stops.
        QCOMPARE(lq::settings::read(QStringLiteral("Extension"), "*"), QStringLiteral("png"));
        QVERIFY(!stored(QStringLiteral("LastFolder")));
        QCOMPARE(f.list.count(), 0);
        // The pointer is back to the default shape after the cancelled command.
        QCOMPARE(f.pointer.value(), 0);
        QVERIFY(dialogs.messages.isEmpty());
    }

    void addAll_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QStringList>("rows");
        // "jpg" matches the extension in any case; names beginning with "~" or "." never appear in
        // any row.
        QTest::newRow("jpg, any case")
            << "jpg" << QStringList{"a.jpg", "sub/c.JPG", "sub/deeper/d.jpg"};
        QTest::newRow("everything")
            << "*" << QStringList{"a.jpg", "b.png", "noext", "sub/c.JPG", "sub/deeper/d.jpg"};
        QTest::newRow("upper case typed") << "PNG" << QStringList{"b.png"};
        // The extension is compared without its dot, so a typed ".jpg" matches nothing.
        QTest::newRow("leading dot matches nothing") << ".jpg" << QStringList();
    }
    void addAll()
    {
        QFETCH(QString, extension);
        QFETCH(QStringList, rows);
        Sandbox box;
        for (const char *f : {"T/a.jpg", "T/b.png", "T/noext", "T/~t.jpg", "T/.h.jpg",
                              "T/sub/c.JPG", "T/sub/deeper/d.jpg", "T/sub/~u.jpg"})
            box.writeFile(QString::fromLatin1(f));
        const QString tree = box.path(QStringLiteral("T"));
        ScriptedPlatform dialogs;
        // Two answers each, for the two clicks below.
        dialogs.inputAnswers << extension << extension;
        dialogs.folderAnswers << tree << tree;
        ListFixture f;
        ScanHooks hooks;
        bool busyWhileScanning = false;
        // The hook runs while a folder's files are listed and records whether the pointer shows
        // busy at that moment.
        hooks.listing([&](const QString &) { busyWhileScanning = f.pointer.isBusy(); });

        PushButton1_Click(f.owner, f.list, f.pointer);
        QCOMPARE(relativeByFolder(f.rows(), tree), rows);
        QVERIFY(busyWhileScanning);
        QCOMPARE(f.pointer.value(), 0);
        QCOMPARE(lq::settings::read(QStringLiteral("Extension"), "*"), extension);
        // The chosen folder is stored as the next starting point.
        QCOMPARE(lq::settings::read(QStringLiteral("LastFolder"), ""), tree);

        // The next click offers the last extension; the same folder twice gives every file twice.
        PushButton1_Click(f.owner, f.list, f.pointer);
        QCOMPARE(dialogs.inputs.at(1).defaultAnswer, extension);
        // The second click appends the same files again; the list keeps duplicates.
        QCOMPARE(f.list.count(), 2 * rows.size());
        QVERIFY(dialogs.messages.isEmpty());
    }

    // Each directory is read once, but every file still passes its own tests when the
    // folder's files are listed: one removed after its folder was read is not added, by the
    // command nor by a drop.
    void fileGoneBetweenScanAndListing()
    {
        Sandbox box;
        for (const char *f : {"T/a.jpg", "T/gone.jpg", "T/sub/b.jpg"})
            box.writeFile(QString::fromLatin1(f));
        const QString tree = box.path(QStringLiteral("T"));
        ScriptedPlatform dialogs;
        ListFixture f;
        ScanHooks hooks;
        // Deletes T/gone.jpg when the "sub/" folder is listed, after T itself has already been
        // read.
        const auto removeWhenSubIsRead = [&](const QString &folder) {
            if (folder.endsWith(QLatin1String("/sub/")))
                QFile::remove(box.path(QStringLiteral("T/gone.jpg")));
        };
        // gone.jpg is absent because each file is checked again when its folder's files are
        // listed.
        const QStringList expected{tree + "/a.jpg", tree + "/sub/b.jpg"};

        hooks.listing(removeWhenSubIsRead);
        dialogs.inputAnswers << QStringLiteral("jpg");
        dialogs.folderAnswers << tree;
        PushButton1_Click(f.owner, f.list, f.pointer);
        QCOMPARE(f.rows(), expected);

        // The file is put back, and the same hook removes it again during the drop's scan.
        box.writeFile(QStringLiteral("T/gone.jpg"));
        f.list = {};
        const std::unique_ptr<QMimeData> data(urlData({tree}));
        ListView1_OLEDragDrop(f.owner, f.list, data.get());
        QCOMPARE(f.rows(), expected);
        QVERIFY(dialogs.messages.isEmpty());
    }

    // Drops -------------------------------------------------------------------------------

    void dragOver()
    {
        auto text = std::make_unique<QMimeData>();
        text->setText(QStringLiteral("/etc/passwd"));
        // Plain text, even if it looks like a path, is not a file drop.
        QVERIFY(!ListView1_OLEDragOver(text.get()));
        QVERIFY(!ListView1_OLEDragOver(nullptr));
        auto web = std::make_unique<QMimeData>();
        web->setUrls({QUrl(QStringLiteral("https://example.org/a.png"))});
        QVERIFY(!ListView1_OLEDragOver(web.get()));
        auto mixed = std::unique_ptr<QMimeData>(urlData({QStringLiteral("/tmp/a.png")}));
        mixed->setUrls(mixed->urls() << QUrl(QStringLiteral("https://example.org/b.png")));
        // One non-local URL among local ones rejects the whole drag.
        QVERIFY(!ListView1_OLEDragOver(mixed.get()));
        auto files = std::unique_ptr<QMimeData>(
            urlData({QStringLiteral("/tmp/a.png"), QStringLiteral("/tmp")}));
        // Local files and folders are accepted together.
        QVERIFY(ListView1_OLEDragOver(files.get()));
    }

    void dropFilesAndFolders()
    {
        Sandbox box;
        for (const char *f : {"A/a.jpg", "A/~x.jpg", "A/.h.jpg", "A/sub/b.jpg", "B/c.png",
                              "loose/~keep.jpg", "loose/-rf \"q\".png"})
            box.writeFile(QString::fromLatin1(f));
        box.makeFolder(QStringLiteral("B/empty"));
        box.makeFolder(QStringLiteral("Empty"));
        ScriptedPlatform dialogs;
        ListFixture f;
        // An existing row must stay first after both drops.
        f.list.append(QStringLiteral("/before.png"));

        const std::unique_ptr<QMimeData> files(urlData(
            {box.path(QStringLiteral("loose/~keep.jpg")), box.path(QStringLiteral("A/a.jpg")),
             box.path(QStringLiteral("loose/-rf \"q\".png"))}));
        // Dropped files are added as given, in drop order, including names starting with "~",
        // which the folder scan would skip.
        ListView1_OLEDragDrop(f.owner, f.list, files.get());
        QCOMPARE(f.rows(),
                 QStringList({"/before.png", box.path(QStringLiteral("loose/~keep.jpg")),
                              box.path(QStringLiteral("A/a.jpg")),
                              box.path(QStringLiteral("loose/-rf \"q\".png"))}));

        const std::unique_ptr<QMimeData> folders(
            urlData({box.path(QStringLiteral("A")), box.path(QStringLiteral("B")),
                     box.path(QStringLiteral("Empty"))}));
        ListView1_OLEDragDrop(f.owner, f.list, folders.get());
        // The first four rows are the earlier one and the three dropped files; the folder drop
        // adds A's files, then B's, skipping "~" and "." names, and empty folders add nothing.
        QCOMPARE(f.rows().mid(4),
                 QStringList({box.path(QStringLiteral("A/a.jpg")),
                              box.path(QStringLiteral("A/sub/b.jpg")),
                              box.path(QStringLiteral("B/c.png"))}));
        QCOMPARE(f.pointer.value(), 0);
        QVERIFY(dialogs.messages.isEmpty());
    }

    void dropOfNothingUseful()
    {
        Sandbox box;
        const QString kept = box.writeFile(QStringLiteral("kept.png"));
        const QString gone = box.writeFile(QStringLiteral("gone.png"));
        const QString goneFolder = box.makeFolder(QStringLiteral("gone"));
        ScriptedPlatform dialogs;
        ListFixture f;
        // The payload is built before the deletions, so it names a file and a folder that no
        // longer exist when dropped.
        const std::unique_ptr<QMimeData> data(urlData({gone, goneFolder, kept}));
        QVERIFY(QFile::remove(gone));
        QVERIFY(QDir(goneFolder).removeRecursively());
        ListView1_OLEDragDrop(f.owner, f.list, data.get());
        QCOMPARE(f.rows(), QStringList{kept});

        QMimeData text;
        text.setText(QStringLiteral("not a file"));
        // A text-only payload and a null payload both leave the list as it was.
        ListView1_OLEDragDrop(f.owner, f.list, &text);
        ListView1_OLEDragDrop(f.owner, f.list, nullptr);
        QCOMPARE(f.rows(), QStringList{kept});
        // The list stays usable.
        f.list.append(QStringLiteral("/after.png"));
        QCOMPARE(f.list.count(), 2);
        QVERIFY(dialogs.messages.isEmpty());
    }

    // A list that goes away while the scan processes events takes no more rows, and
    // nothing crashes.
    void listClosedDuringDrop()
    {
        Sandbox box;
        for (const char *f : {"A/a.jpg", "A/s1/b.jpg", "A/s2/c.jpg"})
            box.writeFile(QString::fromLatin1(f));
        ScriptedPlatform dialogs;
        auto fixture = std::make_unique<WindowListFixture>();
        ScanHooks hooks;
        // The fixture's destruction is queued rather than done inside the hook, so it happens when
        // the scan next processes events; the check stops a second deletion from being queued.
        hooks.listing([&](const QString &) {
            if (fixture)
                QMetaObject::invokeMethod(
                    &fixture->window, [&] { fixture.reset(); }, Qt::QueuedConnection);
        });
        const std::unique_ptr<QMimeData> data(urlData({box.path(QStringLiteral("A"))}));
        ListView1_OLEDragDrop(&fixture->window, fixture->list, data.get());
        // The fixture being gone shows events were processed mid-drop; the test passes if the drop
        // then returns without crashing.
        QVERIFY(!fixture);
    }
};

// Creates the application object and runs each private slot in order.
QTEST_MAIN(TestAdders)
#include "tst_adders.moc"
