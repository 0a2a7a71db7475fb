#pragma once
// The program's number field: the decimal comma and the minus sign of every other number shown,
// whatever the system's language. A typed hyphen is taken as the minus sign.

#include <QDoubleSpinBox>

namespace vesk {

class DecimalBox : public QDoubleSpinBox {
public:
    explicit DecimalBox(QWidget* parent = nullptr);

    QString textFromValue(double value) const override;
    double valueFromText(const QString& text) const override;
    QValidator::State validate(QString& input, int& pos) const override;
};

} // namespace vesk
