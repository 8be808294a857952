/*
 * Keeps paths as top-level items of a one-column tree, numbered from 1. item() converts to Qt's
 * 0-based index and throws SubscriptOutOfRange outside 1..count(), and text() and setText() go
 * through it.
 */
#include "filelist/listview.h"

namespace lq::filelist {

ListView1::ListView1(lq::WindowPointer &, QWidget *parent)
    : QTreeWidget(parent)
{
    setColumnCount(1);
}

int ListView1::count() const
{
    return topLevelItemCount();
}

QTreeWidgetItem *ListView1::item(int n) const
{
    // For example n = 1 reads topLevelItem(0), while n = 0 or n = count() + 1 throws.
    if (n < 1 || n > count())
        throw lq::Error(lq::ErrorNumber::SubscriptOutOfRange, QStringLiteral("Index out of bounds"));
    return topLevelItem(n - 1);
}

QString ListView1::text(int n) const
{
    return item(n)->text(0);
}

void ListView1::append(const QString &path)
{
    addTopLevelItem(new QTreeWidgetItem(QStringList{path}));
}

void ListView1::setText(int n, const QString &text)
{
    item(n)->setText(0, text);
}

} // namespace lq::filelist
