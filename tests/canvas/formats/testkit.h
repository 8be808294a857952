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
Layer patternLayer(const QString &name, int left, int top, int width, int height, int channels, int seed);

// A small document exercising what the formats must keep: offsets off the canvas on every
// side, non-ASCII names, opacity, a hidden layer, an RGB layer and transparency.
LayeredImage sampleDocument();

// Empty when the two agree in geometry, properties and every pixel; else the first difference.
QString compareLayers(const Layer &expected, const Layer &actual, bool compareProperties = true);
QString compareDocuments(const LayeredImage &expected, const LayeredImage &actual);

// Runs a program to its end; returns its exit code (-1: could not start or timed out).
int run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
        int timeoutMs = 120000, QByteArray *errors = nullptr);

} // namespace testkit
