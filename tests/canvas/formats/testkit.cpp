/*
 * Builds test pictures and layered documents, compares them layer by layer and pixel by pixel, and
 * runs outside programs, headless GIMP above all, collecting what they print. patternLayer fills
 * deterministic pixels, and sampleDocument assembles such layers into one document.
 * compareDocuments checks canvas size and layer count, then hands each pair of layers to
 * compareLayers; both return an empty string on agreement, else the first difference. run is the
 * single process helper. gimp builds on it by defining a report function and reading back the
 * lines tagged LQ|, which gimpDescribe's form produces and gimpLayers normalises; schemeString
 * escapes paths before they are spliced into forms.
 */
#include "testkit.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace testkit {

Layer patternLayer(const QString &name, int left, int top, int width, int height, int channels,
                   int seed)
{
    // Interleaved bytes, channels per pixel, row after row; the sizes are multiplied as size_t so
    // a large layer cannot overflow int: 40 × 30 × 3 gives 3600 bytes.
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * size_t(channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Start of pixel (x, y) in that layout: row y's offset plus x pixels, times the
            // channel count.
            uint8_t *p = pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * size_t(channels);
            // The uint8_t conversion wraps each value modulo 256, and the seed shifts every
            // channel, so layers with different seeds differ: at x 3 with seed 1, red is 21 + 31 =
            // 52.
            p[0] = uint8_t(x * 7 + seed * 31);
            p[1] = uint8_t(y * 5 + seed * 17);
            p[2] = uint8_t((x ^ y) + seed);
            // Alpha only for four-channel layers: the two leftmost columns are fully transparent,
            // the two rightmost fully opaque, and the columns between take wrapped partial values;
            // with width 20, x 0 and 1 give 0, x 18 and 19 give 255, and x 5, y 2 gives 61.
            if (channels == 4)
                p[3] = x < 2 ? 0 : x > width - 3 ? 255 : uint8_t(x * 11 + y * 3);
        }
    // Builds the layer from this buffer at the given offset, which may be negative or beyond the
    // canvas.
    return lq::formats::makeLayer(name, left, top, width, height, channels, pixels.data());
}

LayeredImage sampleDocument()
{
    LayeredImage image;
    // A 40 × 30 canvas; the layers below are placed against it.
    image.width = 40;
    image.height = 30;
    image.resolution = 150;
    // Three channels covering the whole canvas: the one layer without alpha.
    image.layers.push_back(patternLayer(QStringLiteral("Background"), 0, 0, 40, 30, 3, 1));
    // At (-7, -5) and 20 × 12, so it hangs off the left and top edges.
    image.layers.push_back(patternLayer(QStringLiteral("Überhang ←"), -7, -5, 20, 12, 4, 2));
    // At (30, 22) and 17 × 13, so it reaches 47 and 35 and hangs off the right and bottom edges.
    Layer hidden = patternLayer(QStringLiteral("名前 🙂 hidden"), 30, 22, 17, 13, 4, 3);
    hidden.visible = false;
    image.layers.push_back(hidden);
    Layer faint = patternLayer(QStringLiteral("faint"), 5, 8, 25, 9, 4, 4);
    // Opacity on a 0 to 255 scale, about 30 percent here.
    faint.opacity = 77;
    image.layers.push_back(faint);
    // Wholly outside the canvas, yet kept.
    image.layers.push_back(patternLayer(QStringLiteral("far away"), 60, -20, 6, 4, 4, 5));
    return image;
}

QString compareLayers(const Layer &e, const Layer &a, bool compareProperties)
{
    // Names first; every message puts the actual value before the expected one.
    if (e.name != a.name)
        return QStringLiteral("name %1 != %2").arg(a.name, e.name);
    const QString where = QStringLiteral("layer \"%1\": ").arg(e.name);
    if (e.left != a.left || e.top != a.top || e.width != a.width || e.height != a.height)
        return where
            + QStringLiteral("geometry %1,%2 %3x%4 != %5,%6 %7x%8")
                  .arg(a.left)
                  .arg(a.top)
                  .arg(a.width)
                  .arg(a.height)
                  .arg(e.left)
                  .arg(e.top)
                  .arg(e.width)
                  .arg(e.height);
    // Opacity, visibility, clipping and blend mode; callers that check only geometry and pixels
    // pass false.
    if (compareProperties) {
        if (e.opacity != a.opacity)
            return where + QStringLiteral("opacity %1 != %2").arg(a.opacity).arg(e.opacity);
        if (e.visible != a.visible || e.clipping != a.clipping)
            return where + QStringLiteral("visibility or clipping differs");
        if (e.blendMode != a.blendMode)
            return where
                + QStringLiteral("blend %1 != %2")
                      .arg(QString::fromLatin1(a.blendMode), QString::fromLatin1(e.blendMode));
    }
    // Geometry already matched, so both layers share e's width and height and index i is valid in
    // both buffers.
    for (int y = 0; y < e.height; ++y)
        for (int x = 0; x < e.width; ++x) {
            const size_t i = size_t(y) * size_t(e.width) + size_t(x);
            // Each pixel is compared as RGBA: a channel that a layer lacks counts as 255, so a
            // three-channel layer equals a four-channel one whose alpha is 255 throughout.
            for (int c = 0; c < 4; ++c) {
                const int ev = c < e.channels ? e.data[i * size_t(e.channels) + size_t(c)] : 255;
                const int av = c < a.channels ? a.data[i * size_t(a.channels) + size_t(c)] : 255;
                if (ev != av)
                    return where
                        + QStringLiteral("pixel %1,%2 channel %3: %4 != %5")
                              .arg(x)
                              .arg(y)
                              .arg(c)
                              .arg(av)
                              .arg(ev);
            }
        }
    return {};
}

QString compareDocuments(const LayeredImage &e, const LayeredImage &a)
{
    // Canvas size first, then the layer count, so the loop below can index both lists alike.
    if (e.width != a.width || e.height != a.height)
        return QStringLiteral("canvas %1x%2 != %3x%4")
            .arg(a.width)
            .arg(a.height)
            .arg(e.width)
            .arg(e.height);
    if (e.layers.size() != a.layers.size())
        return QStringLiteral("%1 layers != %2").arg(a.layers.size()).arg(e.layers.size());
    // Layers in order, with properties compared; the first layer that differs decides the message.
    for (size_t i = 0; i < e.layers.size(); ++i)
        if (QString d = compareLayers(e.layers[i], a.layers[i]); !d.isEmpty())
            return d;
    return {};
}

int run(const QString &program, const QStringList &arguments, QByteArray *output, int timeoutMs,
        QByteArray *errors)
{
    QProcess process;
    process.start(program, arguments);
    // waitForStarted uses Qt's default wait; a program that cannot start, or does not finish
    // within timeoutMs, is killed and reported as -1.
    if (!process.waitForStarted() || !process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits for the killed process so it has ended before process is destroyed.
        process.waitForFinished();
        return -1;
    }
    // Both outputs are read only after the program has finished.
    if (output)
        *output = process.readAllStandardOutput();
    if (errors)
        *errors = process.readAllStandardError();
    // A crash also gives -1, so a caller cannot tell it from a timeout; otherwise the program's
    // own exit code.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool installed(const QString &program)
{
    // A leading slash marks an absolute path, tested for execute permission; any other name is
    // looked up on the PATH.
    return program.startsWith('/') ? QFileInfo(program).isExecutable()
                                   : !QStandardPaths::findExecutable(program).isEmpty();
}

QString schemeString(QString text)
{
    // Backslashes are doubled before quotes are escaped, because the other order would double the
    // backslashes just added: a"b\c becomes "a\"b\\c".
    text.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    text.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Runs one Script-Fu form in a headless GIMP; returns the texts it passed to (report ...).
QStringList gimp(const QString &form)
{
    // report joins its arguments into one string, turning numbers into text, prefixes the marker
    // LQ| and sends the result through gimp-message, so the test can pick its lines out of GIMP's
    // own output.
    const QString prelude
        = QStringLiteral("(define (report . parts) (gimp-message (apply string-append \"LQ|\" "
                         "(map (lambda (p) (if (string? p) p (number->string p))) parts))))");
    QByteArray out, err;
    // No interface, data or fonts; the form runs as one batch command, a second batch quits GIMP,
    // and the run may take three minutes.
    const int code = testkit::run(
        Gimp, {"-i", "-d", "-f", "-b", "(begin " + prelude + form + ")", "-b", "(gimp-quit 0)"},
        &out, 180000, &err);
    // Messages go to the error output.
    if (code != 0 || !err.contains("LQ|"))
        qWarning("GIMP (exit %d): %s\n%s", code, out.constData(), err.right(3000).constData());
    QStringList reports;
    // Each line carrying the marker gives the text after it; whatever precedes the marker on that
    // line is dropped.
    for (const QString &line : QString::fromUtf8(err).split('\n'))
        if (const qsizetype at = line.indexOf(QLatin1String("LQ|")); at >= 0)
            reports << line.mid(at + 3);
    // Empty when GIMP reported nothing, which makes the callers' comparisons fail.
    return reports;
}

// A Script-Fu form that reports "image W H N", then one "layer X Y W H OPACITY VISIBLE NAME"
// per layer, bottom first.
QString gimpDescribe(const QString &path)
{
    // Escaped once and spliced twice, as both file name and raw name.
    const QString p = schemeString(path);
    // The loop runs from index n - 1 down to 0, reversing GIMP's top-first list so that the bottom
    // layer comes first. GIMP gives opacity as a percentage, and times 2.55, rounded, it lands on
    // the 0 to 255 scale: 30.2 percent reports 77. The name comes last, so it may hold spaces.
    return QStringLiteral(
               "(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE %1 %1)))"
               "       (n (car (gimp-image-get-layers img))) (layers (cadr (gimp-image-get-layers "
               "img))))"
               "  (report \"image \" (car (gimp-image-width img)) \" \" (car (gimp-image-height "
               "img)) \" \" n)"
               "  (let loop ((i (- n 1)))"
               "    (if (>= i 0)"
               "      (let* ((l (vector-ref layers i)) (o (gimp-drawable-offsets l)))"
               "        (report \"layer \" (car o) \" \" (cadr o) \" \" (car (gimp-drawable-width "
               "l)) \" \""
               "                (car (gimp-drawable-height l)) \" \" (round (* 2.55 (car "
               "(gimp-layer-get-opacity l)))) \" \""
               "                (car (gimp-item-get-visible l)) \" \" (car (gimp-item-get-name l)))"
               "        (loop (- i 1)))))"
               "  (gimp-image-delete img))")
        .arg(p);
}

QStringList gimpLayers(const QStringList &reports)
{
    QStringList lines;
    // Only layer lines count; the image line is left to the caller.
    for (const QString &r : reports)
        if (r.startsWith(QLatin1String("layer ")))
            lines << QString(r.mid(6)).replace(QLatin1String(".0 "), QLatin1String(" "));
    return lines;
}

} // namespace testkit
