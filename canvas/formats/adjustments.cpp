// Adjustment and fill layers drawn from their settings blocks, so the composite shows what
// the file means rather than leaving them out. Each reader here takes only what it checks;
// a block it cannot follow leaves the layer undrawn (and named in differences()).

#include "internal.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace lq::formats::detail {

namespace {

const TaggedBlock *findBlock(const Layer &layer, const char *key)
{
    if (!layer.carried)
        return nullptr;
    for (const TaggedBlock &block : layer.carried->blocks)
        if (block.key == key)
            return &block;
    return nullptr;
}

Cursor cursorOver(const QByteArray &data)
{
    return Cursor(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
}

uint8_t toByte(double v)
{
    return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// One channel's levels: input black and white points, output black and white points, gamma.
bool levelsTable(Cursor &in, uint8_t table[256])
{
    const int inLow = in.i16(), inHigh = in.i16(), outLow = in.i16(), outHigh = in.i16();
    const double gamma = in.i16() / 100.0;
    if (inLow < 0 || inHigh > 255 || inLow >= inHigh || outLow < 0 || outLow > 255 || outHigh < 0
        || outHigh > 255 || gamma < 0.01 || gamma > 9.99)
        return false;
    for (int i = 0; i < 256; ++i) {
        const double v = std::clamp((i - inLow) / double(inHigh - inLow), 0.0, 1.0);
        table[i] = toByte(outLow + std::pow(v, 1 / gamma) * (outHigh - outLow));
    }
    return true;
}

bool readLevels(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    if (in.u16() != 2)
        return false;
    // The composite record, then red, green and blue; each channel's own record applies
    // before the composite one.
    uint8_t master[256];
    if (!levelsTable(in, master))
        return false;
    for (auto &table : out.tables) {
        uint8_t own[256];
        if (!levelsTable(in, own))
            return false;
        for (int i = 0; i < 256; ++i)
            table[i] = master[own[i]];
    }
    return true;
}

// A curve through its points (input, output), a natural cubic spline as the editors draw
// it, straight between two points and flat beyond the ends.
bool curveTable(const std::vector<std::pair<int, int>> &points, uint8_t table[256])
{
    const size_t n = points.size();
    if (n < 2 || n > 19)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (points[i].first < 0 || points[i].first > 255 || points[i].second < 0
            || points[i].second > 255)
            return false;
        if (i > 0 && points[i].first <= points[i - 1].first)
            return false;
    }
    // Second derivatives of the natural spline, by the tridiagonal system.
    std::vector<double> x(n), y(n), m(n, 0.0), u(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        x[i] = points[i].first;
        y[i] = points[i].second;
    }
    for (size_t i = 1; i + 1 < n; ++i) {
        const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        const double p = sig * m[i - 1] + 2;
        m[i] = (sig - 1) / p;
        u[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
        u[i] = (6 * u[i] / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p;
    }
    m[n - 1] = 0;
    for (size_t k = n - 1; k-- > 0;)
        m[k] = m[k] * m[k + 1] + u[k];
    size_t seg = 0;
    for (int i = 0; i < 256; ++i) {
        double v;
        if (i <= x[0]) {
            v = y[0];
        } else if (i >= x[n - 1]) {
            v = y[n - 1];
        } else {
            while (i > x[seg + 1])
                ++seg;
            const double h = x[seg + 1] - x[seg];
            const double a = (x[seg + 1] - i) / h, b = (i - x[seg]) / h;
            v = a * y[seg] + b * y[seg + 1]
                + ((a * a * a - a) * m[seg] + (b * b * b - b) * m[seg + 1]) * h * h / 6;
        }
        table[i] = toByte(v);
    }
    return true;
}

bool readCurves(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    in.skip(1);
    if (in.u16() != 1)
        return false;
    in.skip(2);
    const uint16_t present = in.u16();
    uint8_t curves[4][256];
    for (int c = 0; c < 4; ++c) {
        for (int i = 0; i < 256; ++i)
            curves[c][i] = uint8_t(i);
        if (!(present & (1u << c)))
            continue;
        const int count = in.u16();
        std::vector<std::pair<int, int>> points;
        for (int k = 0; k < count; ++k) {
            const int output = in.i16();
            points.emplace_back(in.i16(), output);
        }
        if (!curveTable(points, curves[c]))
            return false;
    }
    // Curves for other channels (the bits above blue) belong to other colour modes.
    if (present & ~0xFu)
        return false;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            out.tables[c][i] = curves[0][curves[c + 1][i]];
    return true;
}

bool readPosterize(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    const int levels = in.u16();
    if (levels < 2 || levels > 255)
        return false;
    // Equal bands of the input, each shown at its evenly spaced output level.
    for (int i = 0; i < 256; ++i) {
        const uint8_t v = toByte(double(i * levels / 256) * 255 / (levels - 1));
        out.tables[0][i] = out.tables[1][i] = out.tables[2][i] = v;
    }
    return true;
}

bool readMixer(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    if (in.u16() != 1)
        return false;
    const bool monochrome = in.u16() != 0;
    // Per output channel: the percentages of red, green and blue, a spare field, the constant.
    float rows[4][4];
    for (auto &row : rows) {
        const int r = in.i16(), g = in.i16(), b = in.i16();
        in.skip(2);
        const int constant = in.i16();
        if (std::max({std::abs(r), std::abs(g), std::abs(b), std::abs(constant)}) > 200)
            return false;
        row[0] = r / 100.f;
        row[1] = g / 100.f;
        row[2] = b / 100.f;
        row[3] = constant / 100.f;
        if (monochrome)
            break;
    }
    for (int c = 0; c < 3; ++c)
        std::memcpy(out.mix[c], rows[monochrome ? 0 : c], sizeof out.mix[c]);
    return true;
}

// The colour of a solid fill: its descriptor's RGB colour, components 0..255 as doubles.
bool readSolidColour(const QByteArray &data, Adjustment &out)
{
    if (!data.contains("RGBC"))
        return false;
    static const char *const keys[3] = {"Rd  ", "Grn ", "Bl  "};
    for (int c = 0; c < 3; ++c) {
        // A four-character key is stored after a zero length, its value typed "doub".
        const QByteArray pattern = QByteArray(4, '\0') + keys[c] + "doub";
        const qsizetype at = data.indexOf(pattern);
        if (at < 0 || at + pattern.size() + 8 > data.size())
            return false;
        const quint64 bits = qFromBigEndian<quint64>(data.constData() + at + pattern.size());
        double v;
        std::memcpy(&v, &bits, 8);
        if (!std::isfinite(v))
            return false;
        out.colour[c] = float(std::clamp(v, 0.0, 255.0) / 255.0);
    }
    return true;
}

// One item of an action descriptor, as far as effects need it: numbers, flags, enumerated
// values and nested objects and lists.
struct Item
{
    QByteArray key, type;
    double number = 0;
    bool flag = false;
    QByteArray value; // an enumerated value's key
    QString text;     // a text's characters, up to the first null
    std::vector<Item> children;

    const Item *find(const char *name) const
    {
        for (const Item &child : children)
            if (child.key == name)
                return &child;
        return nullptr;
    }
};

// Descriptors nest objects in objects; a file cannot make us recurse deeper than this.
constexpr int MaxDepth = 32;

QByteArray readKey(Cursor &in)
{
    const uint32_t length = in.u32();
    return in.bytes(length ? length : 4);
}

void skipUnicode(Cursor &in)
{
    in.skip(size_t(in.u32()) * 2);
}

double readDouble(Cursor &in)
{
    const uint64_t bits = in.u64();
    double v;
    std::memcpy(&v, &bits, 8);
    return std::isfinite(v) ? v : 0;
}

void readDescriptor(Cursor &in, std::vector<Item> &items, int depth);

// Throws Damaged for a value it cannot follow (references, object arrays): the effects are
// then left undrawn.
void readValue(Cursor &in, Item &item, int depth)
{
    const QByteArray &t = item.type;
    if (t == "Objc" || t == "GlbO") {
        skipUnicode(in);
        readKey(in);
        readDescriptor(in, item.children, depth + 1);
    } else if (t == "VlLs") {
        const uint32_t count = in.u32();
        for (uint32_t i = 0; i < count; ++i) {
            Item child;
            child.type = in.bytes(4);
            readValue(in, child, depth + 1);
            item.children.push_back(std::move(child));
        }
    } else if (t == "doub") {
        item.number = readDouble(in);
    } else if (t == "UntF") {
        in.skip(4);
        item.number = readDouble(in);
    } else if (t == "UnFl") {
        in.skip(4);
        in.skip(size_t(in.u32()) * 8);
    } else if (t == "long") {
        item.number = in.i32();
    } else if (t == "comp") {
        in.skip(8);
    } else if (t == "bool") {
        item.flag = in.u8() != 0;
    } else if (t == "enum") {
        readKey(in);
        item.value = readKey(in);
    } else if (t == "TEXT") {
        const uint32_t units = in.u32();
        in.need(size_t(units) * 2);
        bool ended = false;
        for (uint32_t i = 0; i < units; ++i) {
            const QChar c(in.u16());
            ended = ended || c.isNull();
            if (!ended)
                item.text += c;
        }
    } else if (t == "type" || t == "GlbC") {
        skipUnicode(in);
        readKey(in);
    } else if (t == "alis" || t == "tdta" || t == "Pth ") {
        in.skip(in.u32());
    } else {
        throw Damaged{QStringLiteral("a descriptor value we do not follow")};
    }
}

void readDescriptor(Cursor &in, std::vector<Item> &items, int depth)
{
    if (depth > MaxDepth)
        throw Damaged{QStringLiteral("descriptors nested too deep")};
    const uint32_t count = in.u32();
    for (uint32_t i = 0; i < count; ++i) {
        Item item;
        item.key = readKey(in);
        item.type = in.bytes(4);
        readValue(in, item, depth);
        items.push_back(std::move(item));
    }
}

// The effects descriptor of a layer: its version, the descriptor's version, its name and
// class, then its items.
Item readEffects(const QByteArray &data)
{
    Cursor in = cursorOver(data);
    if (in.u32() != 0 || in.u32() != 16)
        throw Damaged{QStringLiteral("an effects version we do not know")};
    skipUnicode(in);
    readKey(in);
    Item root;
    readDescriptor(in, root.children, 0);
    return root;
}

// The blend modes an effect names, as our four-letter keys; empty for one not drawn.
QByteArray effectBlendKey(const QByteArray &mode)
{
    static const struct
    {
        const char *mode, *key;
    } table[] = {
        {"Nrml", "norm"},        {"Mltp", "mul "},       {"Scrn", "scrn"}, {"Ovrl", "over"},
        {"HrdL", "hLit"},        {"SftL", "sLit"},       {"Drkn", "dark"}, {"Lghn", "lite"},
        {"Dfrn", "diff"},        {"Xclu", "smud"},       {"CDdg", "div "}, {"CBrn", "idiv"},
        {"linearDodge", "lddg"}, {"linearBurn", "lbrn"},
    };
    for (const auto &entry : table)
        if (mode == entry.mode)
            return entry.key;
    return {};
}

bool readOverlay(const Item &effect, ColourOverlay &out)
{
    const Item *mode = effect.find("Md  ");
    const Item *colour = effect.find("Clr ");
    const Item *opacity = effect.find("Opct");
    if (!mode || !colour || !opacity || colour->find("Rd  ") == nullptr
        || colour->find("Grn ") == nullptr || colour->find("Bl  ") == nullptr)
        return false;
    out.blendMode = effectBlendKey(mode->value);
    const char *keys[3] = {"Rd  ", "Grn ", "Bl  "};
    for (int c = 0; c < 3; ++c)
        out.colour[c] = float(std::clamp(colour->find(keys[c])->number, 0.0, 255.0) / 255);
    out.opacity = float(std::clamp(opacity->number, 0.0, 100.0) / 100);
    return !out.blendMode.isEmpty();
}

// A descriptor preceded by its version (16), as the newer settings blocks store them.
Item readVersionedDescriptor(const QByteArray &data)
{
    Cursor in = cursorOver(data);
    if (in.u32() != 16)
        throw Damaged{QStringLiteral("a descriptor version we do not know")};
    skipUnicode(in);
    readKey(in);
    Item root;
    readDescriptor(in, root.children, 0);
    return root;
}

float readFloat(Cursor &in)
{
    const uint32_t bits = in.u32();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// A colour as the older blocks store it: a colour space and four 16-bit components. Only RGB
// is followed; false for any other space.
bool readRgbColour(Cursor &in, float out[3])
{
    if (in.u16() != 0)
        return false;
    for (int c = 0; c < 3; ++c)
        out[c] = in.u16() / 65535.f;
    in.skip(2);
    return true;
}

float luma(const float c[3])
{
    return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
}

// HSL with the hue in sixths of the circle, 0 <= h < 6.
void toHsl(const float c[3], float &h, float &s, float &l)
{
    const float high = std::max({c[0], c[1], c[2]}), low = std::min({c[0], c[1], c[2]});
    const float chroma = high - low;
    l = (high + low) / 2;
    if (chroma <= 0) {
        h = s = 0;
        return;
    }
    s = chroma / (1 - std::fabs(2 * l - 1));
    h = high == c[0]   ? (c[1] - c[2]) / chroma
        : high == c[1] ? (c[2] - c[0]) / chroma + 2
                       : (c[0] - c[1]) / chroma + 4;
    h = std::fmod(h + 6, 6.f);
}

void fromHsl(float h, float s, float l, float c[3])
{
    const float chroma = (1 - std::fabs(2 * l - 1)) * std::clamp(s, 0.f, 1.f);
    h = std::fmod(std::fmod(h, 6.f) + 6, 6.f);
    const float mid = chroma * (1 - std::fabs(std::fmod(h, 2.f) - 1));
    const int sector = std::min(5, int(h));
    const float rgb[6][3] = {{chroma, mid, 0}, {mid, chroma, 0}, {0, chroma, mid},
                             {0, mid, chroma}, {mid, 0, chroma}, {chroma, 0, mid}};
    const float low = l - chroma / 2;
    for (int k = 0; k < 3; ++k)
        c[k] = std::clamp(rgb[sector][k] + low, 0.f, 1.f);
}

void fillTables(Adjustment &out, double (*f)(double, const double *), const double *p)
{
    for (int i = 0; i < 256; ++i)
        out.tables[0][i] = out.tables[1][i] = out.tables[2][i] = toByte(f(i / 255.0, p) * 255);
}

// The sigmoid ImageMagick's -sigmoidal-contrast draws, scaled to keep 0 and 1 in place:
// steepness k about the middle m; the inverse curve lowers contrast.
double sigmoid(double x, double k, double m)
{
    return 1 / (1 + std::exp(k * (m - x)));
}
double sigmoidal(double x, double k, double m, bool inverse)
{
    const double low = sigmoid(0, k, m), high = sigmoid(1, k, m);
    if (!inverse)
        return (sigmoid(x, k, m) - low) / (high - low);
    const double y = std::clamp(x * (high - low) + low, 1e-12, 1 - 1e-12);
    return m - std::log(1 / y - 1) / k;
}

// Brightness/contrast. The legacy form moves every level by the brightness and scales about
// the middle by the contrast, as a straight line (clipping). The current form keeps black and
// white in place: brightness bends the midtones by a gamma of 2^(b/100), contrast is an
// S-curve about the mean level the settings give, steeper as it rises.
bool readBrightness(const Layer &layer, const QByteArray &legacyData, Adjustment &out)
{
    double brightness, contrast, mean = 127;
    bool legacy = true;
    const TaggedBlock *current = findBlock(layer, "CgEd");
    const Item root = current ? readVersionedDescriptor(current->data) : Item{};
    if (const Item *b = root.find("Brgh")) {
        const Item *c = root.find("Cntr"), *m = root.find("means"), *l = root.find("useLegacy"),
                   *automatic = root.find("Auto");
        if (!c || (automatic && automatic->flag))
            return false; // automatic settings depend on the picture; not drawn
        brightness = b->number;
        contrast = c->number;
        if (m)
            mean = m->number;
        legacy = l && l->flag;
    } else {
        Cursor in = cursorOver(legacyData);
        brightness = in.i16();
        contrast = in.i16();
        mean = in.i16();
    }
    if (std::fabs(brightness) > 150 || contrast < -100 || contrast > 100 || mean < 0 || mean > 255)
        return false;
    const double p[3] = {brightness, contrast, mean / 255};
    if (legacy)
        fillTables(
            out,
            [](double x, const double *q) {
                const double slope = std::max(0.0, std::tan(M_PI * (q[1] / 100 + 1) / 4));
                return slope * x + q[0] / 100 + (100 - q[0]) / 200 * (1 - slope);
            },
            p);
    else
        fillTables(
            out,
            [](double x, const double *q) {
                x = std::pow(x, 1 / std::pow(2.0, q[0] / 100));
                return q[1] == 0 ? x : sigmoidal(x, std::fabs(q[1]) / 10, q[2], q[1] < 0);
            },
            p);
    return true;
}

// Exposure works on linear light: scaled by 2^exposure, shifted by the offset, then the gamma.
bool readExposure(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    if (in.u16() != 1)
        return false;
    const double p[3] = {readFloat(in), readFloat(in), readFloat(in)};
    if (!(std::fabs(p[0]) <= 20) || !(std::fabs(p[1]) <= 0.5) || !(p[2] >= 0.01 && p[2] <= 9.99))
        return false;
    fillTables(
        out,
        [](double x, const double *q) {
            double v = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
            v = std::pow(std::max(0.0, v * std::pow(2.0, q[0]) + q[1]), 1 / q[2]);
            return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        },
        p);
    return true;
}

// Hue/saturation: the hue turns, saturation scales (HSL), lightness blends toward white or
// black. Each colour range adds its own settings to the master's by how far a colour's hue
// lies inside it (full between its inner bounds, fading to nothing at its outer ones).
// Colourising gives every pixel one hue and saturation at its own luma.
bool readHueSaturation(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    if (in.u16() != 2)
        return false;
    struct Settings
    {
        float hue = 0, saturation = 0, lightness = 0;
    };
    struct Range
    {
        float a, b, c, d; // degrees: fades in from a to b, out from c to d
        Settings s;
    };
    const bool colourise = in.u8() != 0;
    in.skip(1);
    auto settings = [&in]() {
        Settings s;
        s.hue = in.i16();
        s.saturation = in.i16() / 100.f;
        s.lightness = in.i16() / 100.f;
        return s;
    };
    const Settings colour = settings(), master = settings();
    std::vector<Range> ranges;
    for (int r = 0; r < 6; ++r) {
        Range range;
        range.a = in.i16();
        range.b = in.i16();
        range.c = in.i16();
        range.d = in.i16();
        range.s = settings();
        if (range.s.hue != 0 || range.s.saturation != 0 || range.s.lightness != 0)
            ranges.push_back(range);
    }
    auto bad = [](const Settings &s, bool colourising) {
        return std::fabs(s.hue) > (colourising ? 360 : 180) || s.saturation < (colourising ? 0 : -1)
            || s.saturation > 1 || std::fabs(s.lightness) > 1;
    };
    if (colourise) {
        if (bad(colour, true))
            return false;
        out.map = [colour](const float in[3], float o[3]) {
            fromHsl(colour.hue / 60, colour.saturation, luma(in), o);
            const float l = colour.lightness;
            for (int c = 0; c < 3; ++c)
                o[c] = l < 0 ? o[c] * (1 + l) : o[c] + (1 - o[c]) * l;
        };
        return true;
    }
    if (bad(master, false))
        return false;
    for (Range &range : ranges) {
        if (bad(range.s, false))
            return false;
        // Bounds relative to a, so a range may wrap past 360 degrees.
        const auto rel = [&range](float v) { return std::fmod(v - range.a + 720.f, 360.f); };
        range.b = rel(range.b);
        range.c = rel(range.c);
        range.d = rel(range.d);
        if (!(range.b <= range.c && range.c <= range.d))
            return false;
    }
    out.map = [master, ranges](const float in[3], float o[3]) {
        float h, s, l;
        toHsl(in, h, s, l);
        Settings sum = master;
        if (s > 0)
            for (const Range &range : ranges) {
                const float t = std::fmod(h * 60 - range.a + 720.f, 360.f);
                const float w = t < range.b ? (range.b > 0 ? t / range.b : 1)
                    : t <= range.c          ? 1
                    : t < range.d           ? (range.d - t) / (range.d - range.c)
                                            : 0;
                sum.hue += range.s.hue * w;
                sum.saturation += range.s.saturation * w;
                sum.lightness += range.s.lightness * w;
            }
        fromHsl(h + sum.hue / 60, s * (1 + std::clamp(sum.saturation, -1.f, 1.f)), l, o);
        const float light = std::clamp(sum.lightness, -1.f, 1.f);
        for (int c = 0; c < 3; ++c)
            o[c] = light < 0 ? o[c] * (1 + light) : o[c] + (1 - o[c]) * light;
    };
    return true;
}

// Colour balance: each channel moves by the shadows', midtones' and highlights' settings,
// each weighted by a ramp over the pixel's lightness (the three ramps sum to 0.7 anywhere);
// preserving luminosity then restores the pixel's own HSL lightness.
bool readColourBalance(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    float shift[3][3]; // [shadows, midtones, highlights][red, green, blue]
    for (auto &range : shift)
        for (float &v : range) {
            const int value = in.i16();
            if (std::abs(value) > 100)
                return false;
            v = value / 100.f;
        }
    const bool preserve = in.u8() != 0;
    std::array<std::array<float, 3>, 3> s;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            s[size_t(r)][size_t(c)] = shift[r][c];
    out.map = [s, preserve](const float in[3], float o[3]) {
        float h, sat, l;
        toHsl(in, h, sat, l);
        constexpr float a = 0.25f, b = 0.333f, scale = 0.7f;
        const float weights[3] = {std::clamp((l - b) / -a + 0.5f, 0.f, 1.f) * scale,
                                  std::clamp((l - b) / a + 0.5f, 0.f, 1.f)
                                      * std::clamp((l + b - 1) / -a + 0.5f, 0.f, 1.f) * scale,
                                  std::clamp((l + b - 1) / a + 0.5f, 0.f, 1.f) * scale};
        for (int c = 0; c < 3; ++c) {
            float v = in[c];
            for (int r = 0; r < 3; ++r)
                v += s[size_t(r)][size_t(c)] * weights[r];
            o[c] = std::clamp(v, 0.f, 1.f);
        }
        if (preserve) {
            float h2, s2, l2;
            toHsl(o, h2, s2, l2);
            fromHsl(h2, s2, l, o);
        }
    };
    return true;
}

// Black & white: the grey of a colour is its smallest component, plus the step to its middle
// one weighted by the secondary colour it makes (yellow, cyan or magenta), plus the step to
// its largest weighted by that primary (red, green or blue). A tint is not drawn.
bool readBlackWhite(const QByteArray &data, Adjustment &out)
{
    const Item root = readVersionedDescriptor(data);
    if (const Item *tint = root.find("useTint"); tint && tint->flag)
        return false;
    // red, yellow, green, cyan, blue, magenta
    static const char *const keys[6] = {"Rd  ", "Yllw", "Grn ", "Cyn ", "Bl  ", "Mgnt"};
    std::array<float, 6> w;
    for (int k = 0; k < 6; ++k) {
        const Item *item = root.find(keys[k]);
        if (!item || item->number < -200 || item->number > 300)
            return false;
        w[size_t(k)] = float(item->number / 100);
    }
    out.map = [w](const float in[3], float o[3]) {
        int order[3] = {0, 1, 2}; // channels, largest first
        std::sort(order, order + 3, [in](int x, int y) { return in[x] > in[y]; });
        const int primary = order[0] * 2; // red 0, green 2, blue 4
        // The secondary between the two largest: red+green yellow, green+blue cyan,
        // blue+red magenta.
        const int pair = order[0] + order[1];
        const int secondary = pair == 1 ? 1 : pair == 3 ? 3 : 5;
        const float v = in[order[2]] + (in[order[1]] - in[order[2]]) * w[size_t(secondary)]
            + (in[order[0]] - in[order[1]]) * w[size_t(primary)];
        o[0] = o[1] = o[2] = std::clamp(v, 0.f, 1.f);
    };
    return true;
}

// Selective colour: each channel is an ink (cyan for red, magenta for green, yellow for
// blue) of 1 - value. A colour class changes the ink by its setting (relatively: in
// proportion to the ink there; absolutely: by the setting itself), then adds black (a share
// of what ink is missing, or takes away a share of the ink for less black); the result
// counts by how much of the class the pixel is: reds, greens and blues by the step from its
// middle component to its largest when that one is theirs, cyans, magentas and yellows by the
// step from its smallest to its middle when the smallest is their complement's, whites by
// twice how far its smallest lies above half, blacks by twice how far its largest lies below,
// neutrals by 1 - (|largest - half| + |smallest - half|).
bool readSelectiveColour(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    if (in.u16() != 1)
        return false;
    const bool absolute = in.u16() != 0;
    in.skip(8);
    // reds, yellows, greens, cyans, blues, magentas, whites, neutrals, blacks; then cyan,
    // magenta, yellow, black.
    std::array<std::array<float, 4>, 9> classes;
    for (auto &inks : classes)
        for (float &ink : inks) {
            const int v = in.i16();
            if (std::abs(v) > 100)
                return false;
            ink = v / 100.f;
        }
    out.map = [classes, absolute](const float px[3], float o[3]) {
        const float high = std::max({px[0], px[1], px[2]}), low = std::min({px[0], px[1], px[2]});
        const float mid = px[0] + px[1] + px[2] - high - low;
        std::array<float, 9> weight{};
        const int largest = px[0] == high ? 0 : px[1] == high ? 1 : 2;
        const int smallest = px[2] == low ? 2 : px[1] == low ? 1 : 0;
        weight[size_t(largest * 2)] = high - mid;           // reds, greens, blues
        weight[size_t((smallest * 2 + 3) % 6)] = mid - low; // cyans, magentas, yellows
        weight[6] = low > 0.5f ? (low - 0.5f) * 2 : 0;
        weight[7] = 1 - (std::fabs(high - 0.5f) + std::fabs(low - 0.5f));
        weight[8] = high < 0.5f ? (0.5f - high) * 2 : 0;
        for (int c = 0; c < 3; ++c) {
            float v = px[c];
            for (size_t k = 0; k < 9; ++k) {
                if (weight[k] <= 0)
                    continue;
                const float a = classes[k][size_t(c)], black = classes[k][3];
                const float ink = 1 - px[c];
                float changed = std::clamp(absolute ? ink + a : ink + a * ink, 0.f, 1.f);
                changed = black >= 0 ? changed + black * (1 - changed) : changed * (1 + black);
                v += (1 - changed - px[c]) * weight[k];
            }
            o[c] = std::clamp(v, 0.f, 1.f);
        }
    };
    return true;
}

// Vibrance: HSL saturation raised (or lowered) by the vibrance in proportion to how
// unsaturated a colour is, s(1 + v(1 - s)), so strong colours barely move; then scaled by
// 1 + the saturation setting.
bool readVibrance(const QByteArray &data, Adjustment &out)
{
    const Item root = readVersionedDescriptor(data);
    const Item *vibrance = root.find("vibrance"), *saturation = root.find("Strt");
    const float v = vibrance ? float(vibrance->number / 100) : 0;
    const float sat = saturation ? float(saturation->number / 100) : 0;
    if (std::fabs(v) > 1 || std::fabs(sat) > 1)
        return false;
    out.map = [v, sat](const float in[3], float o[3]) {
        float h, s, l;
        toHsl(in, h, s, l);
        s = std::clamp(s * (1 + v * (1 - s)), 0.f, 1.f);
        fromHsl(h, s * (1 + sat), l, o);
    };
    return true;
}

// Photo filter: each channel multiplied by the filter's colour, blended in by the density;
// preserving luminosity then moves the result back to the pixel's own luma.
bool readPhotoFilter(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    if (in.u16() != 2)
        return false; // the Lab form of the colour is not followed
    std::array<float, 3> colour;
    if (!readRgbColour(in, colour.data()))
        return false;
    const uint32_t density = in.u32();
    const bool preserve = in.u8() != 0;
    if (density > 100)
        return false;
    const float d = density / 100.f;
    out.map = [colour, d, preserve](const float in[3], float o[3]) {
        for (int c = 0; c < 3; ++c)
            o[c] = in[c] + (in[c] * colour[size_t(c)] - in[c]) * d;
        if (preserve) {
            const float shift = luma(in) - luma(o);
            for (int c = 0; c < 3; ++c)
                o[c] = std::clamp(o[c] + shift, 0.f, 1.f);
        }
    };
    return true;
}

// Gradient map: each pixel's luma picks its colour along the gradient; a stop's midpoint
// moves where the colours between two stops meet halfway. Noise gradients and transparency
// stops are not drawn.
bool readGradientMap(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    if (in.u16() != 1)
        return false;
    const bool reverse = in.u8() != 0;
    in.skip(1);
    skipUnicode(in);
    struct Stop
    {
        double location, midpoint;
        float colour[3];
    };
    std::vector<Stop> stops(in.u16());
    if (stops.empty())
        return false;
    for (Stop &stop : stops) {
        stop.location = in.u32();
        stop.midpoint = in.u32() / 100.0;
        if (!readRgbColour(in, stop.colour))
            return false;
        in.skip(2);
    }
    const uint16_t opacityStops = in.u16();
    for (uint16_t i = 0; i < opacityStops; ++i) {
        in.skip(8);
        if (in.u16() != 255)
            return false;
    }
    if (in.u16() != 2)
        return false;
    const double scale = in.u16();
    in.skip(2);
    if (in.u16() != 0 || scale <= 0)
        return false; // a noise gradient
    for (Stop &stop : stops) {
        stop.location = std::clamp(stop.location / scale, 0.0, 1.0);
        if (!(stop.midpoint > 0 && stop.midpoint < 1))
            stop.midpoint = 0.5;
    }
    std::stable_sort(stops.begin(), stops.end(),
                     [](const Stop &x, const Stop &y) { return x.location < y.location; });
    auto colourAt = [&stops](double t, int c) {
        if (t <= stops.front().location)
            return double(stops.front().colour[c]);
        for (size_t k = 0; k + 1 < stops.size(); ++k) {
            const Stop &p = stops[k], &q = stops[k + 1];
            if (t > q.location)
                continue;
            const double span = q.location - p.location;
            double u = span > 0 ? (t - p.location) / span : 1;
            u = u < p.midpoint ? 0.5 * u / p.midpoint
                               : 0.5 + 0.5 * (u - p.midpoint) / (1 - p.midpoint);
            return p.colour[c] + (q.colour[c] - p.colour[c]) * u;
        }
        return double(stops.back().colour[c]);
    };
    auto table = std::make_shared<std::array<std::array<float, 3>, 256>>();
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c)
            (*table)[size_t(i)][size_t(c)] = float(colourAt((reverse ? 255 - i : i) / 255.0, c));
    out.map = [table](const float in[3], float o[3]) {
        const auto &entry = (*table)[size_t(std::clamp(luma(in), 0.f, 1.f) * 255 + 0.5f)];
        std::copy(entry.begin(), entry.end(), o);
    };
    return true;
}

// Stops along a gradient: locations 0..1 in order, each with the midpoint (0..1) where the
// values between it and the next meet halfway.
struct Stops
{
    struct Stop
    {
        double location, midpoint;
        float value[3];
    };
    std::vector<Stop> stops;

    void sort()
    {
        std::stable_sort(stops.begin(), stops.end(),
                         [](const Stop &x, const Stop &y) { return x.location < y.location; });
    }
    // The value of component c at t.
    double at(double t, int c) const
    {
        if (t <= stops.front().location)
            return stops.front().value[c];
        for (size_t k = 0; k + 1 < stops.size(); ++k) {
            const Stop &p = stops[k], &q = stops[k + 1];
            if (t > q.location)
                continue;
            const double span = q.location - p.location;
            double u = span > 0 ? (t - p.location) / span : 1;
            u = u < p.midpoint ? 0.5 * u / p.midpoint
                               : 0.5 + 0.5 * (u - p.midpoint) / (1 - p.midpoint);
            return p.value[c] + (q.value[c] - p.value[c]) * u;
        }
        return stops.back().value[c];
    }
};

double numberOf(const Item &parent, const char *key, double fallback)
{
    const Item *item = parent.find(key);
    return item ? item->number : fallback;
}

// A gradient's colour and transparency stops from its descriptor; false for a noise gradient,
// or colour stops that take the editor's foreground or background colour.
bool readGradientStops(const Item &gradient, Stops &colours, Stops &opacities)
{
    const Item *form = gradient.find("GrdF");
    const Item *list = gradient.find("Clrs");
    const Item *transparency = gradient.find("Trns");
    if (!form || form->value != "CstS" || !list || list->children.empty())
        return false;
    const double samples = numberOf(gradient, "Intr", 4096);
    if (!(samples > 0))
        return false;
    for (const Item &stop : list->children) {
        const Item *colour = stop.find("Clr ");
        const Item *type = stop.find("Type");
        if (!colour || (type && type->value != "UsrS"))
            return false;
        Stops::Stop s{std::clamp(numberOf(stop, "Lctn", 0) / samples, 0.0, 1.0),
                      numberOf(stop, "Mdpn", 50) / 100,
                      {}};
        static const char *const keys[3] = {"Rd  ", "Grn ", "Bl  "};
        for (int c = 0; c < 3; ++c) {
            const Item *v = colour->find(keys[c]);
            if (!v)
                return false;
            s.value[c] = float(std::clamp(v->number, 0.0, 255.0) / 255);
        }
        if (!(s.midpoint > 0 && s.midpoint < 1))
            s.midpoint = 0.5;
        colours.stops.push_back(s);
    }
    if (transparency)
        for (const Item &stop : transparency->children) {
            Stops::Stop s{std::clamp(numberOf(stop, "Lctn", 0) / samples, 0.0, 1.0),
                          numberOf(stop, "Mdpn", 50) / 100,
                          {}};
            s.value[0] = float(std::clamp(numberOf(stop, "Opct", 100), 0.0, 100.0) / 100);
            if (!(s.midpoint > 0 && s.midpoint < 1))
                s.midpoint = 0.5;
            opacities.stops.push_back(s);
        }
    if (opacities.stops.empty())
        opacities.stops.push_back({0, 0.5, {1, 0, 0}});
    colours.sort();
    opacities.sort();
    return true;
}

// A gradient across a rectangle (the canvas for a fill, the layer's box for an overlay
// aligned with it). Its centre is the rectangle's, moved by the offset (percent of the
// sides); its length is what the rectangle spans along the angle, times the scale. Linear:
// from the first stop at the start to the last at the end; reflected: from the centre out
// both ways; radial: outward, the length across; diamond: the same in steps along the angle
// and across it; angle: around the centre, counterclockwise from the angle.
bool readGradientPaint(const Item &root, double left, double top, double width, double height,
                       std::function<void(int, int, float[4])> &paint)
{
    const Item *gradient = root.find("Grad");
    const Item *type = root.find("Type");
    auto colours = std::make_shared<Stops>(), opacities = std::make_shared<Stops>();
    if (!gradient || !readGradientStops(*gradient, *colours, *opacities))
        return false;
    const QByteArray style = type ? type->value : QByteArray("Lnr ");
    int kind;
    if (style == "Lnr ")
        kind = 0;
    else if (style == "Rflc")
        kind = 1;
    else if (style == "Rdl ")
        kind = 2;
    else if (style == "Dmnd")
        kind = 3;
    else if (style == "Angl")
        kind = 4;
    else
        return false;
    const double angle = numberOf(root, "Angl", 90) * M_PI / 180;
    const double scale = numberOf(root, "Scl ", 100) / 100;
    const Item *reverseItem = root.find("Rvrs");
    const bool reverse = reverseItem && reverseItem->flag;
    double cx = left + width / 2, cy = top + height / 2;
    if (const Item *offset = root.find("Ofst")) {
        cx += numberOf(*offset, "Hrzn", 0) / 100 * width;
        cy += numberOf(*offset, "Vrtc", 0) / 100 * height;
    }
    const double dx = std::cos(angle), dy = -std::sin(angle);
    const double length = (std::fabs(width * dx) + std::fabs(height * dy)) * scale;
    if (!(length > 0) || !std::isfinite(cx) || !std::isfinite(cy))
        return false;
    paint = [=](int x, int y, float rgba[4]) {
        const double px = x + 0.5 - cx, py = y + 0.5 - cy;
        const double along = px * dx + py * dy, across = py * dx - px * dy;
        double t;
        switch (kind) {
        case 0:
            t = along / length + 0.5;
            break;
        case 1:
            t = std::fabs(along) / (length / 2);
            break;
        case 2:
            t = std::hypot(along, across) / (length / 2);
            break;
        case 3:
            t = (std::fabs(along) + std::fabs(across)) / (length / 2);
            break;
        default: {
            // Counterclockwise on screen from the angle's direction, a whole turn to 1.
            const double turn = std::atan2(-across, along);
            t = std::fmod(turn / (2 * M_PI) + 1, 1.0);
            break;
        }
        }
        t = std::clamp(reverse ? 1 - t : t, 0.0, 1.0);
        for (int c = 0; c < 3; ++c)
            rgba[c] = float(colours->at(t, c));
        rgba[3] = float(opacities->at(t, 0));
    };
    return true;
}

bool readGradientFill(const QByteArray &data, int width, int height, Adjustment &out)
{
    return readGradientPaint(readVersionedDescriptor(data), 0, 0, width, height, out.paint);
}

// A gradient overlay: over the layer's box when aligned with it, else over the canvas.
bool readGradientOverlay(const Item &effect, const Layer &layer, const LayeredImage &image,
                         GradientOverlay &out)
{
    const Item *mode = effect.find("Md  ");
    const Item *align = effect.find("Algn");
    if (!mode)
        return false;
    out.blendMode = effectBlendKey(mode->value);
    out.opacity = float(std::clamp(numberOf(effect, "Opct", 100), 0.0, 100.0) / 100);
    const bool aligned = !align || align->flag;
    return !out.blendMode.isEmpty()
        && (aligned ? readGradientPaint(effect, layer.left, layer.top, layer.width, layer.height,
                                        out.paint)
                    : readGradientPaint(effect, 0, 0, image.width, image.height, out.paint));
}

// A pattern from the document's pattern blocks: RGBA, rows of width * 4.
struct Pattern
{
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// The most pixels one pattern may have; the editors' own limit is far below it.
constexpr int64_t MaxPatternPixels = int64_t(1) << 26;

// One channel of a pattern's image: raw or PackBits rows, 8 bits, over the pattern's rect.
bool readPatternChannel(Cursor &in, int width, int height, std::vector<uint8_t> &out)
{
    const uint32_t length = in.u32();
    Cursor channel = in.sub(length);
    if (channel.u32() != 8)
        return false;
    const int top = channel.i32(), left = channel.i32(), bottom = channel.i32(),
              right = channel.i32();
    if (channel.u16() != 8 || top != 0 || left != 0 || bottom != height || right != width)
        return false;
    const uint8_t compression = channel.u8();
    out.assign(size_t(width) * size_t(height), 0);
    if (compression == 0) {
        std::memcpy(out.data(), channel.take(out.size()), out.size());
        return true;
    }
    if (compression != 1)
        return false;
    std::vector<uint16_t> counts(static_cast<size_t>(height));
    for (uint16_t &count : counts)
        count = channel.u16();
    for (int y = 0; y < height; ++y)
        packBitsDecode({channel.take(counts[size_t(y)]), counts[size_t(y)]},
                       {out.data() + size_t(y) * size_t(width), size_t(width)});
    return true;
}

// Finds the pattern with this identifier in the document's pattern blocks (8-bit RGB or grey).
bool findPattern(const LayeredImage &image, const QString &id, Pattern &out)
{
    for (const TaggedBlock &block : image.globalBlocks) {
        if (block.key != "Patt" && block.key != "Pat2" && block.key != "Pat3")
            continue;
        Cursor all = cursorOver(block.data);
        while (all.remaining() >= 4) {
            const uint32_t length = all.u32();
            Cursor in = all.sub(std::min<size_t>(length, all.remaining()));
            all.skip(std::min<size_t>((4 - length % 4) % 4, all.remaining()));
            if (in.u32() != 1)
                continue;
            const uint32_t mode = in.u32();
            const int height = in.i16(), width = in.i16();
            skipUnicode(in);
            const QByteArray name = in.bytes(in.u8());
            if (QString::fromLatin1(name) != id)
                continue;
            if ((mode != 3 && mode != 1) || width <= 0 || height <= 0
                || int64_t(width) * height > MaxPatternPixels)
                return false;
            if (in.u32() != 3)
                return false;
            in.skip(4 + 16);
            const uint32_t channels = in.u32();
            const uint32_t wanted = mode == 3 ? 3 : 1;
            if (channels < wanted)
                return false;
            std::vector<uint8_t> planes[3];
            for (uint32_t c = 0; c < wanted; ++c) {
                if (in.u32() == 0 || !readPatternChannel(in, width, height, planes[c]))
                    return false;
            }
            out.width = width;
            out.height = height;
            out.rgba.resize(size_t(width) * size_t(height) * 4);
            for (size_t p = 0; p < size_t(width) * size_t(height); ++p) {
                for (int c = 0; c < 3; ++c)
                    out.rgba[p * 4 + size_t(c)] = planes[mode == 3 ? c : 0][p];
                out.rgba[p * 4 + 3] = 255;
            }
            return true;
        }
    }
    return false;
}

// A pattern fill: the pattern tiled from the canvas's origin moved by the phase, at 100%
// and unturned; other scales and angles are not drawn.
bool readPatternFill(const QByteArray &data, const LayeredImage &image, Adjustment &out)
{
    const Item root = readVersionedDescriptor(data);
    const Item *pattern = root.find("Ptrn");
    const Item *id = pattern ? pattern->find("Idnt") : nullptr;
    if (!id || numberOf(root, "Scl ", 100) != 100 || numberOf(root, "Angl", 0) != 0)
        return false;
    double phaseX = 0, phaseY = 0;
    if (const Item *phase = root.find("phase")) {
        phaseX = numberOf(*phase, "Hrzn", 0);
        phaseY = numberOf(*phase, "Vrtc", 0);
    }
    auto tile = std::make_shared<Pattern>();
    if (!findPattern(image, id->text, *tile) || !std::isfinite(phaseX) || !std::isfinite(phaseY))
        return false;
    const int64_t dx = int64_t(std::fmod(std::round(phaseX), tile->width));
    const int64_t dy = int64_t(std::fmod(std::round(phaseY), tile->height));
    out.paint = [tile, dx, dy](int x, int y, float rgba[4]) {
        const int64_t w = tile->width, h = tile->height;
        const int64_t px = ((x - dx) % w + w) % w, py = ((y - dy) % h + h) % h;
        const uint8_t *p = tile->rgba.data() + size_t(py * w + px) * 4;
        for (int c = 0; c < 4; ++c)
            rgba[c] = p[c] / 255.f;
    };
    return true;
}

bool readColourItem(const Item &effect, float out[3])
{
    const Item *colour = effect.find("Clr ");
    static const char *const keys[3] = {"Rd  ", "Grn ", "Bl  "};
    for (int c = 0; c < 3; ++c) {
        const Item *v = colour ? colour->find(keys[c]) : nullptr;
        if (!v)
            return false;
        out[c] = float(std::clamp(v->number, 0.0, 255.0) / 255);
    }
    return true;
}

// The global light angle in degrees: image resource 1037, 120 when the file has none.
double globalAngle(const LayeredImage &image)
{
    Cursor in = cursorOver(image.resources);
    try {
        while (in.remaining() >= 12) {
            in.skip(4);
            const int id = in.u16();
            const int nameLength = in.u8();
            in.skip(size_t(nameLength + ((nameLength + 1) & 1)));
            const uint32_t size = in.u32();
            Cursor block = in.sub(size);
            in.skip(std::min<size_t>(size & 1, in.remaining()));
            if (id == 0x040D && size >= 4)
                return block.i32();
        }
    } catch (const Damaged &) {
    }
    return 120;
}

// A drop shadow (or an inner one): falls away from the light by its distance, its edge a
// Gaussian blur whose reach (three deviations) is its size. Spread and noise are not drawn.
bool readShadow(const Item &effect, double lightAngle, ShapeEffect &out)
{
    out.kind = ShapeEffect::Kind::Shadow;
    const Item *mode = effect.find("Md  ");
    if (!mode || !readColourItem(effect, out.colour))
        return false;
    out.blendMode = effectBlendKey(mode->value);
    out.opacity = float(std::clamp(numberOf(effect, "Opct", 100), 0.0, 100.0) / 100);
    const Item *global = effect.find("uglg");
    const double angle
        = (global && global->flag ? lightAngle : numberOf(effect, "lagl", 120)) * M_PI / 180;
    const double distance = numberOf(effect, "Dstn", 0), size = numberOf(effect, "blur", 0);
    if (numberOf(effect, "Ckmt", 0) != 0 || numberOf(effect, "Nose", 0) != 0
        || !(std::fabs(distance) <= 30000) || !(size >= 0 && size <= 250))
        return false;
    out.dx = int(std::lround(-std::cos(angle) * distance));
    out.dy = int(std::lround(std::sin(angle) * distance));
    out.sigma = size / 3;
    return !out.blendMode.isEmpty();
}

// A glow of one colour, outside the layer or inside from its edge: a shadow that does not
// fall anywhere. Spread or choke, noise, jitter, a range other than the middle, gradient
// glows and inner glows from the centre are not drawn.
bool readGlow(const Item &effect, bool inner, ShapeEffect &out)
{
    out.kind = inner ? ShapeEffect::Kind::InnerGlow : ShapeEffect::Kind::OuterGlow;
    const Item *mode = effect.find("Md  ");
    const Item *source = effect.find("glwS");
    if (!mode || effect.find("Grad") || !readColourItem(effect, out.colour)
        || (inner && source && source->value != "SrcE"))
        return false;
    out.blendMode = effectBlendKey(mode->value);
    out.opacity = float(std::clamp(numberOf(effect, "Opct", 100), 0.0, 100.0) / 100);
    const double size = numberOf(effect, "blur", 0);
    if (numberOf(effect, "Ckmt", 0) != 0 || numberOf(effect, "Nose", 0) != 0
        || numberOf(effect, "ShdN", 0) != 0 || numberOf(effect, "Inpr", 50) != 50
        || !(size >= 0 && size <= 250))
        return false;
    out.sigma = size / 3;
    return !out.blendMode.isEmpty();
}

// A stroke of one colour outside, inside or across the layer's edge; gradient and pattern
// strokes are not drawn.
bool readStroke(const Item &effect, ShapeEffect &out)
{
    out.kind = ShapeEffect::Kind::Stroke;
    const Item *mode = effect.find("Md  ");
    const Item *paint = effect.find("PntT");
    const Item *style = effect.find("Styl");
    if (!mode || (paint && paint->value != "SClr") || !readColourItem(effect, out.colour))
        return false;
    out.blendMode = effectBlendKey(mode->value);
    out.opacity = float(std::clamp(numberOf(effect, "Opct", 100), 0.0, 100.0) / 100);
    const double size
        = effect.find("Sz  ") ? numberOf(effect, "Sz  ", 0) : numberOf(effect, "blur", 0);
    if (!(size >= 1 && size <= 250))
        return false;
    out.size = int(std::lround(size));
    const QByteArray where = style ? style->value : QByteArray("OutF");
    if (where == "OutF")
        out.position = ShapeEffect::Position::Outside;
    else if (where == "InsF")
        out.position = ShapeEffect::Position::Inside;
    else if (where == "CtrF")
        out.position = ShapeEffect::Position::Centre;
    else
        return false;
    return !out.blendMode.isEmpty();
}

} // namespace

LayerEffects effectsOf(const Layer &layer, const LayeredImage &image)
{
    LayerEffects out;
    const TaggedBlock *block = findBlock(layer, "lmfx");
    if (!block)
        block = findBlock(layer, "lfx2");
    if (!block) {
        // Only the old form of effects, which we do not read.
        out.drawn = !findBlock(layer, "lrFX");
        return out;
    }
    try {
        const Item root = readEffects(block->data);
        if (const Item *master = root.find("masterFXSwitch"); master && !master->flag)
            return out; // every effect switched off: nothing to draw
        for (const Item &item : root.children) {
            // Effects are objects (or lists of them, several of a kind) with an enabled flag.
            std::vector<const Item *> effects;
            if (item.type == "Objc")
                effects.push_back(&item);
            else if (item.type == "VlLs")
                for (const Item &each : item.children)
                    if (each.type == "Objc")
                        effects.push_back(&each);
            for (const Item *effect : effects) {
                const Item *enabled = effect->find("enab");
                if (!enabled || !enabled->flag)
                    continue;
                const bool overlay = item.key == "SoFi" || item.key == "solidFillMulti";
                const bool shadow = item.key == "DrSh" || item.key == "dropShadowMulti";
                const bool innerShadow = item.key == "IrSh" || item.key == "innerShadowMulti";
                const bool glow = item.key == "OrGl" || item.key == "IrGl";
                const bool gradient = item.key == "GrFl" || item.key == "gradientFillMulti";
                const bool stroke = item.key == "FrFX" || item.key == "frameFXMulti";
                ShapeEffect shape;
                bool ok;
                if (overlay) {
                    ok = !out.hasOverlay && layer.fillOpacity == 255
                        && readOverlay(*effect, out.overlay);
                    out.hasOverlay = true;
                } else if (shadow || innerShadow) {
                    ok = readShadow(*effect, globalAngle(image), shape);
                    if (innerShadow)
                        shape.kind = ShapeEffect::Kind::InnerShadow;
                } else if (glow) {
                    ok = readGlow(*effect, item.key == "IrGl", shape);
                } else if (gradient) {
                    ok = !out.hasGradient && layer.fillOpacity == 255
                        && readGradientOverlay(*effect, layer, image, out.gradient);
                    out.hasGradient = true;
                } else {
                    ok = stroke && readStroke(*effect, shape);
                }
                if (!ok) {
                    out = LayerEffects{};
                    out.drawn = false;
                    return out;
                }
                if (!overlay && !gradient)
                    out.shapes.push_back(shape);
            }
        }
    } catch (const Damaged &) {
        out = LayerEffects{};
        out.drawn = false;
    }
    std::stable_sort(out.shapes.begin(), out.shapes.end(),
                     [](const ShapeEffect &a, const ShapeEffect &b) { return a.kind < b.kind; });
    // Fills and adjustments drawn from their settings have no pixels of their own for
    // effects to follow.
    if ((out.hasOverlay || out.hasGradient || !out.shapes.empty())
        && (layer.kind == LayerKind::Fill || layer.kind == LayerKind::Adjustment)) {
        out = LayerEffects{};
        out.drawn = false;
    }
    return out;
}

std::unique_ptr<Adjustment> adjustmentOf(const Layer &layer, const LayeredImage &image)
{
    if (layer.kind != LayerKind::Adjustment && layer.kind != LayerKind::Fill)
        return nullptr;
    auto out = std::make_unique<Adjustment>();
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            out->tables[c][i] = uint8_t(i);
    try {
        bool ok = false;
        if (layer.kind == LayerKind::Fill) {
            if (const TaggedBlock *b = findBlock(layer, "SoCo")) {
                out->type = Adjustment::Type::Solid;
                ok = readSolidColour(b->data, *out);
            } else if (const TaggedBlock *g = findBlock(layer, "GdFl")) {
                out->type = Adjustment::Type::Paint;
                ok = readGradientFill(g->data, image.width, image.height, *out);
            } else if (const TaggedBlock *p = findBlock(layer, "PtFl")) {
                out->type = Adjustment::Type::Paint;
                ok = readPatternFill(p->data, image, *out);
            }
        } else if (findBlock(layer, "nvrt")) {
            out->type = Adjustment::Type::Tables;
            for (int c = 0; c < 3; ++c)
                for (int i = 0; i < 256; ++i)
                    out->tables[c][i] = uint8_t(255 - i);
            ok = true;
        } else if (const TaggedBlock *b = findBlock(layer, "levl")) {
            out->type = Adjustment::Type::Tables;
            ok = readLevels(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "curv")) {
            out->type = Adjustment::Type::Tables;
            ok = readCurves(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "post")) {
            out->type = Adjustment::Type::Tables;
            ok = readPosterize(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "thrs")) {
            Cursor in = cursorOver(b->data);
            out->type = Adjustment::Type::Threshold;
            out->level = in.u16();
            ok = out->level >= 1 && out->level <= 255;
        } else if (const TaggedBlock *b = findBlock(layer, "hue2")) {
            out->type = Adjustment::Type::Colour;
            ok = readHueSaturation(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "brit")) {
            out->type = Adjustment::Type::Tables;
            ok = readBrightness(layer, b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "expA")) {
            out->type = Adjustment::Type::Tables;
            ok = readExposure(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "blnc")) {
            out->type = Adjustment::Type::Colour;
            ok = readColourBalance(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "blwh")) {
            out->type = Adjustment::Type::Colour;
            ok = readBlackWhite(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "selc")) {
            out->type = Adjustment::Type::Colour;
            ok = readSelectiveColour(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "vibA")) {
            out->type = Adjustment::Type::Colour;
            ok = readVibrance(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "phfl")) {
            out->type = Adjustment::Type::Colour;
            ok = readPhotoFilter(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "grdm")) {
            out->type = Adjustment::Type::Colour;
            ok = readGradientMap(b->data, *out);
        } else if (const TaggedBlock *b = findBlock(layer, "mixr")) {
            out->type = Adjustment::Type::Mixer;
            ok = readMixer(b->data, *out);
        }
        if (ok) {
            for (int c = 0; c < 3; ++c)
                for (int i = 0; i < 256; ++i)
                    out->levels[c][i] = out->tables[c][i] / 255.f;
            return out;
        }
    } catch (const Damaged &) {
        // A short settings block: the layer is kept and shown without its effect.
    }
    return nullptr;
}

void Adjustment::apply(const float in[3], float out[3]) const
{
    switch (type) {
    case Type::Tables:
        for (int c = 0; c < 3; ++c)
            out[c] = levels[c][int(std::clamp(in[c], 0.f, 1.f) * 255 + 0.5f)];
        return;
    case Type::Threshold: {
        // Luma as television weights it, compared in whole levels as the editors do.
        const float luma = 0.299f * in[0] + 0.587f * in[1] + 0.114f * in[2];
        const float v = int(luma * 255 + 0.5f) >= level ? 1.f : 0.f;
        out[0] = out[1] = out[2] = v;
        return;
    }
    case Type::Mixer:
        for (int c = 0; c < 3; ++c)
            out[c] = std::clamp(
                mix[c][0] * in[0] + mix[c][1] * in[1] + mix[c][2] * in[2] + mix[c][3], 0.f, 1.f);
        return;
    case Type::Colour:
        map(in, out);
        return;
    case Type::Solid:
    case Type::Paint:
        for (int c = 0; c < 3; ++c)
            out[c] = colour[c];
        return;
    }
}

} // namespace lq::formats::detail
