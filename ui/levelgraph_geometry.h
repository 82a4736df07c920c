#pragma once
// The level meter's arithmetic without a widget: the dB scale, the fall-back of the displayed bar
// heights and every rectangle, line and label position TNqLevelGraph2 draws. The widget paints
// what computeLevelGraphGeometry returns; tests call it with any size.
//
// Pure functions, any thread.

#include <QColor>
#include <QGradientStops>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>

// A level as the meter holds it: 0..32768 for silence..full scale, larger when clipping.
inline constexpr int kLevelFullScale = 32768;

struct LevelGraphParams {
    int Bottom_dB = -30;
    int Max_dB = 0;
    bool SmoothLevel = false;
    // T: the height of a line of the scale's font + 2 (15 for an 11-pixel font).
    int textHeight = 15;
};

struct LevelGraphLabel {
    int dB = 0;
    QString text;  // |dB|, no minus sign
    QRectF box;    // the text is centred in it and may reach beyond its 10-pixel height
};

struct LevelGraphGeometry {
    int margin = 5;           // M
    int barHeight = 0;        // B: bar height in pixels, a multiple of the segment step less one
    int fallStep = 0;         // F: pixels a falling bar sinks per level update
    int barWidth = 0;         // BW
    bool validRange = false;  // Bottom_dB < Max_dB; otherwise no bars and no scale are drawn
    QRect frame;              // outer frame, drawn with a 1-pixel pen (covers width + 1 pixels)
    QRect leftTrack;          // the dim background tracks, filled
    QRect rightTrack;
    QRect leftBarFrame;  // drawn around the tracks with a 1-pixel pen
    QRect rightBarFrame;
    // The vertical extent of the two gradients (first colour at the top).
    int trackGradientTop = 0;
    int trackGradientBottom = 0;
    int levelGradientTop = 0;
    int levelGradientBottom = 0;
    QRect leftLevel;  // the lit part of each bar; empty when nothing is lit
    QRect rightLevel;
    QList<int> separatorYs;  // segment separators across both bars (none with SmoothLevel)
    QList<LevelGraphLabel> labels;
    bool zeroMarker = false;  // a line across both bars at 0 dB when the scale reaches above it
    int zeroMarkerY = 0;
};

// Round(Value × 32768) with halves to even; negative and NaN values give 0, and values beyond twice
// full scale are held there.
int levelFromFraction(double Value);

// 20 × log10(Level / 32768), or Bottom_dB − 1 for silence so that it lies just below the scale.
double levelToDecibel(int Level, int Bottom_dB);

// The bar height (B) and the fall step (F) for a control of the given height.
int levelBarHeight(int Height);
int levelFallStep(int BarHeight);

// The height in pixels a bar of BarHeight should show for Level: B − Round((dB − Max_dB) × B / R).
// Above full scale it exceeds B, below the scale it is negative; 0 when the range is empty.
int levelTargetHeight(int Level, int BarHeight, const LevelGraphParams& Params);

// One level update of a displayed height: a rise is shown at once, a fall sinks by FallStep.
int levelNextHeight(int Displayed, int Target, int FallStep);

// The gradient's blend: the share of the bottom colour rises quickly (0.7 one ninth down the bar).
QGradientStops levelGraphBlend(const QColor& Top, const QColor& Bottom);

LevelGraphGeometry computeLevelGraphGeometry(QSize Size, const LevelGraphParams& Params, int LeftHeight,
                                             int RightHeight);
