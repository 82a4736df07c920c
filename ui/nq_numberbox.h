#pragma once
// TNqNumberBox: a numeric edit box with compact spin buttons. The value is a floating-point number
// kept within MinValue ... MaxValue with Decimal places; ValueInt rounds it to the nearest integer,
// ties to even. Screen readers hear AccessibleName / AccessibleDescription, or the text of the
// associated label (which also becomes the label's buddy, so its mnemonic focuses the box).
//
// Main thread only.

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPointer>

class TNqNumberBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit TNqNumberBox(QWidget* parent = nullptr);

    double MinValue() const { return minimum(); }
    double MaxValue() const { return maximum(); }
    void SetRange(double Min, double Max) { setRange(Min, Max); }
    int Decimal() const { return decimals(); }
    void SetDecimal(int Places) { setDecimals(Places); }

    double Value() const { return value(); }
    void SetValue(double V) { setValue(V); }
    // The value rounded to the nearest integer, ties to even (12.5 -> 12, 13.5 -> 14).
    int ValueInt() const;

    QString AccessibleName() const { return accessibleName(); }
    void SetAccessibleName(const QString& Name) { setAccessibleName(Name); }
    QString AccessibleDescription() const { return accessibleDescription(); }
    void SetAccessibleDescription(const QString& Text) { setAccessibleDescription(Text); }
    // The label that names this box: it becomes the label's buddy, so while no accessible name is
    // set the label's text (without its mnemonic marker) is the name screen readers hear.
    QLabel* AssociateLabel() const { return label_; }
    void SetAssociateLabel(QLabel* Label);

private:
    QPointer<QLabel> label_;
};

// Rounds to the nearest integer with ties to even, saturating at the int range.
int RoundHalfEven(double Value);
