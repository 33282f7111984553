// Paints the launcher's two pictures from code, the same pixels on every run:
// the header artwork (a lake, mountains and a castle at dusk) and the emblem.
// usage: paint_artwork HERO.jpg ICON.png [ICON.ico]

#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int heroW = 3840;
constexpr int heroH = 1765;
// The header band shows the picture at 900 x 300, squeezing it vertically by this
// much more than horizontally; round things are drawn this much taller to stay round.
constexpr double squeeze = (3840.0 / 900.0) / (1765.0 / 300.0);
constexpr double pi = 3.14159265358979323846;

// Small deterministic generator: std distributions differ between standard libraries.
class Rng {
public:
    // The added 1 keeps seed 0 from giving state 0, from which the shifts and xors in next() could
    // produce nothing but zeros.
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // Each call moves the state on, so a draw added, removed or reordered in a painting loop
    // changes everything drawn after it from the same generator.
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd: the
    // result is at least 0 and below 1.
    double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }

private:
    uint64_t state;
};

// Unlike Rng this keeps no state: the same index and seed give the same value whenever they are
// asked for, which lets neighbouring noise cells agree on their shared edge. Negative indexes
// simply wrap in the unsigned cast.
double hash1(int64_t i, uint32_t seed) {
    uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(seed) << 32);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// Blends between fixed random values at whole numbers. Rounding down, not towards zero, keeps t in
// 0..1 for negative x too: -0.25 lies in cell -1 with t = 0.75. Range outlines start left of the
// picture and need that.
double valueNoise(double x, uint32_t seed) {
    double f = std::floor(x);
    double t = x - f;
    // Eases the blend so that the slope is zero at each whole number and cells join without a
    // kink; t = 0.25 becomes 0.156.
    t = t * t * (3 - 2 * t);
    auto i = static_cast<int64_t>(f);
    return hash1(i, seed) * (1 - t) + hash1(i + 1, seed) * t;
}

// Ridged fractal noise in 0..1: sharp crests, soft valleys.
double ridge(double x, uint32_t seed, int octaves, double sharpness) {
    // The sum is divided by the total of the amplitudes, which keeps the result in 0..1 for any
    // positive number of octaves. Zero octaves would divide zero by zero.
    double sum = 0, amp = 1, norm = 0, freq = 1;
    for (int o = 0; o < octaves; ++o) {
        double n = valueNoise(x * freq, seed + static_cast<uint32_t>(o) * 101);
        // Folds the noise about its middle: n = 0.5 gives a crest of 1, while 0 and 1 both give 0.
        // The fold is what makes the sharp edge; sharpness then sets how much of it replaces the
        // plain noise.
        double r = 1 - std::fabs(n * 2 - 1);
        double v = sharpness * r + (1 - sharpness) * n;
        sum += v * amp;
        norm += amp;
        amp *= 0.5;
        // A factor slightly off 2 keeps the cell edges of successive octaves from falling on the
        // same places all along the line.
        freq *= 2.07;
    }
    return sum / norm;
}

// Returns a at t = 0 and b at t = 1, alpha included. Values of t outside that span are clamped, so
// a colour component cannot leave its range.
QColor mix(const QColor& a, const QColor& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                            static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// Works on its own copy, so the caller's colour keeps its alpha.
QColor withAlpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

// A round glow that stays round after the band squeezes the picture.
void glow(QPainter& p, QPointF centre, double radius, const QColor& colour, double strength) {
    p.save();
    p.translate(centre);
    p.scale(1, squeeze);
    QRadialGradient g(QPointF(0, 0), radius);
    // Strength scales the alpha and must stay within 0..1: at 0.55 the centre gets alpha 140 and
    // the second stop 60. The last stop is fully clear, so the ellipse's own edge does not show.
    g.setColorAt(0, withAlpha(colour, static_cast<int>(255 * strength)));
    g.setColorAt(0.35, withAlpha(colour, static_cast<int>(110 * strength)));
    g.setColorAt(1, withAlpha(colour, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QPointF(0, 0), radius, radius);
    p.restore();
}

struct Scene {
    // About 1120.8, which is not a whole row. The sky and ranges are therefore painted a few
    // pixels past it, and the lake starts at the row below that number's whole part, 1120, and
    // covers the surplus.
    double horizon = heroH * 0.635; // the lake's far shore
    QPointF sun{heroW * 0.58, heroH * 0.47};
    double sunRadius = 165;
};

void paintSky(QPainter& p, const Scene& s) {
    // The colours are spread from the top edge to the horizon, so moving the horizon stretches the
    // whole sunset with it.
    QLinearGradient sky(0, 0, 0, s.horizon);
    sky.setColorAt(0.00, QColor(40, 22, 72));
    sky.setColorAt(0.18, QColor(92, 38, 108));
    sky.setColorAt(0.36, QColor(176, 60, 124));
    sky.setColorAt(0.52, QColor(232, 96, 118));
    sky.setColorAt(0.66, QColor(250, 138, 100));
    sky.setColorAt(0.80, QColor(255, 178, 110));
    sky.setColorAt(1.00, QColor(255, 214, 150));
    p.fillRect(QRectF(0, 0, heroW, s.horizon + 4), sky);

    // Stars where the sky is still dark.
    Rng rng(7);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 260; ++i) {
        double x = rng.uniform() * heroW;
        // The power crowds the stars towards the top: a draw of 0.5 gives 0.287 of the 582 pixel
        // band, or y = 167. The fade below then leaves that star 71% of its opacity, and one at
        // the foot of the band none.
        double y = std::pow(rng.uniform(), 1.8) * heroH * 0.33;
        double fade = 1 - y / (heroH * 0.33);
        double r = rng.range(2.0, 4.6);
        p.setBrush(QColor(255, 240, 250, static_cast<int>(rng.range(70, 200) * fade)));
        p.drawEllipse(QPointF(x, y), r, r * squeeze);
    }

    // The sun's wide halo warms the whole lower sky.
    glow(p, s.sun, 1500, QColor(255, 150, 90), 0.55);
    // The smaller, brighter halo goes over the wide one. Both are laid down before the clouds,
    // which are lit by colour choice and not by these glows.
    glow(p, s.sun, 620, QColor(255, 196, 120), 0.75);
}

// Long thin clouds lit from below: pink on top, gold at their sunward edge.
void paintClouds(QPainter& p, const Scene& s) {
    Rng rng(21);
    p.setPen(Qt::NoPen);
    for (int bank = 0; bank < 15; ++bank) {
        double cy = rng.range(heroH * 0.10, heroH * 0.46);
        // Banks may be centred up to 200 pixels outside the picture, so that some are cut off by
        // its edges.
        double cx = rng.range(-200, heroW + 200);
        double len = rng.range(500, 1500);
        double depth = cy / (heroH * 0.46); // lower clouds are nearer the sun's light
        QColor top = mix(QColor(160, 70, 140), QColor(255, 128, 150), depth);
        QColor lit = mix(QColor(255, 150, 160), QColor(255, 200, 130), depth);
        // Gives 7 to 14 puffs, since the draw stays below 1 and the product is cut to a whole
        // number from 0 to 7.
        int puffs = 7 + static_cast<int>(rng.uniform() * 8);
        for (int i = 0; i < puffs; ++i) {
            double px = cx + rng.range(-0.5, 0.5) * len;
            double py = cy + rng.range(-16, 16);
            double rx = rng.range(0.18, 0.42) * len;
            double ry = rng.range(18, 44);
            double toSun = std::fabs(px - s.sun.x()) / heroW;
            // The gold colour fades to the bank's top colour with horizontal distance from the sun
            // and is gone at 0.625 of the picture's width, 2400 pixels.
            QColor c = mix(lit, top, std::min(1.0, toSun * 1.6));
            p.save();
            p.translate(px, py);
            // Stretches a circle of radius ry into an ellipse rx wide. The gradient is stretched
            // along with it, so the puff stays soft at its ends. rx is at least 90 and ry at most
            // 44, so puffs lie flat.
            p.scale(rx / ry, 1);
            // The bright centre sits a quarter of the radius below the middle, which lights the
            // puff from underneath.
            QRadialGradient g(QPointF(0, ry * 0.25), ry);
            g.setColorAt(0, withAlpha(c, static_cast<int>(rng.range(70, 130))));
            g.setColorAt(0.6, withAlpha(c, 40));
            g.setColorAt(1, withAlpha(c, 0));
            p.setBrush(g);
            p.drawEllipse(QPointF(0, 0), ry, ry);
            p.restore();
        }
    }
}

void paintSun(QPainter& p, const Scene& s) {
    // Works inwards from a glow of 528 pixels to one of 264 and then the disc. The disc's stops
    // are all opaque, so it covers any cloud behind it and has a firm edge, unlike the glows.
    glow(p, s.sun, s.sunRadius * 3.2, QColor(255, 214, 150), 0.9);
    glow(p, s.sun, s.sunRadius * 1.6, QColor(255, 240, 200), 1.0);
    p.save();
    p.translate(s.sun);
    p.scale(1, squeeze);
    QRadialGradient disc(QPointF(0, 0), s.sunRadius);
    disc.setColorAt(0, QColor(255, 255, 245));
    disc.setColorAt(0.75, QColor(255, 244, 200));
    disc.setColorAt(1, QColor(255, 214, 140));
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QPointF(0, 0), s.sunRadius, s.sunRadius);
    p.restore();
}

// One mountain range. paintHero fills the fields by position, so their order matters and new ones
// belong at the end. With the default valley the depth of 0 cancels the dip and the width of 1
// avoids a division by zero.
struct Range {
    double base;   // y of the range's foot
    double height; // tallest crest above the foot
    double scale;  // pixels per noise unit
    uint32_t seed;
    QColor crest; // colour at the crests
    QColor foot;  // colour at the foot
    double sharpness;
    double valleyX = 0;
    double valleyWidth = 1;
    double valleyDepth = 0;
};

// Builds a closed outline: up from the bottom at the left, along the crest in steps of 3 pixels,
// and down at the right. It runs 10 pixels past both sides so that no end shows.
QPainterPath rangePath(const Range& r, double bottom) {
    QPainterPath path;
    path.moveTo(-10, bottom);
    for (int x = -10; x <= heroW + 10; x += 3) {
        double n = ridge(x / r.scale, r.seed, 6, r.sharpness);
        // A broad swell so the range has a few dominant peaks instead of even teeth.
        double swell = 0.45 + 0.55 * valueNoise(x / (r.scale * 2.3), r.seed + 7);
        // A valley where the sun goes down.
        double dx = (x - r.valleyX) / r.valleyWidth;
        // A bell-shaped dip. With depth 0.8 and width 520 the crest keeps 0.2 of its height at the
        // centre and 0.71 of it 520 pixels away.
        double valley = 1 - r.valleyDepth * std::exp(-dx * dx);
        // Noise, swell and valley are each at most 1, so the crest cannot rise above base -
        // height. paintRange relies on this when it starts its gradient there. The power of 1.5
        // lowers middling heights more than the tall ones.
        path.lineTo(x, r.base - r.height * std::pow(n, 1.5) * swell * valley);
    }
    path.lineTo(heroW + 10, bottom);
    path.closeSubpath();
    return path;
}

// Fills the outline from crest to foot colour; below the base the foot colour simply continues
// down to bottom. A hazeAlpha of 0 leaves out the mist.
void paintRange(QPainter& p, const Range& r, double bottom, double hazeAlpha, const QColor& haze) {
    QLinearGradient g(0, r.base - r.height, 0, r.base);
    g.setColorAt(0, r.crest);
    g.setColorAt(1, r.foot);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawPath(rangePath(r, bottom));
    if (hazeAlpha > 0) {
        // Mist settling at the foot of the range.
        QLinearGradient mist(0, r.base - r.height * 0.45, 0, r.base);
        // The mist is a plain rectangle across the full width, not clipped to the range, so it
        // also veils whatever shows through the gaps.
        mist.setColorAt(0, withAlpha(haze, 0));
        mist.setColorAt(1, withAlpha(haze, static_cast<int>(hazeAlpha)));
        p.setBrush(mist);
        p.drawRect(QRectF(0, r.base - r.height * 0.45, heroW, r.height * 0.45 + 2));
    }
}

// Battlements along the top of a wall or tower from x0 to x1.
void crenellate(QPainterPath& path, double x0, double x1, double top, double merlon) {
    // Fits a whole number of merlons, at least two, then spreads them evenly. The 660 pixel wall
    // with merlon 14 gets 26, each 25.4 pixels apart and 15.2 wide, with a fifth of a step left
    // free on either side.
    int count = std::max(2, static_cast<int>((x1 - x0) / (merlon * 1.8)));
    double step = (x1 - x0) / count;
    for (int i = 0; i < count; ++i) {
        double mx = x0 + i * step + step * 0.2;
        path.addRect(QRectF(mx, top - merlon * squeeze, step * 0.6, merlon * squeeze + 1));
    }
}

struct Tower {
    // x is the middle of the tower, not its left edge.
    double x, width, top; // top of the body; the roof rises above it
    double roof;          // roof height before the squeeze; 0 for battlements
};

// The castle on its crag: a tall keep, round towers with conical roofs, curtain walls.
void paintCastle(QPainter& p, const Scene& s, std::vector<QRectF>& windows) {
    // Walls and towers are measured upwards from this line, 70 pixels above the horizon, and reach
    // 40 below it. The overlap sinks their feet into the uneven crag so that no gap opens.
    const double ground = s.horizon - 70;
    const double cx = heroW * 0.785;
    QColor body(44, 22, 56);
    QColor rim(255, 150, 110);

    // The crag, falling to the water on both sides.
    QPainterPath crag;
    crag.moveTo(cx - 620, s.horizon + 4);
    for (int i = 0; i <= 80; ++i) {
        double t = i / 80.0;
        double x = cx - 620 + t * 1240;
        // Starts and ends at the water and rises steeply between: a tenth of the way across it has
        // reached 0.49. At t = 1 the sine is still a hair above zero, because the double pi is
        // slightly less than the true one; a negative base would give NaN.
        double shape = std::pow(std::sin(t * pi), 0.6);
        double rough = (ridge(x / 60.0, 91, 4, 0.7) - 0.5) * 40;
        // The roughness is scaled by the same shape, so it dies away at both ends and the crag
        // meets the waterline cleanly.
        crag.lineTo(x, s.horizon + 4 - shape * (s.horizon - ground + 30) + rough * shape);
    }
    crag.lineTo(cx + 620, s.horizon + 4);
    crag.closeSubpath();
    QLinearGradient cragFill(0, ground, 0, s.horizon);
    cragFill.setColorAt(0, QColor(58, 28, 64));
    cragFill.setColorAt(1, QColor(34, 18, 46));
    p.setPen(Qt::NoPen);
    p.setBrush(cragFill);
    p.drawPath(crag);

    const Tower towers[] = {
        {cx - 330, 70, ground - 150 * squeeze, 90},  {cx - 180, 90, ground - 250 * squeeze, 120},
        {cx - 40, 130, ground - 380 * squeeze, 150}, {cx + 120, 80, ground - 280 * squeeze, 110},
        {cx + 260, 70, ground - 170 * squeeze, 0},   {cx + 75, 44, ground - 430 * squeeze, 120},
    };
    QPainterPath castle;
    // Curtain walls between the outer towers.
    double wallTop = ground - 95 * squeeze;
    // The wall runs between the centres of the two outermost towers, whose bodies then cover its
    // ends.
    castle.addRect(QRectF(cx - 330, wallTop, 660, ground - wallTop + 40));
    crenellate(castle, cx - 330, cx + 330, wallTop, 14);
    // Gatehouse block.
    double gateTop = ground - 140 * squeeze;
    castle.addRect(QRectF(cx - 95, gateTop, 110, ground - gateTop + 40));
    crenellate(castle, cx - 95, cx + 15, gateTop, 12);

    for (const Tower& t : towers) {
        castle.addRect(QRectF(t.x - t.width / 2, t.top, t.width, ground - t.top + 40));
        if (t.roof > 0) {
            double eave = t.width * 0.16;
            QPainterPath roof;
            // The eaves overhang the body by 16% of its width on each side, and the roof starts 2
            // pixels below the top so that the two overlap.
            roof.moveTo(t.x - t.width / 2 - eave, t.top + 2);
            roof.lineTo(t.x, t.top - t.roof * squeeze);
            roof.lineTo(t.x + t.width / 2 + eave, t.top + 2);
            roof.closeSubpath();
            castle.addPath(roof);
            // Spire and pennant.
            double tip = t.top - t.roof * squeeze;
            castle.addRect(QRectF(t.x - 2.5, tip - 40 * squeeze, 5, 40 * squeeze + 2));
            QPainterPath flag;
            flag.moveTo(t.x + 2, tip - 40 * squeeze);
            flag.lineTo(t.x + 48, tip - 33 * squeeze);
            flag.lineTo(t.x + 2, tip - 26 * squeeze);
            flag.closeSubpath();
            castle.addPath(flag);
        } else {
            crenellate(castle, t.x - t.width / 2 - 6, t.x + t.width / 2 + 6, t.top, 13);
            castle.addRect(QRectF(t.x - t.width / 2 - 6, t.top - 2, t.width + 12, 14));
        }
        // Narrow lit windows, a few per tower.
        Rng rng(static_cast<uint64_t>(t.x));
        // The generator is seeded from the tower's own position, so changing one tower leaves the
        // windows of the others as they were. Rows are spaced by a fixed distance, and even the
        // lowest tower gets one try.
        int rows = std::max(1, static_cast<int>((ground - t.top) / (70 * squeeze)));
        for (int r = 0; r < rows; ++r) {
            // About a third of the windows stay dark. The draw is made for each row before
            // anything is added.
            if (rng.uniform() < 0.35)
                continue;
            double wy = t.top + 30 * squeeze + r * 70 * squeeze;
            if (wy > ground - 40)
                break;
            windows.emplace_back(t.x - 6, wy, 12, 20 * squeeze);
        }
    }
    Rng wallRng(5);
    for (int i = 0; i < 9; ++i) {
        double wx = cx - 300 + wallRng.uniform() * 600;
        if (wallRng.uniform() < 0.5)
            windows.emplace_back(wx, wallTop + 30 * squeeze, 10, 14 * squeeze);
    }
    // The pieces overlap, and the winding rule counts an overlap as inside where the default rule
    // would punch a hole. It works because the pieces all run clockwise; one drawn the other way
    // would cancel what it overlaps. Simplifying then merges them into a single outline.
    castle.setFillRule(Qt::WindingFill);
    castle = castle.simplified();

    // A thin rim of sunset light on the side facing the sun, then the dark body.
    p.setBrush(withAlpha(rim, 170));
    // The shape is first painted shifted left and up, towards the sun. The opaque body then covers
    // all but a sliver, 5 pixels wide on the left and 2 high on top.
    p.drawPath(castle.translated(-5, -2));
    p.setBrush(body);
    p.drawPath(castle);

    // Light falls on the sunward faces.
    QLinearGradient side(cx - 360, 0, cx + 360, 0);
    // The tint is gone at the middle of the castle, and the last stop carries on from there, so
    // the right half stays dark.
    side.setColorAt(0, QColor(150, 70, 100, 70));
    side.setColorAt(0.5, QColor(150, 70, 100, 0));
    p.setBrush(side);
    p.drawPath(castle);

    // The gate.
    QPainterPath gate;
    gate.addRoundedRect(QRectF(cx - 62, ground - 70 * squeeze + 14, 44, 70 * squeeze), 22, 22 * squeeze);
    p.setBrush(QColor(255, 170, 90, 200));
    p.drawPath(gate);

    // Painted after the body and the side light so that nothing dims them. Everything in the
    // vector is drawn, including what the caller may have put there. As the lake is painted later,
    // it mirrors these lights too.
    for (const QRectF& w : windows) {
        glow(p, w.center(), 26, QColor(255, 190, 90), 0.55);
        p.setBrush(QColor(255, 214, 130));
        p.drawRoundedRect(w, 4, 4);
    }
}

// Draws one tree, with groundY as its foot. It sets no pen and depends on the caller having turned
// outlines off. The seed varies only the widths of the tiers.
void paintPines(QPainter& p, double x, double groundY, double height, const QColor& colour, uint64_t seed) {
    Rng rng(seed);
    QPainterPath tree;
    double w = height * 0.28;
    int tiers = 5;
    for (int i = 0; i < tiers; ++i) {
        double t0 = i / static_cast<double>(tiers);
        double top = groundY - height + t0 * height * 0.82;
        double bottom = top + height * 0.32;
        // The half-width grows from 0.48 of w in the top tier to all of w in the lowest, give or
        // take 10%.
        double half = w * (0.35 + 0.65 * (i + 1) / tiers) * rng.range(0.9, 1.1);
        tree.moveTo(x, top);
        tree.lineTo(x + half, bottom);
        tree.lineTo(x - half, bottom);
        tree.closeSubpath();
    }
    tree.addRect(QRectF(x - w * 0.06, groundY - height * 0.2, w * 0.12, height * 0.2 + 4));
    p.setBrush(colour);
    p.drawPath(tree);
}

// The lake mirrors what stands above the far shore, rippled, darker and bluer with depth.
void paintLake(QImage& img, const Scene& s) {
    // Expects a 32-bit image of the full hero size with everything above this row finished, and no
    // painter active on it, since pixels are written directly.
    const int top = static_cast<int>(s.horizon);
    QImage above = img.copy(0, 0, heroW, top);
    const QColor deep(20, 14, 42);
    for (int y = top; y < heroH; ++y) {
        double d = y - top;
        // Runs from 0 at the far shore to just under 1 at the bottom edge; ripple size, darkening
        // and blue tint all follow from it.
        double depth = d / (heroH - top);
        auto* out = reinterpret_cast<QRgb*>(img.scanLine(y));
        // Ripples grow toward the viewer.
        double amp = 2 + depth * 28;
        double wave = std::sin(d * 0.21) * 0.6 + std::sin(d * 0.047 + 1.3) * 0.4;
        // Going down the lake reads upwards in the picture, at 0.92 rows for each row, so the
        // reflection is slightly stretched. The bottom row, 644 below the shore, mirrors a row
        // near 527.
        double srcYf = top - 1 - d * 0.92 + wave * 4;
        // The ripple can point below the shore: in the first row it adds 1.5 to 1119, which would
        // read row 1120, just past the copy.
        int srcY = std::clamp(static_cast<int>(srcYf), 0, top - 1);
        const auto* src = reinterpret_cast<const QRgb*>(above.constScanLine(srcY));
        double darken = 0.78 - depth * 0.35;
        double streak = 0.5 + 0.5 * std::sin(d * 0.9 + std::sin(d * 0.13) * 3);
        for (int x = 0; x < heroW; ++x) {
            // Shifts vary slowly along a row, so lit windows stay short dashes instead of chevrons.
            double shift =
                amp * (0.75 * std::sin(d * 0.06 + x * 0.0007) + 0.25 * std::sin(d * 0.45)) * (0.6 + 0.4 * streak);
            // The shift is at most amp, so up to 30 pixels near the viewer. Without the clamp the
            // columns at both edges would read outside the row.
            int sx = std::clamp(x + static_cast<int>(shift), 0, heroW - 1);
            QRgb c = src[sx];
            double r = qRed(c) * darken, g = qGreen(c) * darken * 0.95, b = qBlue(c) * darken * 1.05 + 6;
            // Reaches 1 at a depth of 0.87, so about the last 84 rows are plain deep colour, apart
            // from what is painted over them below.
            double k = std::min(1.0, depth * 1.15);
            r = r * (1 - k) + deep.red() * k;
            g = g * (1 - k) + deep.green() * k;
            b = b * (1 - k) + deep.blue() * k;
            out[x] = qRgb(std::clamp(static_cast<int>(r), 0, 255), std::clamp(static_cast<int>(g), 0, 255),
                          std::clamp(static_cast<int>(b), 0, 255));
        }
    }

    // Opened only once the direct pixel writing is over. It closes when the function returns,
    // which leaves the image free for the next painter.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The sun's path of light across the water.
    Rng rng(33);
    for (int i = 0; i < 900; ++i) {
        // The power gathers the dashes near the far shore. The same t then makes them spread
        // wider, longer, thicker and fainter as they come closer.
        double t = std::pow(rng.uniform(), 1.3);
        double y = top + 6 + t * (heroH - top) * 0.85;
        double spread = 70 + t * 520;
        // Multiplying two draws crowds the dashes around the line below the sun; a single draw
        // would spread them evenly across the band.
        double x = s.sun.x() + rng.range(-1, 1) * spread * rng.uniform();
        double len = rng.range(30, 150) * (1 + t * 1.5);
        double th = rng.range(2.5, 6) * (1 + t);
        int alpha = static_cast<int>(rng.range(90, 230) * (1 - t * 0.75));
        p.setBrush(QColor(255, rng.uniform() < 0.5 ? 214 : 186, 140, alpha));
        p.drawRoundedRect(QRectF(x - len / 2, y, len, th), th / 2, th / 2);
    }
    // Faint pink glints elsewhere.
    for (int i = 0; i < 500; ++i) {
        double y = top + 6 + rng.uniform() * (heroH - top) * 0.9;
        double x = rng.uniform() * heroW;
        double len = rng.range(40, 220);
        p.setBrush(QColor(255, 150, 170, static_cast<int>(rng.range(20, 60))));
        p.drawRect(QRectF(x, y, len, rng.range(2, 4)));
    }
    // Mist hanging on the water along the far shore.
    QLinearGradient mist(0, top - 30, 0, top + 60);
    // Clear at both ends and densest 10 pixels below the shore row, so it softens the seam between
    // land and water from both sides.
    mist.setColorAt(0, QColor(255, 190, 150, 0));
    mist.setColorAt(0.45, QColor(255, 190, 150, 80));
    mist.setColorAt(1, QColor(255, 190, 150, 0));
    p.fillRect(QRectF(0, top - 30, heroW, 90), mist);
}

void paintShore(QPainter& p) {
    QColor land(16, 10, 28);
    // Low banks at both edges of the picture.
    QPainterPath left;
    left.moveTo(-10, heroH);
    left.lineTo(-10, heroH * 0.80);
    for (int i = 0; i <= 40; ++i) {
        double t = i / 40.0;
        double x = t * heroW * 0.30;
        // The bank starts at 0.80 of the height and reaches the bottom edge at 30% of the width.
        // The power keeps it high near the side and the sine adds small bumps of up to 8 pixels.
        left.lineTo(x, heroH * 0.80 + std::pow(t, 1.7) * heroH * 0.2 + std::sin(t * 17) * 8);
    }
    left.lineTo(heroW * 0.30, heroH);
    left.closeSubpath();
    QPainterPath right;
    right.moveTo(heroW + 10, heroH);
    right.lineTo(heroW + 10, heroH * 0.84);
    for (int i = 0; i <= 40; ++i) {
        double t = i / 40.0;
        double x = heroW - t * heroW * 0.24;
        right.lineTo(x, heroH * 0.84 + std::pow(t, 1.6) * heroH * 0.16 + std::sin(t * 13) * 7);
    }
    // 0.76 is 1 minus the 0.24 used in the loop; the two must change together or the bank gets a
    // slanted end.
    right.lineTo(heroW * 0.76, heroH);
    right.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(land);
    p.drawPath(left);
    p.drawPath(right);

    Rng rng(77);
    for (int i = 0; i < 22; ++i) {
        double x = rng.range(-40, heroW * 0.2);
        // Trees further in stand lower: at x = 576 the foot is 88 pixels below the bank's starting
        // height, plus the fixed 30.
        double base = heroH * 0.80 + (x / (heroW * 0.3)) * heroH * 0.1 + 30;
        paintPines(p, x, base, rng.range(150, 320) * squeeze, land, rng.next());
    }
    for (int i = 0; i < 16; ++i) {
        double x = heroW - rng.range(-40, heroW * 0.15);
        double base = heroH * 0.84 + ((heroW - x) / (heroW * 0.24)) * heroH * 0.08 + 30;
        paintPines(p, x, base, rng.range(140, 280) * squeeze, land, rng.next());
    }
}

QImage paintHero() {
    // The image starts with undefined pixels. The sky fills the rows down to the horizon and the
    // lake overwrites the rest, so leaving out either would show garbage.
    QImage img(heroW, heroH, QImage::Format_RGB32);
    Scene s;
    {
        // The block ends this painter before paintLake touches the pixels and opens a painter of
        // its own, as an image can have only one at a time.
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        paintSky(p, s);
        paintClouds(p, s);
        paintSun(p, s);

        const QColor haze(255, 170, 140);
        const double bottom = s.horizon + 6;
        const double sx = s.sun.x();
        // Ranges go from far to near, each covering the last: lower, darker and less hazy towards
        // the viewer. The valleys sit at or near the sun's x, so the peaks do not hide it.
        paintRange(p, {s.horizon - 150, 600, 460, 11, QColor(206, 104, 136), QColor(240, 150, 132), 0.8, sx, 520, 0.8},
                   bottom, 120, haze);
        // Light scattered in the air in front of the farthest peaks.
        glow(p, s.sun, 900, QColor(255, 170, 120), 0.35);
        paintRange(
            p, {s.horizon - 50, 430, 320, 23, QColor(150, 64, 118), QColor(204, 108, 122), 0.75, sx - 250, 700, 0.55},
            bottom, 110, haze);
        paintRange(p, {s.horizon + 2, 250, 240, 37, QColor(96, 40, 90), QColor(134, 60, 100), 0.65, sx, 600, 0.5},
                   bottom, 90, haze);
        std::vector<QRectF> windows;
        // Comes after the three mountain ranges and before the low foothills, which are painted
        // over the foot of the crag.
        paintCastle(p, s, windows);
        paintRange(p, {s.horizon + 4, 120, 150, 53, QColor(58, 26, 66), QColor(70, 34, 76), 0.5}, bottom, 0, haze);
    }
    // The order decides what is mirrored: everything painted so far is, while the banks and pines
    // of paintShore come later and are not.
    paintLake(img, s);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        paintShore(p);
        // A soft vignette keeps the eye in the middle.
        QRadialGradient v(QPointF(heroW * 0.55, heroH * 0.5), heroW * 0.75);
        // Nothing is darkened within 1584 pixels of the centre. The left corners, 2289 away, get
        // an alpha of about 81; the full 150 would lie outside the picture.
        v.setColorAt(0.55, QColor(10, 6, 24, 0));
        v.setColorAt(1, QColor(10, 6, 24, 150));
        p.fillRect(img.rect(), v);
    }
    return img;
}

// The stylised "B": a stem and two bowls with their counters cut out.
QPainterPath letterB(const QRectF& box) {
    double w = box.width(), h = box.height();
    double stroke = w * 0.30;
    QPainterPath outer;
    // The stem also fills the left corners that the rounding of the two bowls takes away.
    outer.addRect(QRectF(box.left(), box.top(), stroke * 1.2, h));
    double upperH = h * 0.47;
    outer.addRoundedRect(QRectF(box.left(), box.top(), w * 0.88, upperH), upperH * 0.48, upperH * 0.48);
    outer.addRoundedRect(QRectF(box.left(), box.top() + upperH - stroke * 0.35, w, h - upperH + stroke * 0.35),
                         (h - upperH) * 0.5, (h - upperH) * 0.5);
    outer.setFillRule(Qt::WindingFill);
    // Stem and bowls overlap, the bowls by about a third of a stroke. They are merged into one
    // outline first so that the counters can be cut from a single shape.
    outer = outer.simplified();

    double ct = stroke * 0.62; // the counters sit inside the strokes
    QPainterPath holes;
    // For the 130 by 196 box the holes span y 170 to 218 and 251 to 318. That leaves a bar of
    // about 34 between them and 24 above and below.
    QRectF upperHole(box.left() + stroke, box.top() + ct, w * 0.88 - stroke - ct, upperH - 2 * ct + stroke * 0.1);
    QRectF lowerHole(box.left() + stroke, box.top() + upperH + ct * 0.55, w - stroke - ct, h - upperH - ct * 1.55);
    holes.addRoundedRect(upperHole, upperHole.height() * 0.45, upperHole.height() * 0.45);
    holes.addRoundedRect(lowerHole, lowerHole.height() * 0.45, lowerHole.height() * 0.45);
    return outer.subtracted(holes);
}

// Straight sides down to 42% of the height, then two mirrored curves that meet in the bottom
// point. The first control point lies straight below each side, so side and curve join without a
// corner.
QPainterPath shieldPath(const QRectF& r) {
    QPainterPath path;
    double cx = r.center().x();
    path.moveTo(r.left(), r.top());
    path.lineTo(r.right(), r.top());
    path.lineTo(r.right(), r.top() + r.height() * 0.42);
    path.cubicTo(r.right(), r.top() + r.height() * 0.78, cx + r.width() * 0.18, r.bottom() - r.height() * 0.06, cx,
                 r.bottom());
    path.cubicTo(cx - r.width() * 0.18, r.bottom() - r.height() * 0.06, r.left(), r.top() + r.height() * 0.78, r.left(),
                 r.top() + r.height() * 0.42);
    path.closeSubpath();
    return path;
}

// One sword pointing up (towards -y) whose blade crosses the origin: its point is
// `tip` above it and its guard `guard` below it.
void paintSword(QPainter& p, double tip, double guard) {
    const QColor gold(245, 196, 81);
    const QColor goldDark(176, 122, 36);
    const QColor outline(58, 40, 24);
    double bw = 26;
    QPainterPath b;
    b.moveTo(0, -tip);
    // The point tapers over 1.8 blade widths, about 47 pixels, and from there the blade keeps its
    // full width down to the guard.
    b.lineTo(bw / 2, -tip + bw * 1.8);
    b.lineTo(bw / 2, guard);
    b.lineTo(-bw / 2, guard);
    b.lineTo(-bw / 2, -tip + bw * 1.8);
    b.closeSubpath();
    QLinearGradient steel(-bw / 2, 0, bw / 2, 0);
    steel.setColorAt(0, QColor(236, 242, 250));
    steel.setColorAt(0.5, QColor(196, 208, 226));
    // Two stops almost on top of each other give a hard change from light to dark, which reads as
    // the ridge along the blade.
    steel.setColorAt(0.51, QColor(132, 146, 170));
    steel.setColorAt(1, QColor(100, 112, 138));
    p.setPen(QPen(QColor(40, 46, 70), 3));
    p.setBrush(steel);
    p.drawPath(b);

    p.setPen(QPen(outline, 3));
    p.setBrush(QColor(104, 56, 38));
    // The grip is drawn before the guard and the pommel, which cover its two ends.
    p.drawRoundedRect(QRectF(-9, guard + 14, 18, 62), 5, 5);
    p.setPen(QPen(goldDark, 3));
    p.setBrush(gold);
    p.drawRoundedRect(QRectF(-58, guard, 116, 20), 8, 8);
    p.drawEllipse(QPointF(0, guard + 86), 16, 16);
}

QImage paintIcon() {
    const int size = 512;
    QImage img(size, size, QImage::Format_ARGB32);
    // A new image holds undefined pixels; without this the area around the emblem would not be
    // transparent.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    const QColor gold(245, 196, 81);
    const QColor goldDark(176, 122, 36);
    const QColor navy(15, 15, 35);

    // Crossed swords behind the shield; their points and pommels show at the corners.
    for (int side : {-1, 1}) {
        p.save();
        p.translate(256, 250);
        // The rotation is about the point where the blades cross. On the second pass the tip lands
        // near (430, 70) and the pommel near (78, 434), both inside the 512 pixel square.
        p.rotate(side * 44);
        paintSword(p, 250, 170);
        p.restore();
    }

    QRectF shieldRect(116, 74, 280, 350);
    QPainterPath shield = shieldPath(shieldRect);
    // Soft drop shadow.
    p.save();
    p.translate(0, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawPath(shield);
    p.restore();

    // Gold rim, then the field.
    QLinearGradient rim(0, shieldRect.top(), 0, shieldRect.bottom());
    rim.setColorAt(0, QColor(255, 226, 140));
    rim.setColorAt(0.5, gold);
    rim.setColorAt(1, goldDark);
    p.setPen(QPen(QColor(90, 56, 18), 4));
    p.setBrush(rim);
    p.drawPath(shield);

    // The same shape in a smaller rectangle, leaving a gold border of about 18 pixels showing
    // around it.
    QPainterPath field = shieldPath(shieldRect.adjusted(18, 18, -18, -22));
    QLinearGradient blue(0, shieldRect.top(), 0, shieldRect.bottom());
    blue.setColorAt(0, QColor(30, 120, 200));
    blue.setColorAt(0.55, QColor(22, 33, 62));
    blue.setColorAt(1, navy);
    p.setPen(QPen(QColor(90, 56, 18), 3));
    p.setBrush(blue);
    p.drawPath(field);

    // A sheen across the upper field.
    QPainterPath sheen;
    // The ellipse ends at y = 244, exactly where its gradient has faded out. It is cut to the
    // field so that the gold rim gets no sheen.
    sheen.addEllipse(QRectF(shieldRect.left() - 40, shieldRect.top() - 160, shieldRect.width() + 80, 330));
    QLinearGradient sheenFill(0, shieldRect.top(), 0, shieldRect.top() + 170);
    sheenFill.setColorAt(0, QColor(255, 255, 255, 60));
    sheenFill.setColorAt(1, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(sheenFill);
    p.drawPath(sheen.intersected(field));

    QPainterPath b = letterB(QRectF(194, 146, 130, 196));
    p.save();
    p.translate(5, 7);
    // Uses the outline setting left by the sheen step, which is none, so the shadow has no border.
    p.setBrush(QColor(0, 0, 0, 120));
    p.drawPath(b);
    p.restore();
    // 146 and 342 are the top and bottom of the letter's box above and must move with it.
    QLinearGradient letter(0, 146, 0, 342);
    letter.setColorAt(0, QColor(255, 236, 170));
    letter.setColorAt(0.5, gold);
    letter.setColorAt(1, QColor(214, 150, 48));
    p.setPen(QPen(QColor(90, 56, 18), 4));
    p.setBrush(letter);
    p.drawPath(b);

    // A small gem at the top of the rim.
    QPainterPath gem;
    gem.moveTo(256, 50);
    gem.lineTo(282, 76);
    gem.lineTo(256, 102);
    gem.lineTo(230, 76);
    gem.closeSubpath();
    QLinearGradient gemFill(230, 50, 282, 102);
    gemFill.setColorAt(0, QColor(140, 220, 255));
    gemFill.setColorAt(1, QColor(14, 165, 233));
    p.setPen(QPen(QColor(90, 56, 18), 4));
    p.setBrush(gemFill);
    p.drawPath(gem);
    // Painting is finished here, before the image is handed to the caller.
    p.end();
    return img;
}

// Names the format outright, so the file's suffix does not decide it. A negative quality keeps the
// writer's default. On failure the reason goes to stderr and the caller picks the exit status.
bool save(const QImage& image, const char* path, const char* format, int quality) {
    QImageWriter writer(QString::fromLocal8Bit(path), format);
    if (quality >= 0)
        writer.setQuality(quality);
    writer.setOptimizedWrite(true);
    writer.setProgressiveScanWrite(false);
    if (!writer.write(image)) {
        std::fprintf(stderr, "cannot write %s: %s\n", path, writer.errorString().toLocal8Bit().constData());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the JPEG writer is a plugin found through the application
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: paint_artwork HERO.jpg ICON.png [ICON.ico]\n");
        return 2;
    }
    // Stops at the first picture that cannot be written, with status 1; wrong usage gives 2. Files
    // written before that stay in place.
    if (!save(paintHero(), argv[1], "jpg", 92))
        return 1;
    QImage icon = paintIcon();
    if (!save(icon, argv[2], "png", -1))
        return 1;
    // The Windows executable's icon: the same emblem at the largest size an .ico holds.
    if (argc == 4 && !save(icon.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation), argv[3], "ico", -1))
        return 1;
    return 0;
}
