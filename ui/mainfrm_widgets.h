#pragma once
// Small painted parts of the main window: the recording lamp and the grey frame around the lamp
// and the recorded time. Main thread.

#include <QPainter>
#include <QWidget>

// The lamp: the window's button colour, with the lower half grey while nothing is recorded
// (Tag 0) and the upper half red while a file is being recorded (Tag 1).
class TStatusLamp : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    int Tag() const { return tag_; }
    void SetTag(int Tag) {
        if (tag_ == Tag) return;
        tag_ = Tag;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = rect();
        p.fillRect(r, palette().button());
        if (tag_ == 0)
            p.fillRect(QRect(r.left(), r.top() + r.height() / 2, r.width(), r.height() - r.height() / 2),
                       QColor(0x80, 0x80, 0x80));
        else if (tag_ == 1)
            p.fillRect(QRect(r.left(), r.top(), r.width(), r.height() - r.height() / 2), QColor(0xFF, 0, 0));
    }

private:
    int tag_ = 0;
};

// A container that draws a grey rectangle along its edge.
class TFramePaintBox : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(QColor(0x80, 0x80, 0x80));
        p.setBrush(Qt::NoBrush);
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};
