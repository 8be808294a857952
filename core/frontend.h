#pragma once
// What the engine (the adders, the folder scan, the insertion run) needs of whichever front
// end drives it: the ordered list of picture paths and the pointer shape. The main window
// implements them with its widgets, the command line with plain values.

#include "core/error.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

namespace lq {

// The ordered list of picture paths, rows numbered from 1. An index outside 1..count()
// throws lq::Error 35600 "Index out of bounds".
class PathList
{
public:
    virtual ~PathList() = default;

    virtual int count() const = 0;
    virtual QString text(int n) const = 0;
    virtual void append(const QString &path) = 0;
    // Every path in order, as one insertion.
    virtual void append(const QStringList &paths) = 0;
};

// A path list kept in memory, for front ends without a list control.
class PathVector : public PathList
{
public:
    int count() const override { return int(m_paths.size()); }
    QString text(int n) const override
    {
        check(n);
        return m_paths.at(n - 1);
    }
    void setText(int n, const QString &path)
    {
        check(n);
        m_paths[n - 1] = path;
    }
    void append(const QString &path) override { m_paths.append(path); }
    void append(const QStringList &paths) override { m_paths.append(paths); }

private:
    void check(int n) const
    {
        if (n < 1 || n > count())
            throw Error(ErrorNumber::IndexOutOfBounds);
    }

    QStringList m_paths;
};

// A list held across event processing. A list that is a QObject (the window's) may be
// destroyed meanwhile: get() is then null, and the command adds no more rows.
class WatchedPathList
{
public:
    explicit WatchedPathList(PathList &list)
        : m_list(&list)
        , m_object(dynamic_cast<QObject *>(&list))
        , m_isObject(m_object != nullptr)
    {
    }

    PathList *get() const { return m_isObject && !m_object ? nullptr : m_list; }
    explicit operator bool() const { return get() != nullptr; }
    PathList *operator->() const { return get(); }

private:
    PathList *m_list;
    QPointer<QObject> m_object;
    bool m_isObject;
};

// The pointer values: 0 default, 1 arrow, 11 hourglass (the busy mark of the long
// commands), 99 the custom picture.
enum PointerValue : int {
    PointerDefault = 0,
    PointerArrow = 1,
    PointerHourglass = 11,
    PointerCustom = 99,
};

class PointerShape
{
public:
    virtual ~PointerShape() = default;

    virtual int value() const = 0;
    virtual void set(int value) = 0;
    bool isBusy() const { return value() == PointerHourglass; }
};

} // namespace lq
