// Adjustment and fill layers drawn from their settings blocks, so the composite shows what
// the file means rather than leaving them out. Each reader here takes only what it checks;
// a block it cannot follow leaves the layer undrawn (and named in differences()).

#include "internal.h"

#include <QtEndian>

#include <algorithm>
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

// Hue/saturation that only turns the hue of every colour; saturation, lightness, colourising
// and the per-colour ranges are not drawn, so settings using them leave the layer undrawn.
bool readHueOnly(const QByteArray &data, Adjustment &out)
{
    Cursor in = cursorOver(data);
    if (in.u16() != 2)
        return false;
    const bool colourise = in.u8() != 0;
    in.skip(1 + 6);
    const int hue = in.i16(), saturation = in.i16(), lightness = in.i16();
    if (colourise || saturation != 0 || lightness != 0 || hue < -180 || hue > 180)
        return false;
    for (int range = 0; range < 6; ++range) {
        in.skip(8);
        if (in.i16() != 0 || in.i16() != 0 || in.i16() != 0)
            return false;
    }
    out.hue = float(hue);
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
        skipUnicode(in);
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

} // namespace

LayerEffects effectsOf(const Layer &layer)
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
                if (!overlay || out.hasOverlay || layer.fillOpacity != 255
                    || !readOverlay(*effect, out.overlay)) {
                    out.drawn = false;
                    out.hasOverlay = false;
                    return out;
                }
                out.hasOverlay = true;
            }
        }
    } catch (const Damaged &) {
        out = LayerEffects{};
        out.drawn = false;
    }
    return out;
}

std::unique_ptr<Adjustment> adjustmentOf(const Layer &layer)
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
            out->type = Adjustment::Type::Hue;
            ok = readHueOnly(b->data, *out);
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
    case Type::Hue: {
        // Turning the hue keeps a colour's largest and smallest components, in HSL as in HSV.
        const float high = std::max({in[0], in[1], in[2]}), low = std::min({in[0], in[1], in[2]});
        const float chroma = high - low;
        if (chroma <= 0) {
            std::copy(in, in + 3, out);
            return;
        }
        float h = high == in[0] ? (in[1] - in[2]) / chroma
            : high == in[1]     ? (in[2] - in[0]) / chroma + 2
                                : (in[0] - in[1]) / chroma + 4;
        h = std::fmod(h + hue / 60 + 12, 6.f);
        const float mid = chroma * (1 - std::fabs(std::fmod(h, 2.f) - 1));
        const int sector = std::min(5, int(h));
        const float rgb[6][3] = {{chroma, mid, 0}, {mid, chroma, 0}, {0, chroma, mid},
                                 {0, mid, chroma}, {mid, 0, chroma}, {chroma, 0, mid}};
        for (int c = 0; c < 3; ++c)
            out[c] = rgb[sector][c] + low;
        return;
    }
    case Type::Solid:
        for (int c = 0; c < 3; ++c)
            out[c] = colour[c];
        return;
    }
}

} // namespace lq::formats::detail
