/*
 * Turns audio levels into the pixel layout of a two-bar level meter. A fraction of full scale
 * becomes an integer level, then decibels, then a target bar height on the Max_dB..Bottom_dB
 * scale. levelNextHeight lets the shown height sink toward that target by the fall step.
 * computeLevelGraphGeometry derives the rectangles, gradient spans, separator rows and dB labels
 * from the size, the params and both shown heights.
 */
#include "levelgraph_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace {

constexpr int kMargin = 5;       // M
constexpr int kGap = 2;          // G: between separators, with the separator's 1 pixel a step of 3
constexpr int kSegmentStep = 3;  // Q
constexpr int kLabelHeight = 10;
constexpr int kLabelOverhang = 4;  // the label box reaches this far over each bar

// Round with halves to even, held well inside int so that odd scales cannot overflow.
int roundEven(double Value) {
    if (std::isnan(Value)) return 0;
    return static_cast<int>(std::nearbyint(std::clamp(Value, -1e8, 1e8)));
}

}  // namespace

int levelFromFraction(double Value) {
    // NaN fails this test too, so it reads as silence; fractions above 2.0 are capped.
    if (!(Value > 0)) return 0;
    return roundEven(std::min(Value, 2.0) * kLevelFullScale);
}

double levelToDecibel(int Level, int Bottom_dB) {
    // Silence lands one dB under the bottom, giving a target just below zero instead of log10(0).
    if (Level <= 0) return Bottom_dB - 1.0;
    return 20.0 * std::log10(static_cast<double>(Level) / kLevelFullScale);
}

// Example: Height 100 gives (90 / 3) * 3 - 1 = 89; a height of 10 or less gives 0.
int levelBarHeight(int Height) { return std::max(((Height - 2 * kMargin) / kSegmentStep) * kSegmentStep - 1, 0); }

int levelFallStep(int BarHeight) { return roundEven(BarHeight / 15.0); }

int levelTargetHeight(int Level, int BarHeight, const LevelGraphParams& Params) {
    const int range = Params.Bottom_dB - Params.Max_dB;
    if (range >= 0) return 0;
    const double db = levelToDecibel(Level, Params.Bottom_dB);
    // Example on Max_dB 0, Bottom_dB -60 and a bar of 89: full scale gives 89, -6.02 dB gives 89 -
    // 9 = 80, and silence (-61 dB) gives -1.
    return BarHeight - roundEven((db - Params.Max_dB) * BarHeight / range);
}

int levelNextHeight(int Displayed, int Target, int FallStep) {
    if (Target >= Displayed) return Target;
    // Never below the target: a bar that went quiet comes to rest just under the scale.
    return std::max(Target, Displayed - FallStep);
}

QGradientStops levelGraphBlend(const QColor& Top, const QColor& Bottom) {
    // Ten evenly spaced stops; each factor is how far from Top toward Bottom, so stop 0 is Top and
    // the last three are Bottom.
    static constexpr double kFactors[] = {0, 0.7, 0.7, 0.8, 0.9, 0.9, 0.9, 1.0, 1.0, 1.0};
    QGradientStops stops;
    constexpr int n = static_cast<int>(std::size(kFactors));
    for (int i = 0; i < n; ++i) {
        const double f = kFactors[i];
        const auto mix = [f](int a, int b) { return roundEven(a + (b - a) * f); };
        stops.append(
            {static_cast<double>(i) / (n - 1),
             QColor(mix(Top.red(), Bottom.red()), mix(Top.green(), Bottom.green()), mix(Top.blue(), Bottom.blue()))});
    }
    return stops;
}

LevelGraphGeometry computeLevelGraphGeometry(QSize Size, const LevelGraphParams& Params, int LeftHeight,
                                             int RightHeight) {
    const int w = Size.width();
    const int h = Size.height();
    LevelGraphGeometry g;
    const int m = kMargin;
    g.margin = m;
    g.barHeight = levelBarHeight(h);
    g.fallStep = levelFallStep(g.barHeight);
    // Example: width 90 gives bars of 20, the right one at x 65, leaving 40 pixels between them
    // for labels.
    g.barWidth = std::max(roundEven((w - 2 * m) / 4.0), 0);
    const int b = g.barHeight;
    const int bw = g.barWidth;
    const int range = Params.Bottom_dB - Params.Max_dB;
    g.validRange = range < 0;

    g.frame = QRect(0, 0, w - 1, h - 1);
    const int rightX = w - m - bw;
    g.leftTrack = QRect(m, m, bw, b);
    g.rightTrack = QRect(rightX, m, bw, b);
    g.leftBarFrame = QRect(m - 1, m - 1, bw + 1, b + 1);
    g.rightBarFrame = QRect(rightX - 1, m - 1, bw + 1, b + 1);
    g.trackGradientTop = m;
    g.trackGradientBottom = m + b;
    g.levelGradientTop = m - 1;
    g.levelGradientBottom = m - 1 + b;

    const auto litRect = [&](int x, int displayed) {
        int top = std::max(b - displayed, 0);
        // A partly reached segment lights whole: displayed 40 on a bar of 89 gives top 49, snapped
        // to 48.
        if (!Params.SmoothLevel) top = (top / kSegmentStep) * kSegmentStep;
        // A shown height of zero or below, such as -1 for silence, gives an empty rect.
        if (!g.validRange || b - top <= 0) return QRect();
        return QRect(x, m + top, bw, b - top);
    };
    g.leftLevel = litRect(m, LeftHeight);
    g.rightLevel = litRect(rightX, RightHeight);

    if (!Params.SmoothLevel) {
        // Example: a bar of 89 gives n = 30, and the rows kept are 7, 10, … 91.
        const int n = roundEven(b / double(1 + kGap));
        for (int i = 0; i <= n + 3; ++i) {
            const int y = 1 + i * (1 + kGap);
            if (y > m && y <= b + 3) g.separatorYs.append(y);
        }
    }

    if (!g.validRange) return g;
    const int t = Params.textHeight;
    const double boxX = m + bw - kLabelOverhang;
    const double boxW = (w - 2 * m - 2 * bw) + 2 * kLabelOverhang;
    double lastY = -100;
    for (int d = Params.Max_dB; d >= Params.Bottom_dB; --d) {
        if (d != Params.Max_dB && d > 0) continue;
        // Example: h 100, t 12 and scale 0..-60 make each dB 1.47 pixels, so after 0 at y 3 the
        // next spaced label is -13 at y 22.07, shown as "13".
        const double y = std::abs(d - Params.Max_dB) * double(h - t) / std::abs(range) + 3;
        const bool spaced = y - lastY > 1.5 * t;
        if (!spaced && d != 0) continue;
        // "0" is always shown; a label it would run into gives way to it.
        if (!spaced && !g.labels.isEmpty()) g.labels.removeLast();
        g.labels.append({d, QString::number(std::abs(d)), QRectF(boxX, y, boxW, kLabelHeight)});
        lastY = y;
    }
    if (Params.Max_dB > 0) {
        // Example: Max_dB 6, Bottom_dB -60, bar 89: 8.09 rounds to 8, snaps to 6, and the marker
        // sits at 9.
        int y0 = roundEven(-double(Params.Max_dB) * b / range);
        g.zeroMarker = true;
        g.zeroMarkerY = (y0 / kSegmentStep) * kSegmentStep + 3;
    }
    return g;
}
