#pragma once
// Pictures and comparisons the format tests share.

#include "canvas/formats/layered.h"

#include <QString>
#include <QStringList>

namespace testkit {

using lq::formats::Layer;
using lq::formats::LayeredImage;

// A layer whose every pixel differs from its neighbours (and from other seeds), with alpha
// running through 0, partial values and 255 when channels is 4.
Layer patternLayer(const QString &name, int left, int top, int width, int height, int channels,
                   int seed);

// A small document exercising what the formats must keep: offsets off the canvas on every
// side, non-ASCII names, opacity, a hidden layer, an RGB layer and transparency.
LayeredImage sampleDocument();

// Empty when the two agree in geometry, properties and every pixel; else the first difference.
QString compareLayers(const Layer &expected, const Layer &actual, bool compareProperties = true);
QString compareDocuments(const LayeredImage &expected, const LayeredImage &actual);

// Runs a program to its end; returns its exit code (-1: could not start or timed out).
int run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
        int timeoutMs = 120000, QByteArray *errors = nullptr);

// GIMP's headless program, for batch Script-Fu.
inline const QString Gimp = QStringLiteral("gimp-console-2.10");

// A program given by absolute path is executable, or one given by name is on the PATH.
bool installed(const QString &program);

// text as a Script-Fu string literal, escaped so a path can never run as code.
QString schemeString(QString text);

// Runs one Script-Fu form in a headless GIMP, with (report ...) defined; returns the texts
// the form reported, in order.
QStringList gimp(const QString &form);

// A Script-Fu form that reports "image W H N", then one "layer X Y W H OPACITY VISIBLE NAME"
// per layer, bottom first, of the file GIMP loads from path.
QString gimpDescribe(const QString &path);

// The "layer ..." lines of such a report as "X Y W H OPACITY VISIBLE NAME", whole numbers.
QStringList gimpLayers(const QStringList &reports);

} // namespace testkit
