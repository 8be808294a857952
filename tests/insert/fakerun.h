#pragma once
// A plain front end for the insertion run: the option values, the list and what the run
// shows, as fields a test sets and reads.

#include "core/frontend.h"
#include "insert/run.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

struct FakeRun : lq::insert::RunFrontEnd
{
    struct Report
    {
        QString location;
        QString description;
        int line;
    };

    bool resize = false;
    bool existing = false;
    QString width = QStringLiteral("100");
    QString height = QStringLiteral("100");
    QString targetPath;
    lq::PathVector list;
    int pointer = lq::PointerDefault;
    int progressValue = 0;
    QString progressText = QStringLiteral("Progress Bar");
    bool targetFocused = false;
    QStringList messages;
    QList<Report> reports;

    void resizeBy(const QString &w, const QString &h)
    {
        resize = true;
        width = w;
        height = h;
    }
    void existingTarget(const QString &path)
    {
        existing = true;
        targetPath = path;
    }
    void add(const QStringList &paths) { list.append(paths); }
    void start() { lq::insert::startInserting(*this); }

    // The line of each report, in order; -1 for one that does not name the run's location.
    QList<int> reportLines() const
    {
        QList<int> lines;
        for (const Report &r : reports)
            lines << (r.location == QLatin1String("in Tessavin2021/08/31.Form1.PushButton2_Click ")
                          ? r.line
                          : -1);
        return lines;
    }

    bool stopped() const override { return false; }
    bool resizeLayers() override { return resize; }
    bool targetIsExistingFile() override { return existing; }
    QString widthPercentText() override { return width; }
    QString heightPercentText() override { return height; }
    QString targetPathText() override { return targetPath; }
    void focusTargetPath() override { targetFocused = true; }
    lq::PathList &paths() override { return list; }
    void setPointer(int value) override { pointer = value; }
    void setProgressValue(int percent) override { progressValue = percent; }
    void setProgressText(const QString &text) override { progressText = text; }
    // Timers a test set deliver here, as the window's events would.
    void processEvents() override { QCoreApplication::processEvents(); }
    void showMessage(const QString &text) override { messages << text; }
    void reportFailure(const QString &location, const lq::Error &error, int line) override
    {
        reports.append({location, error.description(), line});
    }
};
