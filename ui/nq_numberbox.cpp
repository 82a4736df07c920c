#include "nq_numberbox.h"

#include <QLabel>
#include <climits>
#include <cmath>

int RoundHalfEven(double Value) {
    if (std::isnan(Value)) return 0;
    const double f = std::floor(Value);
    const double d = Value - f;
    double r = d < 0.5 ? f : f + 1;
    if (d == 0.5 && std::fmod(f, 2.0) == 0.0) r = f;
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(r);
}

TNqNumberBox::TNqNumberBox(QWidget* parent) : QDoubleSpinBox(parent) {
    setDecimals(0);
    setRange(0, 100);
    setKeyboardTracking(true);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

int TNqNumberBox::ValueInt() const { return RoundHalfEven(value()); }

void TNqNumberBox::SetAssociateLabel(QLabel* Label) {
    label_ = Label;
    if (!Label) return;
    // Qt's accessibility names a widget without an accessible name after its buddy label, so the
    // name follows the label's text through translations.
    Label->setBuddy(this);
}
