#pragma once
#include <QWidget>
class TNqLevelGraph2 : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    void SetLevelL(float) {}
    void SetLevelR(float) {}
};
