#pragma once
// The stereo peak meter of the main window: two segmented bars (left, right) with a dB scale
// between them. It knows nothing of audio: its owner sets LevelL and LevelR (0.0..1.0 for
// silence..full scale) on a timer; each setting moves that channel's displayed bar, which rises at
// once and sinks by a fifteenth of the bar per update. A level above full scale latches
// HitTopLevel, shown as a red 0 dB line when the scale reaches above 0 dB.
//
// The scale's text uses the widget's font in the palette's WindowText colour. The geometry comes
// from computeLevelGraphGeometry (levelgraph_geometry.h).
//
// Main thread only.

#include <QColor>
#include <QWidget>

#include "ui/levelgraph_geometry.h"

class TNqLevelGraph2 : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor BackColor READ BackColor WRITE setBackColor)
    Q_PROPERTY(QColor FrameColor READ FrameColor WRITE setFrameColor)
    Q_PROPERTY(QColor GradLow READ GradLow WRITE setGradLow)
    Q_PROPERTY(QColor GradHigh READ GradHigh WRITE setGradHigh)
    Q_PROPERTY(QColor LevelFrameColor READ LevelFrameColor WRITE setLevelFrameColor)
    Q_PROPERTY(bool SmoothLevel READ SmoothLevel WRITE setSmoothLevel)
    Q_PROPERTY(float LevelL READ LevelL WRITE setLevelL)
    Q_PROPERTY(float LevelR READ LevelR WRITE setLevelR)
    Q_PROPERTY(int Bottom_dB READ Bottom_dB WRITE setBottom_dB)
    Q_PROPERTY(int Max_dB READ Max_dB WRITE setMax_dB)
    Q_PROPERTY(int BackgroundLevelIntensity READ BackgroundLevelIntensity WRITE setBackgroundLevelIntensity)

public:
    explicit TNqLevelGraph2(QWidget* parent = nullptr);

    // The colours are drawn opaque; changing one repaints at the next level update.
    QColor BackColor() const { return backColor_; }
    void setBackColor(const QColor& Value) { backColor_ = opaque(Value); }
    QColor FrameColor() const { return frameColor_; }
    void setFrameColor(const QColor& Value) { frameColor_ = opaque(Value); }
    QColor LevelFrameColor() const { return levelFrameColor_; }
    void setLevelFrameColor(const QColor& Value) { levelFrameColor_ = opaque(Value); }
    // Kept with the form's settings; the bars' colours are fixed (red at the top to green).
    QColor GradLow() const { return gradLow_; }
    void setGradLow(const QColor& Value) { gradLow_ = opaque(Value); }
    QColor GradHigh() const { return gradHigh_; }
    void setGradHigh(const QColor& Value) { gradHigh_ = opaque(Value); }
    // The red of the tracks' top and the green of their bottom, 0..255.
    int BackgroundLevelIntensity() const { return backgroundLevelIntensity_; }
    void setBackgroundLevelIntensity(int Value);

    bool SmoothLevel() const { return smoothLevel_; }
    void setSmoothLevel(bool Value);
    int Bottom_dB() const { return bottomDb_; }
    void setBottom_dB(int Value);
    int Max_dB() const { return maxDb_; }
    void setMax_dB(int Value);

    // 0.0..1.0 for silence..full scale, more when clipping. Each call is one level update of that
    // channel: the bar rises to the level at once or sinks one step towards it.
    float LevelL() const { return levelL_; }
    void setLevelL(float Value);
    float LevelR() const { return levelR_; }
    void setLevelR(float Value);

    // Set once a level above full scale arrived; stays set until ClearHitTopLevel.
    bool HitTopLevel() const { return hitTopLevel_; }
    void ClearHitTopLevel();

    // Empties both bars at once (the levels and the displayed heights); HitTopLevel stays.
    void Reset();

    // The displayed bar heights in pixels (negative while a quiet bar rests under the scale).
    int DisplayedHeightL() const { return fll_; }
    int DisplayedHeightR() const { return frl_; }

    // What paintEvent draws at the current size, settings and bar heights.
    LevelGraphParams params() const;
    LevelGraphGeometry levelGeometry() const;

    QSize sizeHint() const override { return {42, 174}; }
    QSize minimumSizeHint() const override { return {38, 90}; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    static QColor opaque(const QColor& c) { return QColor(c.red(), c.green(), c.blue()); }
    // One update of a channel: its level, the latch and its displayed height.
    void updateChannel(float Value, float& Stored, int& Lev, int& Displayed);

    QColor backColor_{Qt::black};
    QColor frameColor_{Qt::black};
    int rightLev_ = 0;  // 0..32768 for silence..full scale
    int leftLev_ = 0;
    int bottomDb_ = -30;
    int frl_ = 0;  // displayed heights in pixels at the current height
    int fll_ = 0;
    QColor gradHigh_{255, 0, 0};
    QColor gradLow_{0, 255, 0};
    QColor levelFrameColor_{Qt::black};
    float levelL_ = 0;
    float levelR_ = 0;
    int maxDb_ = 0;
    bool smoothLevel_ = false;
    int backgroundLevelIntensity_ = 170;
    bool hitTopLevel_ = false;
};
