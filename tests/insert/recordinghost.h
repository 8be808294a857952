#pragma once
// A recording stand-in for the image host, registered as "Photoshop.Application" while it
// lives. Every call is logged as one line ("Open /tmp/x/a.png", "ResizeCanvas Untitled-1
// 800 900 1", ...); documents are named after their file ("a.png") or "Untitled-N", layers
// "Layer N". Open reads the picture's real size; calls on a closed document fail like a
// host's would. Failures can be injected at chosen calls.
//
//     RecordingHost host;
//     host.failAt(QStringLiteral("Open ") + b, 1);   // the first Open of b fails
//     ...run...
//     QCOMPARE(host.calls.filter("ResizeCanvas").size(), 1);

#include "insert/automation.h"

#include <QList>
#include <QMap>
#include <QSizeF>
#include <QStringList>

#include <functional>
#include <memory>

class RecordingHost
{
public:
    RecordingHost();
    ~RecordingHost();

    // Makes the occurrence-th call (1-based) whose line starts with prefix fail; occurrence
    // 0 makes every such call fail.
    void failAt(const QString &prefix, int occurrence = 0);
    // Called before each call is carried out, with its line (e.g. to act mid-run).
    std::function<void(const QString &call)> onCall;

    // What creation answers for launchedHost().
    bool launched = true;
    // A host that takes the Prefetch hint: it is recorded ("Prefetch a b"). Without, the
    // hint is the interface's default, which does nothing, as for hosts that lack it.
    bool takesPrefetch = false;
    bool quitFails = false;

    QStringList calls;
    int created = 0;
    // The current canvas of every document the host has made or opened, by name.
    QMap<QString, QSizeF> canvas;
    // Layer name -> the document name the clipboard held when it was pasted.
    QMap<QString, QString> layerContent;

    // Lines of the calls of one kind ("Open", "Resize", ...), in order.
    QStringList callsOf(const QString &member) const;

    // For the objects the host hands out.
    void call(const QString &line);
    QString clipboard;
    int untitled = 0;
    int layers = 0;

private:
    struct Rule
    {
        QString prefix;
        int occurrence;
        int seen = 0;
    };
    QList<Rule> m_rules;
};
