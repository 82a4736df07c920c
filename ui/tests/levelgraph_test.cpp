// The level meter: its geometry at the main window's size and taller, the dB mapping of the bars,
// the fall-back over level updates, the clipping latch, and pixels of a rendering.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>

#include "ui/levelgraph_geometry.h"
#include "ui/nq_levelgraph2.h"

namespace {

// The main window's instance: an 11-pixel sans-serif in light grey on dark grey, black frames.
QFont meterFont() {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPixelSize(11);
    return f;
}

void styleAsMainWindow(TNqLevelGraph2& g, QSize size) {
    g.setFont(meterFont());
    QPalette pal = g.palette();
    pal.setColor(QPalette::WindowText, QColor(0xE9, 0xE9, 0xE9));
    g.setPalette(pal);
    g.setBackColor(QColor(0x2C, 0x2C, 0x2C));
    g.setGradLow(QColor(0x80, 0xFF, 0x80));
    g.setGradHigh(QColor(0xFF, 0x3C, 0x3C));
    g.resize(size);
}

QImage render(TNqLevelGraph2& g) {
    QImage img(g.size(), QImage::Format_RGB32);
    img.fill(Qt::magenta);
    g.render(&img);
    return img;
}

TEST(LevelGraphGeometry, MainWindowSize) {
    const LevelGraphGeometry g = computeLevelGraphGeometry({42, 174}, LevelGraphParams{}, 0, 0);
    EXPECT_EQ(g.margin, 5);
    EXPECT_EQ(g.barHeight, 161);
    EXPECT_EQ(g.fallStep, 11);
    EXPECT_EQ(g.barWidth, 8);
    EXPECT_EQ(g.leftTrack, QRect(5, 5, 8, 161));
    EXPECT_EQ(g.rightTrack, QRect(29, 5, 8, 161));
    EXPECT_EQ(g.leftBarFrame, QRect(4, 4, 9, 162));
    EXPECT_EQ(g.frame, QRect(0, 0, 41, 173));
    QStringList texts;
    for (const LevelGraphLabel& l : g.labels) texts << l.text;
    EXPECT_EQ(texts.join(u' '), QStringLiteral("0 5 10 15 20 25 30"));
    EXPECT_DOUBLE_EQ(g.labels.front().box.top(), 3);
    EXPECT_DOUBLE_EQ(g.labels.back().box.top(), 162);
    EXPECT_EQ(g.labels.front().box, QRectF(9, 3, 24, 10));
    ASSERT_FALSE(g.separatorYs.isEmpty());
    EXPECT_EQ(g.separatorYs.front(), 7);
    EXPECT_EQ(g.separatorYs.back(), 163);
    EXPECT_FALSE(g.zeroMarker);
}

// Any size the window gives the meter: the bars stay in the frame, and each scale text stays
// between the bars, inside the control and clear of its neighbours.
class LevelGraphSizes : public ::testing::TestWithParam<QSize> {};

TEST_P(LevelGraphSizes, LabelsAndBarsFit) {
    const QSize size = GetParam();
    const QFontMetricsF fm(meterFont());
    LevelGraphParams p;
    p.textHeight = QFontMetrics(meterFont()).height() + 2;
    const LevelGraphGeometry g = computeLevelGraphGeometry(size, p, 0, 0);
    const QRect inner = g.frame.adjusted(1, 1, 0, 0);  // the frame's pen covers its right/bottom edge
    for (const QRect& bar : {g.leftBarFrame, g.rightBarFrame}) {
        EXPECT_TRUE(inner.contains(bar.adjusted(0, 0, 1, 1))) << bar.x() << ',' << bar.y();
        EXPECT_LE(bar.bottom() + 1, size.height() - 2);
    }
    ASSERT_GE(g.labels.size(), 3);
    EXPECT_EQ(g.labels.front().text, QStringLiteral("0"));
    EXPECT_EQ(g.labels.back().text, QStringLiteral("30"));
    QRectF previous;
    for (const LevelGraphLabel& l : g.labels) {
        const QRectF text = fm.boundingRect(l.box, Qt::AlignCenter | Qt::TextDontClip, l.text);
        SCOPED_TRACE(l.text.toStdString());
        EXPECT_GE(text.left(), g.leftTrack.x() + g.leftTrack.width());
        EXPECT_LE(text.right(), g.rightTrack.x());
        EXPECT_GE(text.top(), 0);
        EXPECT_LE(text.bottom(), size.height());
        if (!previous.isNull()) {
            EXPECT_GE(text.top(), previous.bottom());
        }
        previous = text;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LevelGraphSizes,
                         ::testing::Values(QSize(42, 174), QSize(42, 348), QSize(42, 600), QSize(38, 90)));

TEST(LevelGraphGeometry, LabelsFollowTheRange) {
    LevelGraphParams p;
    p.Max_dB = 6;
    LevelGraphGeometry g = computeLevelGraphGeometry({42, 174}, p, 0, 0);
    ASSERT_FALSE(g.labels.isEmpty());
    EXPECT_EQ(g.labels.front().text, QStringLiteral("6"));
    // The 0 dB line: Round(6 × 161 / 36) = 27, to the segment grid, + 3.
    EXPECT_TRUE(g.zeroMarker);
    EXPECT_EQ(g.zeroMarkerY, 30);
    // 0 dB is always labelled; a label too close above it gives way.
    p.Max_dB = 2;
    g = computeLevelGraphGeometry({42, 174}, p, 0, 0);
    ASSERT_GE(g.labels.size(), 2);
    EXPECT_EQ(g.labels[0].text, QStringLiteral("0"));
    EXPECT_GT(g.labels[1].box.top() - g.labels[0].box.top(), 1.5 * p.textHeight);

    // An empty or upside-down range shows neither a scale nor bars, however loud.
    for (int bottom : {0, 10}) {
        p.Max_dB = 0;
        p.Bottom_dB = bottom;
        g = computeLevelGraphGeometry({42, 174}, p, 161, 161);
        EXPECT_TRUE(g.labels.isEmpty());
        EXPECT_TRUE(g.leftLevel.isEmpty());
        EXPECT_TRUE(g.rightLevel.isEmpty());
        EXPECT_EQ(levelTargetHeight(kLevelFullScale, 161, p), 0);
        EXPECT_EQ(levelTargetHeight(100, 161, p), 0);
    }
}

struct LevelCase {
    int level;
    int target;  // at B = 161, -30..0 dB
};

class LevelGraphMapping : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelGraphMapping, TargetHeight) {
    EXPECT_EQ(levelTargetHeight(GetParam().level, 161, LevelGraphParams{}), GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelGraphMapping,
                         ::testing::Values(LevelCase{0, 161 - 166},  // silence: 31 dB down, under the bar
                                           LevelCase{1, -324},       // -90 dB, far under the scale
                                           LevelCase{1036, 0},       // -30.0 dB: the bottom of the scale
                                           LevelCase{5827, 80},      // -15.0 dB: the middle
                                           LevelCase{16384, 129},    // -6.02 dB
                                           LevelCase{32768, 161},    // full scale: the whole bar
                                           LevelCase{65536, 193}));  // +6 dB: above the bar

TEST(LevelGraphLevels, FractionToLevel) {
    EXPECT_EQ(levelFromFraction(0.0), 0);
    EXPECT_EQ(levelFromFraction(-0.5), 0);
    EXPECT_EQ(levelFromFraction(std::nan("")), 0);
    // The main window divides the recorder's 16-bit peak by 32767.
    EXPECT_EQ(levelFromFraction(32767.0f / 32767.0f), 32768);
    EXPECT_EQ(levelFromFraction(32768.0f / 32767.0f), 32769);
    EXPECT_EQ(levelFromFraction(0.5), 16384);
    EXPECT_EQ(levelFromFraction(1e30), 2 * kLevelFullScale);
    EXPECT_DOUBLE_EQ(levelToDecibel(0, -30), -31);
    EXPECT_DOUBLE_EQ(levelToDecibel(kLevelFullScale, -30), 0);
}

class LevelGraphWidget : public ::testing::Test {
protected:
    void SetUp() override { styleAsMainWindow(meter_, {42, 174}); }
    TNqLevelGraph2 meter_;
};

TEST_F(LevelGraphWidget, TinySizesHaveNoNegativeBars) {
    for (QSize size : {QSize(0, 0), QSize(6, 6), QSize(20, 14)}) {
        meter_.resize(size);
        meter_.setLevelL(1.0f);
        const LevelGraphGeometry g = meter_.levelGeometry();
        EXPECT_GE(g.barHeight, 0);
        EXPECT_GE(g.barWidth, 0);
        EXPECT_GE(g.fallStep, 0);
        EXPECT_GE(g.leftLevel.height(), 0);
        render(meter_);
    }
}

TEST_F(LevelGraphWidget, ConstructorDefaults) {
    TNqLevelGraph2 g;
    EXPECT_EQ(g.Bottom_dB(), -30);
    EXPECT_EQ(g.Max_dB(), 0);
    EXPECT_EQ(g.GradLow(), QColor(0, 255, 0));
    EXPECT_EQ(g.GradHigh(), QColor(255, 0, 0));
    EXPECT_EQ(g.BackColor(), QColor(Qt::black));
    EXPECT_EQ(g.BackgroundLevelIntensity(), 170);
    EXPECT_FALSE(g.SmoothLevel());
    EXPECT_FALSE(g.HitTopLevel());
    EXPECT_EQ(g.sizeHint(), QSize(42, 174));
}

TEST_F(LevelGraphWidget, RisesAtOnceAndFallsOneStepPerUpdate) {
    meter_.setLevelL(1.0f);
    meter_.setLevelR(0.5f);
    EXPECT_EQ(meter_.DisplayedHeightL(), 161);
    EXPECT_EQ(meter_.DisplayedHeightR(), 129);
    // Paints do not move the bars: only level updates do.
    for (int i = 0; i < 3; ++i) render(meter_);
    EXPECT_EQ(meter_.DisplayedHeightL(), 161);

    // Silence on the left: 11 pixels per update until it rests just under the scale.
    QList<int> fall;
    for (int i = 0; i < 17; ++i) {
        meter_.setLevelL(0.0f);
        fall << meter_.DisplayedHeightL();
    }
    EXPECT_EQ(fall, (QList<int>{150, 139, 128, 117, 106, 95, 84, 73, 62, 51, 40, 29, 18, 7, -4, -5, -5}));
    EXPECT_EQ(meter_.DisplayedHeightR(), 129);
    EXPECT_TRUE(meter_.levelGeometry().leftLevel.isEmpty());

    // Falling to a quieter level stops at it instead of dipping below.
    meter_.setLevelR(1.0f);
    meter_.setLevelR(0.5f);
    meter_.setLevelR(0.5f);
    meter_.setLevelR(0.5f);
    EXPECT_EQ(meter_.DisplayedHeightR(), 129);
    // A louder level in the middle of the fall is shown at once.
    meter_.setLevelR(1.0f);
    EXPECT_EQ(meter_.DisplayedHeightR(), 161);

    meter_.Reset();
    EXPECT_EQ(meter_.DisplayedHeightL(), 0);
    EXPECT_EQ(meter_.DisplayedHeightR(), 0);
}

TEST_F(LevelGraphWidget, ResizeKeepsTheBarsInProportion) {
    meter_.show();
    meter_.setLevelL(1.0f);
    meter_.setLevelR(0.5f);
    meter_.resize(42, 348);  // B = 335
    EXPECT_EQ(meter_.DisplayedHeightL(), 335);
    EXPECT_EQ(meter_.DisplayedHeightR(), 268);  // 129 × 335 / 161
    meter_.setLevelL(0.0f);
    EXPECT_EQ(meter_.DisplayedHeightL(), 335 - 22);
}

TEST_F(LevelGraphWidget, ClippingLatches) {
    meter_.setLevelL(32767.0f / 32767.0f);  // full scale exactly
    meter_.setLevelR(1.0f);
    EXPECT_FALSE(meter_.HitTopLevel());
    meter_.setLevelR(32768.0f / 32767.0f);
    EXPECT_TRUE(meter_.HitTopLevel());
    EXPECT_EQ(meter_.DisplayedHeightR(), 161);
    for (int i = 0; i < 20; ++i) meter_.setLevelR(0.0f);
    meter_.Reset();
    EXPECT_TRUE(meter_.HitTopLevel());
    meter_.ClearHitTopLevel();
    EXPECT_FALSE(meter_.HitTopLevel());
}

TEST_F(LevelGraphWidget, SegmentsOrSmoothBars) {
    meter_.setLevelL(1.0f);
    meter_.setLevelL(0.0f);  // displayed 150: the top is 11 pixels down
    LevelGraphGeometry g = meter_.levelGeometry();
    EXPECT_EQ(g.leftLevel, QRect(5, 5 + 9, 8, 152));  // the top on the 3-pixel segment grid
    EXPECT_FALSE(g.separatorYs.isEmpty());
    const int separator = 7 + 3 * 41;  // a separator in the lit part's green end
    ASSERT_TRUE(g.separatorYs.contains(separator));
    QImage img = render(meter_);
    EXPECT_EQ(img.pixelColor(8, separator), QColor(Qt::black));
    EXPECT_EQ(img.pixelColor(8, separator + 1).green(), 255);

    meter_.setSmoothLevel(true);
    g = meter_.levelGeometry();
    EXPECT_EQ(g.leftLevel, QRect(5, 5 + 11, 8, 150));
    EXPECT_TRUE(g.separatorYs.isEmpty());
    img = render(meter_);
    EXPECT_EQ(img.pixelColor(8, separator).green(), 255);
}

TEST_F(LevelGraphWidget, RenderedColours) {
    const int x = 8;         // inside the left bar
    const int bottom = 162;  // a row near the bottom, between separators
    QImage img = render(meter_);
    EXPECT_EQ(img.pixelColor(2, 100), QColor(0x2C, 0x2C, 0x2C));  // background
    EXPECT_EQ(img.pixelColor(0, 100), QColor(Qt::black));         // frame
    EXPECT_EQ(img.pixelColor(x, bottom), QColor(0, 170, 0));      // dim track, green end
    QColor top = img.pixelColor(x, 5);
    EXPECT_GT(top.red(), 150);  // dim track, red end
    EXPECT_LT(top.green(), 20);
    EXPECT_LT(top.red(), 180);

    meter_.setLevelL(0.5f);
    img = render(meter_);
    EXPECT_EQ(img.pixelColor(x, bottom), QColor(0, 255, 0));
    EXPECT_EQ(img.pixelColor(x, 5).red(), top.red());  // -6 dB leaves the top dark

    meter_.setLevelL(32768.0f / 32767.0f);
    img = render(meter_);
    top = img.pixelColor(x, 5);
    EXPECT_GT(top.red(), 230);  // the bar's red end
    EXPECT_LT(top.green(), 80);
    EXPECT_EQ(img.pixelColor(x, bottom), QColor(0, 255, 0));
}

TEST_F(LevelGraphWidget, ZeroLineTurnsRedOnClipping) {
    meter_.setMax_dB(6);
    const int y = meter_.levelGeometry().zeroMarkerY;
    EXPECT_EQ(render(meter_).pixelColor(8, y), QColor(0, 255, 0));
    EXPECT_EQ(render(meter_).pixelColor(32, y), QColor(0, 255, 0));
    meter_.setLevelL(32768.0f / 32767.0f);
    meter_.setLevelL(0.0f);
    EXPECT_EQ(render(meter_).pixelColor(8, y), QColor(255, 0, 0));
    EXPECT_EQ(render(meter_).pixelColor(32, y), QColor(255, 0, 0));
}

}  // namespace
