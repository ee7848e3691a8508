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

QString formatFixed(qint64 tenThousandths, int decimals, const FormatSettings &settings)
{
    Q_ASSERT(decimals >= 0 && decimals <= 4);
    // Integer arithmetic on the magnitude: exact, and no overflow even for
    // the most negative amount.
    const bool negative = tenThousandths < 0;
    const quint64 magnitude =
        negative ? quint64(0) - quint64(tenThousandths) : quint64(tenThousandths);
    quint64 divisor = 1;
    for (int i = decimals; i < 4; ++i)
        divisor *= 10;
    quint64 scaled = magnitude / divisor;
    if ((magnitude % divisor) * 2 >= divisor)
        ++scaled;
    quint64 unit = 1;
    for (int i = 0; i < decimals; ++i)
        unit *= 10;
    QString text = QString::number(scaled / unit);
    if (decimals > 0)
        text += settings.decimalSeparator +
                QStringLiteral("%1").arg(scaled % unit, decimals, 10, QLatin1Char('0'));
    if (negative && scaled != 0)
        text.prepend(u'-');
    return text;
}

QString formatPrice(qint64 tenThousandths,
                    std::optional<int> decimals,
                    const FormatSettings &settings)
{
    if (decimals)
        return formatFixed(tenThousandths, *decimals, settings) + QStringLiteral(" ₺");
    // The exact decimal text, read as a double: the nearest double, as the
    // currency type's own conversion gives it.
    const FormatSettings point;
    const double value = formatFixed(tenThousandths, 4, point).toDouble();
    return formatGeneral(value, settings) + QStringLiteral(" ₺");
}

}  // namespace etikon::runtime
