#include "NumberFormat.h"

#include <QLocale>

namespace etikon::runtime {

FormatSettings FormatSettings::capture()
{
    FormatSettings s;
    const QString point = QLocale::system().decimalPoint();
    if (point.size() == 1)
        s.decimalSeparator = point.at(0);
    return s;
}

QString formatGeneral(double value, const FormatSettings &settings)
{
    // 'g' with 15 digits is the general format: shortest form, exponent only
    // when the exponent is below -4 or at least 15. Qt writes it in the C locale.
    QString text = QString::number(value, 'g', 15);
    if (text == u"-0")
        text = QStringLiteral("0");
    if (settings.decimalSeparator != u'.')
        text.replace(u'.', settings.decimalSeparator);
    return text;
}

}  // namespace etikon::runtime
