#pragma once
// The archive window's seek bar: a press jumps to the point clicked and holds the bar until the
// button is let go, so the player's position does not move it meanwhile. Main thread only.

#include <QMouseEvent>
#include <QSlider>

class TTBar : public QSlider {
    Q_OBJECT
public:
    explicit TTBar(QWidget* parent = nullptr) : QSlider(Qt::Horizontal, parent) {}

Q_SIGNALS:
    void Pressed();
    void Released();

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton) return QSlider::mousePressEvent(e);
        Q_EMIT Pressed();
        jumpTo(e->position().x());
        setSliderDown(true);
        e->accept();
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (isSliderDown()) jumpTo(e->position().x());
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton || !isSliderDown()) return QSlider::mouseReleaseEvent(e);
        setSliderDown(false);
        Q_EMIT Released();
        e->accept();
    }

private:
    // X / (bar width - 10) x the range, fraction dropped.
    void jumpTo(double X) {
        const int span = std::max(width() - 10, 1);
        setValue(static_cast<int>(std::clamp(X, 0.0, static_cast<double>(span)) / span * maximum()));
    }
};
