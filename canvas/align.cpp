// Aligning the picture layers onto the lowest one: features (ORB) matched on copies of the
// layers scaled down to about MatchSide pixels, a robust fit (RANSAC), ECC to refine it, and
// each layer warped at full size into a new canvas-sized raster.

#include "canvas/document.h"

#include "canvas/formats/pixelstore.h"
#include "canvas/picture.h"
#include "canvas/stack.h"
#include "core/error.h"

#include <vips/vips8>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <random>

namespace lq::canvas {

namespace {

using vips::VImage;

// Features are found on copies at most this wide or tall: 12-megapixel layers stay quick.
constexpr int MatchSide = 1600;
// A fit needs this many matches that agree, within this many (scaled) pixels.
constexpr int MinInliers = 12;
constexpr double InlierDistance = 2.5;

// A layer seen on the canvas, scaled down, in grey, and where it covers.
struct View
{
    cv::Mat grey;
    cv::Mat mask;
    std::vector<cv::KeyPoint> points;
    cv::Mat descriptors;
};

View viewOf(const Layer &layer, int width, int height, double scale)
{
    VImage image = onCanvas(layer, width, height);
    if (scale < 1)
        image = image.resize(scale);
    const VImage grey = (image[0] * 0.299 + image[1] * 0.587 + image[2] * 0.114 + 0.5)
                            .cast(VIPS_FORMAT_UCHAR)
                            .bandjoin(image[3]);
    size_t size = 0;
    void *memory = grey.write_to_memory(&size);
    const cv::Mat both(grey.height(), grey.width(), CV_8UC2, memory);
    View view;
    cv::Mat planes[2];
    cv::split(both, planes);
    g_free(memory);
    view.grey = planes[0];
    // Features only well inside the layer: its edge against the transparency is no feature.
    cv::threshold(planes[1], view.mask, 254, 255, cv::THRESH_BINARY);
    cv::erode(view.mask, view.mask, cv::Mat(), cv::Point(-1, -1), 8);
    return view;
}

void detect(View &view)
{
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(4000);
    orb->detectAndCompute(view.grey, view.mask, view.points, view.descriptors);
}

// The shift that most matches agree on, refined by their mean: RANSAC with one-point samples.
std::optional<cv::Mat> fitTranslation(const std::vector<cv::Point2f> &from,
                                      const std::vector<cv::Point2f> &to, std::vector<uchar> &inl)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> pick(0, from.size() - 1);
    cv::Point2f best;
    int bestCount = 0;
    for (int round = 0; round < 500; ++round) {
        const size_t i = pick(random);
        const cv::Point2f shift = to[i] - from[i];
        int count = 0;
        for (size_t j = 0; j < from.size(); ++j)
            count += cv::norm(from[j] + shift - to[j]) < InlierDistance;
        if (count > bestCount) {
            bestCount = count;
            best = shift;
        }
    }
    inl.assign(from.size(), 0);
    cv::Point2d sum;
    int count = 0;
    for (size_t j = 0; j < from.size(); ++j) {
        if (cv::norm(from[j] + best - to[j]) < InlierDistance) {
            inl[j] = 1;
            sum += cv::Point2d(to[j] - from[j]);
            ++count;
        }
    }
    if (count == 0)
        return std::nullopt;
    return cv::Mat((cv::Mat_<double>(3, 3) << 1, 0, sum.x / count, 0, 1, sum.y / count, 0, 0, 1));
}

// A turn and a shift, no scaling: RANSAC through the similarity fit, then the best rigid fit
// to its inliers (Kabsch in 2-D).
std::optional<cv::Mat> fitEuclidean(const std::vector<cv::Point2f> &from,
                                    const std::vector<cv::Point2f> &to, std::vector<uchar> &inl)
{
    const cv::Mat similar
        = cv::estimateAffinePartial2D(from, to, inl, cv::RANSAC, InlierDistance, 4000);
    if (similar.empty())
        return std::nullopt;
    cv::Point2d a, b;
    int n = 0;
    for (size_t i = 0; i < from.size(); ++i)
        if (inl[i]) {
            a += cv::Point2d(from[i]);
            b += cv::Point2d(to[i]);
            ++n;
        }
    if (n < 2)
        return std::nullopt;
    a /= n;
    b /= n;
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < from.size(); ++i)
        if (inl[i]) {
            const cv::Point2d p = cv::Point2d(from[i]) - a, q = cv::Point2d(to[i]) - b;
            sxx += p.x * q.x + p.y * q.y;
            sxy += p.x * q.y - p.y * q.x;
        }
    const double angle = std::atan2(sxy, sxx);
    const double c = std::cos(angle), s = std::sin(angle);
    return cv::Mat((cv::Mat_<double>(3, 3) << c, -s, b.x - (c * a.x - s * a.y), s, c,
                    b.y - (s * a.x + c * a.y), 0, 0, 1));
}

std::optional<cv::Mat> fitPerspective(const std::vector<cv::Point2f> &from,
                                      const std::vector<cv::Point2f> &to, std::vector<uchar> &inl)
{
    const cv::Mat h = cv::findHomography(from, to, cv::RANSAC, InlierDistance, inl, 4000);
    if (h.empty() || cv::determinant(h(cv::Rect(0, 0, 2, 2))) <= 0.05)
        return std::nullopt;
    return cv::Mat(h / h.at<double>(2, 2));
}

// The farthest any corner of a width x height area lands apart under a and b.
double cornerDistance(const cv::Mat &a, const cv::Mat &b, int width, int height)
{
    const std::vector<cv::Point2d> corners{
        {0, 0}, {double(width), 0}, {0, double(height)}, {double(width), double(height)}};
    std::vector<cv::Point2d> pa, pb;
    cv::perspectiveTransform(corners, pa, a);
    cv::perspectiveTransform(corners, pb, b);
    double most = 0;
    for (size_t i = 0; i < corners.size(); ++i)
        most = std::max(most, cv::norm(pa[i] - pb[i]));
    return most;
}

// Refines a fit from the layer's view to the reference's with ECC on the same views; keeps
// the fit when ECC fails or wanders off.
cv::Mat refine(const cv::Mat &fit, AlignModel model, const View &reference, const View &view)
{
    const int motion = model == AlignModel::Translation ? cv::MOTION_TRANSLATION
        : model == AlignModel::Euclidean                ? cv::MOTION_EUCLIDEAN
                                                        : cv::MOTION_HOMOGRAPHY;
    // ECC's warp takes reference coordinates into the layer's.
    const cv::Mat inverse = fit.inv();
    cv::Mat warp;
    if (motion == cv::MOTION_HOMOGRAPHY)
        inverse.convertTo(warp, CV_32F);
    else
        inverse(cv::Rect(0, 0, 3, 2)).convertTo(warp, CV_32F);
    try {
        cv::findTransformECC(
            reference.grey, view.grey, warp, motion,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 40, 1e-5), view.mask,
            3);
    } catch (const cv::Exception &) {
        return fit;
    }
    cv::Mat full = cv::Mat::eye(3, 3, CV_64F);
    if (motion == cv::MOTION_HOMOGRAPHY)
        warp.convertTo(full, CV_64F);
    else
        warp.convertTo(full(cv::Rect(0, 0, 3, 2)), CV_64F);
    cv::Mat refined = full.inv();
    if (cornerDistance(refined, fit, view.grey.cols, view.grey.rows) > 3)
        return fit;
    return refined;
}

// For pictures too soft for features (blurred textures, frames out of focus, night skies):
// the shift phase correlation finds, then ECC from there, kept only when the two pictures
// then agree closely; a flat or unrelated layer does not, and stays unmatched.
std::optional<cv::Mat> fitByCorrelation(AlignModel model, const View &reference, const View &view)
{
    constexpr double MinAgreement = 0.8; // ECC's correlation coefficient, -1..1
    // A picture that changes in one direction only (a sky's gradient, stripes) agrees with
    // itself slid along the other: no shift is determined. Its gradients must point every
    // way, and be more than noise, for a match to mean anything.
    {
        cv::Mat gx, gy;
        cv::Sobel(reference.grey, gx, CV_32F, 1, 0);
        cv::Sobel(reference.grey, gy, CV_32F, 0, 1);
        const double n = std::max(1, cv::countNonZero(reference.mask));
        const double xx = gx.dot(gx) / n, yy = gy.dot(gy) / n, xy = gx.dot(gy) / n;
        const double half = (xx + yy) / 2, spread = std::sqrt((xx - yy) * (xx - yy) / 4 + xy * xy);
        const double least = half - spread, most = half + spread;
        if (least < 4.0 || least < 0.05 * most)
            return std::nullopt;
    }
    cv::Mat a, b;
    reference.grey.convertTo(a, CV_32F);
    view.grey.convertTo(b, CV_32F);
    cv::Point2d shift;
    try {
        shift = cv::phaseCorrelate(a, b);
    } catch (const cv::Exception &) {
        return std::nullopt;
    }
    const int motion = model == AlignModel::Translation ? cv::MOTION_TRANSLATION
        : model == AlignModel::Euclidean                ? cv::MOTION_EUCLIDEAN
                                                        : cv::MOTION_HOMOGRAPHY;
    // ECC's warp takes reference coordinates into the layer's.
    cv::Mat warp = cv::Mat::eye(motion == cv::MOTION_HOMOGRAPHY ? 3 : 2, 3, CV_32F);
    warp.at<float>(0, 2) = float(shift.x);
    warp.at<float>(1, 2) = float(shift.y);
    double agreement = 0;
    try {
        agreement = cv::findTransformECC(
            reference.grey, view.grey, warp, motion,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 60, 1e-5), view.mask,
            3);
    } catch (const cv::Exception &) {
        return std::nullopt;
    }
    if (!(agreement >= MinAgreement))
        return std::nullopt;
    cv::Mat full = cv::Mat::eye(3, 3, CV_64F);
    if (motion == cv::MOTION_HOMOGRAPHY)
        warp.convertTo(full, CV_64F);
    else
        warp.convertTo(full(cv::Rect(0, 0, 3, 2)), CV_64F);
    return cv::Mat(full.inv());
}

// The layer's pixels moved by `toReference` (full-size canvas coordinates), on a new
// canvas-sized RGBA raster; what the layer does not cover is transparent.
Raster warped(const Layer &layer, const cv::Mat &toReference, int width, int height)
{
    const cv::Mat shift
        = (cv::Mat_<double>(3, 3) << 1, 0, -double(layer.left), 0, 1, -double(layer.top), 0, 0, 1);
    const cv::Mat canvasToLayer = shift * toReference.inv();
    formats::PixelStore::instance().touch(layer.pixels.data());
    const int channels = layer.pixels.channels();
    const cv::Mat source(layer.pixels.height(), layer.pixels.width(),
                         channels == 4 ? CV_8UC4 : CV_8UC3,
                         const_cast<uint8_t *>(layer.pixels.data()));
    checkSize(width, height, 4, layer.name);
    auto buffer = formats::PixelStore::instance().allocate(size_t(width) * size_t(height) * 4);
    cv::Mat out(height, width, CV_8UC4, buffer.get());
    const bool affine = std::abs(canvasToLayer.at<double>(2, 0)) < 1e-12
        && std::abs(canvasToLayer.at<double>(2, 1)) < 1e-12;
    auto warp = [&](const cv::Mat &in, cv::Mat &result, int border) {
        const int flags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;
        if (affine)
            cv::warpAffine(in, result, canvasToLayer(cv::Rect(0, 0, 3, 2)), cv::Size(width, height),
                           flags, border, cv::Scalar::all(0));
        else
            cv::warpPerspective(in, result, canvasToLayer, cv::Size(width, height), flags, border,
                                cv::Scalar::all(0));
    };
    // Colour with the edge repeated, so the border pixels keep their colour, and the alpha
    // falling to transparent outside the layer.
    cv::Mat colour;
    warp(source, colour, cv::BORDER_REPLICATE);
    cv::Mat alpha;
    if (channels == 4) {
        cv::Mat a;
        cv::extractChannel(source, a, 3);
        warp(a, alpha, cv::BORDER_CONSTANT);
    } else {
        warp(cv::Mat(source.size(), CV_8UC1, cv::Scalar(255)), alpha, cv::BORDER_CONSTANT);
    }
    // The alpha comes after all of colour's channels (3, or 4 for an RGBA source).
    const int fromTo[] = {0, 0, 1, 1, 2, 2, channels, 3};
    const cv::Mat ins[] = {colour, alpha};
    cv::mixChannels(ins, 2, &out, 1, fromTo, 4);
    const uint8_t *data = buffer.get();
    return Raster::wrap(width, height, 4, data, std::move(buffer));
}

} // namespace

QStringList Document::alignLayers(AlignModel model, const std::function<void(double)> &progress)
{
    const std::vector<const Layer *> layers = pictureLayers();
    if (layers.size() < 2)
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("Aligning needs at least two visible picture layers."));
    const double scale = std::min(1.0, double(MatchSide) / std::max(m_width, m_height));
    // Scaled coordinates from full-size ones, pixel centres kept: (x + 0.5) * s - 0.5.
    const double o = 0.5 * scale - 0.5;
    const cv::Mat toScaled = (cv::Mat_<double>(3, 3) << scale, 0, o, 0, scale, o, 0, 0, 1);

    QStringList unmatched;
    std::vector<std::pair<int, Raster>> results;
    try {
        View reference = viewOf(*layers.front(), m_width, m_height, scale);
        detect(reference);
        const cv::BFMatcher matcher(cv::NORM_HAMMING);
        for (size_t i = 1; i < layers.size(); ++i) {
            if (progress)
                progress(double(i - 1) / double(layers.size() - 1));
            const Layer &layer = *layers[i];
            View view = viewOf(layer, m_width, m_height, scale);
            detect(view);
            std::optional<cv::Mat> fit;
            if (view.points.size() >= size_t(MinInliers)
                && reference.points.size() >= size_t(MinInliers)) {
                std::vector<std::vector<cv::DMatch>> pairs;
                matcher.knnMatch(view.descriptors, reference.descriptors, pairs, 2);
                std::vector<cv::Point2f> from, to;
                for (const auto &pair : pairs)
                    if (pair.size() == 2 && pair[0].distance < 0.8f * pair[1].distance) {
                        from.push_back(view.points[size_t(pair[0].queryIdx)].pt);
                        to.push_back(reference.points[size_t(pair[0].trainIdx)].pt);
                    }
                if (from.size() >= size_t(MinInliers)) {
                    std::vector<uchar> inliers;
                    fit = model == AlignModel::Translation ? fitTranslation(from, to, inliers)
                        : model == AlignModel::Euclidean   ? fitEuclidean(from, to, inliers)
                                                           : fitPerspective(from, to, inliers);
                    if (fit && std::count(inliers.begin(), inliers.end(), 1) < MinInliers)
                        fit.reset();
                }
            }
            cv::Mat scaled;
            if (fit) {
                scaled = refine(*fit, model, reference, view);
            } else if (std::optional<cv::Mat> found = fitByCorrelation(model, reference, view)) {
                scaled = *found;
            } else {
                unmatched.append(layer.name);
                continue;
            }
            const cv::Mat full = toScaled.inv() * scaled * toScaled;
            results.emplace_back(layer.id, warped(layer, full, m_width, m_height));
        }
    } catch (const vips::VError &e) {
        const QString text = QString::fromUtf8(e.what()).trimmed();
        vips_error_clear();
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("Aligning the layers failed: %1")
                        .arg(text.section(QLatin1Char('\n'), 0, 0)));
    } catch (const cv::Exception &e) {
        throw Error(
            ErrorNumber::InvalidCall,
            QStringLiteral("Aligning the layers failed: %1").arg(QString::fromStdString(e.msg)));
    } catch (const std::bad_alloc &) {
        vips_error_clear();
        throw Error(ErrorNumber::OutOfMemory,
                    QStringLiteral("Not enough memory to align the layers."));
    }
    // Only now, with every layer done, does the document change.
    if (!results.empty())
        recordUndo(QStringLiteral("Align Layers"));
    for (auto &[id, pixels] : results) {
        auto it = std::find_if(m_layers.begin(), m_layers.end(),
                               [id = id](const Layer &l) { return l.id == id; });
        it->pixels = std::move(pixels);
        it->left = 0;
        it->top = 0;
    }
    if (!results.empty())
        changed();
    if (progress)
        progress(1);
    return unmatched;
}

} // namespace lq::canvas
