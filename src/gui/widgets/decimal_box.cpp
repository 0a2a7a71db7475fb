#include "widgets/decimal_box.h"

#include "project/numbers.h"

namespace vesk {

namespace {

// Qt's Brazilian locale reads and writes a hyphen; the box shows the minus sign instead.
QString with_hyphen(QString text) {
    return text.replace(QChar(MINUS_SIGN), u'-');
}

} // namespace

DecimalBox::DecimalBox(QWidget* parent) : QDoubleSpinBox(parent) {
    setLocale(brazilian_locale());
}

QString DecimalBox::textFromValue(double value) const {
    QString text = decimal_text(value, decimals());
    if (!isGroupSeparatorShown())
        text.remove(locale().groupSeparator());
    return text;
}

double DecimalBox::valueFromText(const QString& text) const {
    return QDoubleSpinBox::valueFromText(with_hyphen(text));
}

QValidator::State DecimalBox::validate(QString& input, int& pos) const {
    input.replace(u'-', QChar(MINUS_SIGN)); // one character for one: the cursor stays
    QString plain = with_hyphen(input);
    return QDoubleSpinBox::validate(plain, pos);
}

} // namespace vesk
