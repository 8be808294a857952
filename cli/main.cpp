// layerquill-stack: the insertion run from the command line, with no window. Builds one
// layered document from files and folders and saves it through the image host.

#include "core/frontend.h"
#include "core/trap.h"
#include "insert/automation.h"
#include "insert/run.h"
#include "intake/addfolder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// Exit codes: 1 when a check failed or nothing was saved, 2 when the file was saved but some steps
// failed, 0 otherwise; a usage error exits at once with 64.
constexpr int ExitSuccess = 0;
constexpr int ExitNothingSaved = 1;
constexpr int ExitSomeStepsFailed = 2;
constexpr int ExitUsage = 64; // EX_USAGE

const char Usage[] = "Usage: layerquill-stack [--into FILE] [--resize W,H] [--extension EXT] "
                     "[--host-keep] -o OUTPUT PATH...\n";

void printErr(const QString &text)
{
    std::fputs(qPrintable(QStringLiteral("layerquill-stack: ") + text + QLatin1Char('\n')), stderr);
}

// Exits the process from inside argument parsing, so callers need no error path after it.
[[noreturn]] void usageError(const QString &why)
{
    printErr(why);
    std::fputs(Usage, stderr);
    std::fputs("Try 'layerquill-stack --help' for more information.\n", stderr);
    std::exit(ExitUsage);
}

// The report the window would show, on one line (a host's message may span several).
QString reportLine(const QString &location, const lq::Error &error, int line)
{
    QString description = error.description();
    // \r\n is replaced first, so a Windows line end becomes one space rather than two.
    description.replace(QLatin1String("\r\n"), QLatin1String(" "))
        .replace(QLatin1Char('\n'), QLatin1Char(' '))
        .replace(QLatin1Char('\r'), QLatin1Char(' '));
    // The location is joined to "at line" with no space of its own between them.
    return description + QLatin1String(" (") + location + QLatin1String("at line ")
        + QString::number(line) + QLatin1Char(')');
}

// Progress on stdout: a bar redrawn in place on a terminal, one line per picture elsewhere.
class Progress
{
public:
    Progress()
        : m_terminal(::isatty(STDOUT_FILENO) == 1)
    {
    }

    // Only stores the value; it is drawn by the next setText.
    void setValue(int percent) { m_percent = percent; }
    void setText(const QString &text)
    {
        // This text marks the end of the run: the bar is erased, not redrawn.
        if (text == QLatin1String("Progress Bar")) { // the run is over: the bar goes
            clear();
            return;
        }
        if (!m_terminal) {
            std::printf("%3d%% %s\n", m_percent, qPrintable(text));
            std::fflush(stdout);
            return;
        }
        // At least 40 columns are assumed even on a narrower terminal.
        const int width = std::max(columns(), 40);
        constexpr int barWidth = 30;
        // With 50 percent, 15 of the 30 cells are filled.
        const int filled = barWidth * m_percent / 100;
        QString line = QLatin1Char('[') + QString(filled, QLatin1Char('#'))
            + QString(barWidth - filled, QLatin1Char('-')) + QLatin1String("] ")
            + QStringLiteral("%1% ").arg(m_percent, 3) + text;
        // A longer line is cut to width - 2 characters plus an ellipsis, so it never exceeds width
        // - 1: 79 characters on an 80-column terminal.
        if (line.size() > width - 1)
            line = line.left(width - 2) + QChar(0x2026);
        // \r returns to the start of the line and ESC[K erases to its end, so each call overwrites
        // the previous bar.
        std::printf("\r\033[K%s", qPrintable(line));
        std::fflush(stdout);
        m_shown = true;
    }
    // Before any other output, so it does not run into the bar.
    void clear()
    {
        // Only a bar drawn on a terminal needs erasing; elsewhere each update is a whole line
        // already ended.
        if (m_terminal && m_shown) {
            std::printf("\r\033[K");
            std::fflush(stdout);
            m_shown = false;
        }
    }

private:
    static int columns()
    {
        winsize size{};
        // Falls back to 80 when the ioctl fails or reports zero columns.
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return size.ws_col;
        return 80;
    }

    const bool m_terminal;
    bool m_shown = false;
    int m_percent = 0;
};

struct Arguments
{
    QString into;                      // the existing target file, absolute
    // Empty when --resize is absent; when set, it holds exactly two entries, checked as
    // percentages but kept as typed for the run to read.
    std::optional<QStringList> resize; // width and height percentages as typed
    // Folder filter: every name unless --extension narrows it.
    QString pattern = QStringLiteral("*.*");
    bool hostKeep = false;
    QString output;    // absolute
    QStringList paths; // absolute, as given
};

// Answers the run's questions from the parsed arguments instead of a form, and counts what went
// wrong for exitCode.
class CommandLineFrontEnd : public lq::insert::RunFrontEnd
{
public:
    CommandLineFrontEnd(const Arguments &args, lq::PathVector &list, Progress &progress)
        : m_args(args)
        , m_list(list)
        , m_progress(progress)
    {
    }

    // Nothing can stop a command-line run once it starts.
    bool stopped() const override { return false; }
    bool resizeLayers() override { return m_args.resize.has_value(); }
    bool targetIsExistingFile() override { return !m_args.into.isEmpty(); }
    // Entry 0 is the width and entry 1 the height; parsing guarantees both exist.
    QString widthPercentText() override { return m_args.resize ? m_args.resize->at(0) : QString(); }
    QString heightPercentText() override
    {
        return m_args.resize ? m_args.resize->at(1) : QString();
    }
    QString targetPathText() override { return m_args.into; }
    void focusTargetPath() override { }
    lq::PathList &paths() override { return m_list; }
    void setPointer(int) override { }
    void setProgressValue(int percent) override { m_progress.setValue(percent); }
    void setProgressText(const QString &text) override { m_progress.setText(text); }
    void processEvents() override { QCoreApplication::processEvents(); }

    void showMessage(const QString &text) override
    {
        // "Done." is the run's ordinary ending; any other message is a failed check.
        if (text == QLatin1String("Done."))
            return;
        // A failed check: the run ends before the host is touched.
        m_progress.clear();
        printErr(text);
        m_checkFailed = true;
    }

    void reportFailure(const QString &location, const lq::Error &error, int line) override
    {
        m_progress.clear();
        printErr(reportLine(location, error, line));
        ++m_failures;
    }

    // Saves the target, then closes it unless --host-keep is given, then quits a host this run
    // launched; the save comes first, so closing with discarded changes loses nothing saved.
    void beforeRelease(const std::shared_ptr<lq::automation::Application> &app,
                       const std::shared_ptr<lq::automation::Document> &target) override
    {
        m_progress.clear();
        if (target) {
            try {
                target->SaveAs(m_args.output);
                // Set only after SaveAs returns, so a failed save leaves the exit code at 1.
                m_saved = true;
            } catch (...) {
                printErr(QStringLiteral("cannot save %1: %2")
                             .arg(m_args.output, lq::currentError().description()));
            }
            if (!m_args.hostKeep) {
                try {
                    target->Close(lq::automation::CloseDiscardChanges);
                } catch (...) {
                    printErr(QStringLiteral("cannot close the document: %1")
                                 .arg(lq::currentError().description()));
                }
            }
        }
        // A host this run started goes with it, unless it is asked to keep the document.
        if (app && app->launchedHost() && !m_args.hostKeep) {
            try {
                app->quit();
            } catch (...) {
                // It refuses while it holds unsaved documents of others: leave it.
            }
        }
    }

    // A failed check or a missing save gives 1 even if steps also failed; a saved file with three
    // failed steps gives 2.
    int exitCode() const
    {
        if (m_checkFailed || !m_saved)
            return ExitNothingSaved;
        return m_failures > 0 ? ExitSomeStepsFailed : ExitSuccess;
    }
    void countFailure() { ++m_failures; }

private:
    const Arguments &m_args;
    lq::PathVector &m_list;
    Progress &m_progress;
    int m_failures = 0;
    bool m_checkFailed = false;
    bool m_saved = false;
};

bool isPercentage(const QString &text)
{
    // Read in the current locale; isfinite rejects infinity, and value > 0 rejects zero, negatives
    // and NaN.
    bool ok = false;
    const double value = QLocale().toDouble(text, &ok);
    return ok && value > 0 && std::isfinite(value);
}

Arguments parseArguments(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Inserts pictures, in the order given, as layers of one layered document and saves it "
        "through the image host."));
    parser.addOption({QStringLiteral("into"),
                      QStringLiteral("Insert into this existing document instead of a new one."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("resize"),
                      QStringLiteral("Resize each inserted layer to W percent of its width and H "
                                     "percent of its height."),
                      QStringLiteral("W,H")});
    parser.addOption({QStringLiteral("extension"),
                      QStringLiteral("From folders, add only files ending in .EXT (default: every "
                                     "file)."),
                      QStringLiteral("EXT")});
    parser.addOption({QStringLiteral("host-keep"),
                      QStringLiteral("Leave the document open in the image host after saving.")});
    parser.addOption({{QStringLiteral("o"), QStringLiteral("output")},
                      QStringLiteral("The file to save: .psd, .psb, .ora (layered), .png, .jpg, "
                                     ".tif (flattened)."),
                      QStringLiteral("OUTPUT")});
    parser.addPositionalArgument(QStringLiteral("PATH"),
                                 QStringLiteral("Picture files and folders; a folder adds every "
                                                "file of its tree, level by level."),
                                 QStringLiteral("PATH..."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    // An unknown option or a missing value exits with the parser's message and code 64.
    if (!parser.parse(arguments))
        usageError(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::exit(ExitSuccess);
    }
    if (parser.isSet(version)) {
        std::printf("layerquill-stack %s\n", LQ_VERSION);
        std::exit(ExitSuccess);
    }

    Arguments args;
    if (!parser.isSet(QStringLiteral("output")))
        usageError(QStringLiteral("no output file given (-o OUTPUT)"));
    // Made absolute against the current directory when the arguments are parsed.
    args.output = QFileInfo(parser.value(QStringLiteral("output"))).absoluteFilePath();
    static const QStringList suffixes{"psd", "psb", "ora", "png", "jpg", "jpeg", "tif", "tiff"};
    // Compared in lower case, so OUT.PNG is accepted and a name with no suffix is refused.
    if (!suffixes.contains(QFileInfo(args.output).suffix().toLower()))
        usageError(QStringLiteral("the output's suffix must be one of .%1")
                       .arg(suffixes.join(QLatin1String(", ."))));

    if (parser.isSet(QStringLiteral("into"))) {
        const QString into = parser.value(QStringLiteral("into"));
        // A value of only spaces is refused like an empty one.
        if (into.trimmed().isEmpty())
            usageError(QStringLiteral("--into needs a file"));
        args.into = QFileInfo(into).absoluteFilePath();
    }
    if (parser.isSet(QStringLiteral("resize"))) {
        const QStringList sides = parser.value(QStringLiteral("resize")).split(QLatin1Char(','));
        // "50,75" passes; "50", "50,75,10" and "0,50" are refused.
        if (sides.size() != 2 || !isPercentage(sides.at(0)) || !isPercentage(sides.at(1)))
            usageError(QStringLiteral("--resize takes two percentages above 0, as W,H"));
        args.resize = sides;
    }
    if (parser.isSet(QStringLiteral("extension"))) {
        QString extension = parser.value(QStringLiteral("extension"));
        // ".jpg" and "jpg" both give "*.jpg"; an extension holding a slash is refused.
        if (extension.startsWith(QLatin1Char('.')))
            extension.remove(0, 1);
        if (extension.isEmpty() || extension.contains(QLatin1Char('/')))
            usageError(QStringLiteral("--extension needs an extension such as jpg, or *"));
        // As the folder command: "*" gives "*.*", every name.
        args.pattern = QStringLiteral("*.") + extension;
    }
    args.hostKeep = parser.isSet(QStringLiteral("host-keep"));

    const QStringList paths = parser.positionalArguments();
    // Positional paths are required and are made absolute in the order given, which is the layer
    // order.
    if (paths.isEmpty())
        usageError(QStringLiteral("no pictures given"));
    for (const QString &path : paths)
        args.paths.append(QFileInfo(path).absoluteFilePath());
    return args;
}

// A headless machine reached over ssh or from cron often has no session bus, which the image
// host lives on: the command then runs again inside a private one of its own, which ends
// with it (and the host it started with it).
void runOnAPrivateBusIfThereIsNone(int argc, char **argv)
{
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A non-empty bus address means a session bus exists: nothing to do.
    if (address && *address)
        return;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat info
        { };
        const std::string socket = std::string(runtime) + "/bus";
        // A socket at $XDG_RUNTIME_DIR/bus also counts as a session bus.
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return;
    }
    if (std::getenv("LAYERQUILL_STACK_PRIVATE_BUS"))
        return; // already inside one that did not come up: let the host check say so
    // Our own file, as dbus-run-session's /proc/self would be its own.
    char self[4096];
    // readlink does not end the string with a null, so one byte is kept free for it; a failure or
    // an empty result gives up on the private bus.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return;
    self[length] = '\0';
    ::setenv("LAYERQUILL_STACK_PRIVATE_BUS", "1", 1);
    std::vector<char *> command{const_cast<char *>("dbus-run-session"), const_cast<char *>("--"),
                                self};
    for (int i = 1; i < argc; ++i)
        command.push_back(argv[i]);
    command.push_back(nullptr);
    ::execvp(command[0], command.data());
    // No dbus-run-session: go on, and the run reports that no host can be reached.
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QCoreApplication, since it may replace the whole process with a re-run on
    // the same arguments.
    runOnAPrivateBusIfThereIsNone(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("layerquill-stack"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LQ_VERSION));

    const Arguments args = parseArguments(QCoreApplication::arguments());

    lq::PathVector list;
    Progress progress;
    CommandLineFrontEnd frontEnd(args, list, progress);
    // Failures of the folder scan's own steps: printed like the run's.
    lq::setDefaultFailureSink([&](const QString &location, const lq::Error &error, int line) {
        frontEnd.reportFailure(location, error, line);
    });

    // Folder scan failures are reported with the location formLocation gives for this name.
    const QString folderLocation = lq::formLocation("PushButton1_Click");
    for (const QString &path : args.paths) {
        if (QFileInfo(path).isDir()) {
            // Each folder is expanded here into its files, filtered by the pattern; a failing step
            // reports its line through the front end.
            list.append(lq::intake::FolderTreeFiles(path, args.pattern, [&](int line) {
                frontEnd.reportFailure(folderLocation, lq::currentError(), line);
            }));
        } else {
            // A file as given: one that is missing fails its own steps in the run.
            list.append(path);
        }
    }

    // The run drives the whole insertion through frontEnd; the exit code reads the counters that
    // frontEnd kept during it.
    lq::insert::startInserting(frontEnd);
    return frontEnd.exitCode();
}
