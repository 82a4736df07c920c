/*
 * Implements the stereo peak meter. Each level setter stores the raw fraction, converts it to the
 * 0..32768 scale, may latch HitTopLevel, and moves that channel's displayed height one step
 * towards its target. The other setters store a setting and repaint. paintEvent asks levelGeometry
 * for every rectangle, line and label, so all layout lives in computeLevelGraphGeometry and the
 * painting only fills and strokes what it gets. resizeEvent rescales the displayed heights so a
 * bar keeps its share of the new length.
 */
#include "nq_levelgraph2.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

TNqLevelGraph2::TNqLevelGraph2(QWidget* parent) : QWidget(parent) {
    // Every pixel is painted: Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// The value becomes a QColor component in paintEvent, hence the clamp: 300 is stored as 255 and -5
// as 0.
void TNqLevelGraph2::setBackgroundLevelIntensity(int Value) { backgroundLevelIntensity_ = std::clamp(Value, 0, 255); }

void TNqLevelGraph2::setSmoothLevel(bool Value) {
    smoothLevel_ = Value;
    update();
}

void TNqLevelGraph2::setBottom_dB(int Value) {
    bottomDb_ = Value;
    update();
}

void TNqLevelGraph2::setMax_dB(int Value) {
    maxDb_ = Value;
    update();
}

void TNqLevelGraph2::setLevelL(float Value) { updateChannel(Value, levelL_, leftLev_, fll_); }

void TNqLevelGraph2::setLevelR(float Value) { updateChannel(Value, levelR_, rightLev_, frl_); }

// Stored, Lev and Displayed are one channel's own fields passed by reference, so one body serves
// both channels. The latch is only ever set here; ClearHitTopLevel is what clears it.
void TNqLevelGraph2::updateChannel(float Value, float& Stored, int& Lev, int& Displayed) {
    Stored = Value;
    Lev = levelFromFraction(Value);
    if (Lev > kLevelFullScale) hitTopLevel_ = true;
    // The fall-back advances here, once per level update, not per paint: exposes, resizes and
    // grabs repaint at any rate and must not speed up the fall.
    const int b = levelBarHeight(height());
    // The target comes from the converted level and the bar length b; the fall step also depends
    // on b, so a longer bar falls by more pixels per update.
    Displayed = levelNextHeight(Displayed, levelTargetHeight(Lev, b, params()), levelFallStep(b));
    update();
}

void TNqLevelGraph2::ClearHitTopLevel() {
    hitTopLevel_ = false;
    update();
}

void TNqLevelGraph2::Reset() {
    leftLev_ = rightLev_ = 0;
    fll_ = frl_ = 0;
    update();
}

// Built fresh on every call, so a changed font or dB range is picked up by the next level update
// or paint without any cached state.
LevelGraphParams TNqLevelGraph2::params() const {
    LevelGraphParams p;
    p.Bottom_dB = bottomDb_;
    p.Max_dB = maxDb_;
    p.SmoothLevel = smoothLevel_;
    // Whole pixels, rounded up as a text cell is: 15 for an 11-pixel font.
    p.textHeight = QFontMetrics(font()).height() + 2;
    return p;
}

LevelGraphGeometry TNqLevelGraph2::levelGeometry() const {
    return computeLevelGraphGeometry(size(), params(), fll_, frl_);
}

// Example: a bar 150 pixels long shrinking to 75 turns a displayed height of 100 into lround(100 *
// 75 / 150) = 50.
void TNqLevelGraph2::resizeEvent(QResizeEvent* e) {
    // Keep the bars where they were relative to their length.
    const int oldB = levelBarHeight(e->oldSize().height());
    const int newB = levelBarHeight(e->size().height());
    // The first resize has an invalid old size, and oldB > 0 keeps the rescale from dividing by
    // zero.
    if (e->oldSize().isValid() && oldB > 0 && newB != oldB) {
        const auto rescale = [&](int v) { return static_cast<int>(std::lround(double(v) * newB / oldB)); };
        fll_ = rescale(fll_);
        frl_ = rescale(frl_);
    }
    QWidget::resizeEvent(e);
}

// Drawing order matters: background, frame, dim tracks, the lit levels, separators over the
// levels, bar frames, labels, then the 0 dB marker last so nothing covers it.
void TNqLevelGraph2::paintEvent(QPaintEvent*) {
    const LevelGraphGeometry g = levelGeometry();
    QPainter p(this);
    p.fillRect(rect(), backColor_);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(frameColor_, 1));
    p.drawRect(g.frame);

    const int i = backgroundLevelIntensity_;
    QLinearGradient track(0, g.trackGradientTop, 0, g.trackGradientBottom);
    track.setStops(levelGraphBlend(QColor(i, 0, 0), QColor(0, i, 0)));
    // ReflectSpread mirrors the gradient outside its top..bottom span instead of padding with the
    // end colour.
    track.setSpread(QGradient::ReflectSpread);
    p.fillRect(g.leftTrack, track);
    p.fillRect(g.rightTrack, track);

    QLinearGradient level(0, g.levelGradientTop, 0, g.levelGradientBottom);
    level.setStops(levelGraphBlend(QColor(255, 50, 50), QColor(0, 255, 0)));
    level.setSpread(QGradient::ReflectSpread);
    // A quiet bar yields an empty rectangle, which is skipped.
    if (!g.leftLevel.isEmpty()) p.fillRect(g.leftLevel, level);
    if (!g.rightLevel.isEmpty()) p.fillRect(g.rightLevel, level);

    p.setPen(QPen(levelFrameColor_, 1));
    const int m = g.margin;
    const int w = width();
    for (int y : g.separatorYs) {
        p.drawLine(m, y, m + g.barWidth, y);
        // The right bar mirrors the left one, measured from the right edge.
        p.drawLine(w - m, y, w - m - g.barWidth, y);
    }
    p.drawRect(g.leftBarFrame);
    p.drawRect(g.rightBarFrame);

    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    p.setRenderHint(QPainter::TextAntialiasing);
    // TextDontClip lets a label wider than its box spill over instead of being cut.
    for (const LevelGraphLabel& label : g.labels) p.drawText(label.box, Qt::AlignCenter | Qt::TextDontClip, label.text);
    if (g.zeroMarker) {
        p.setPen(QPen(hitTopLevel_ ? QColor(255, 0, 0) : QColor(0, 255, 0), 1));
        p.drawLine(m - 1, g.zeroMarkerY, m + g.barWidth, g.zeroMarkerY);
        p.drawLine(w - m, g.zeroMarkerY, w - m - g.barWidth - 1, g.zeroMarkerY);
    }
}
