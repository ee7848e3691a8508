/*
 * Builds made-up shop products from a fixed seed: next() picks a category, then a barcode, the
 * name parts, a price and, for some products, further barcodes. The random choices share one state
 * that moves with each draw, so a product depends on the calls made before it and the sequence is
 * repeatable only when read from the start. Barcode bodies come from two running numbers instead,
 * one for main and one for further barcodes. DemoSampler watches the products go by and keeps
 * those at five chosen uids.
 */
#include "catalogue/DemoProducts.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>

namespace etikon::server {

namespace {

struct Category
{
    std::array<const char *, 5> brands;
    std::array<const char *, 6> products;
    std::array<const char *, 4> sizes;
    int minPrice;  // whole lira
    int maxPrice;
};

const Category kCategories[] = {
    {{"Sütaş", "İçim", "Yörükoğlu", "Pınar", "Ekici"},
     {"Yağlı Süt", "Yarım Yağlı Süt", "Laktozsuz Süt", "Ayran", "Kefir", "Çilekli Süt"},
     {"1 L", "500 ml", "200 ml", "2 L"},
     8,
     90},
    {{"Sütaş", "İçim", "Yörükoğlu", "Pınar", "Ekici"},
     {"Süzme Yoğurt", "Beyaz Peynir", "Kaşar Peyniri", "Tereyağı", "Lor Peyniri", "Krem Peynir"},
     {"250 g", "500 g", "1 kg", "750 g"},
     20,
     450},
    {{"Çaykur", "Doğuş", "Karali", "Ofçay", "Rize Köşkü"},
     {"Rize Çayı", "Filiz Çay", "Tiryaki Çay", "Yeşil Çay", "Türk Kahvesi", "Ihlamur"},
     {"100 g", "500 g", "1 kg", "200 g"},
     25,
     380},
    {{"Filiz", "Başak", "Duru", "Tat Köyü", "Anadolu"},
     {"Burgu Makarna", "Spagetti", "Pilavlık Bulgur", "Baldo Pirinç", "Kırmızı Mercimek", "Nohut"},
     {"500 g", "1 kg", "2,5 kg", "5 kg"},
     12,
     260},
    {{"Ülker", "Eti", "Şölen", "Tadım", "Bahçıvan"},
     {"Çikolatalı Gofret", "Kakaolu Bisküvi", "Kavrulmuş Fındık", "Çıtır Kraker", "Sütlü Çikolata",
      "Güllü Lokum"},
     {"40 g", "80 g", "150 g", "300 g"},
     5,
     160},
    {{"Uludağ", "Beypazarı", "Erikli", "Kızılay", "Göksu"},
     {"Maden Suyu", "Gazoz", "Doğal Kaynak Suyu", "Şalgam Suyu", "Vişne Suyu", "Portakal Suyu"},
     {"200 ml", "330 ml", "1 L", "1,5 L"},
     4,
     70},
    {{"Yıldız", "Işıl", "Öztürk", "Güneş", "Parlak"},
     {"Çamaşır Deterjanı", "Bulaşık Süngeri", "Yüzey Temizleyici", "Sıvı Sabun", "Çöp Poşeti",
      "Kağıt Havlu"},
     {"1 L", "2,5 kg", "4'lü Paket", "10'lu Paket"},
     15,
     420},
    {{"Ege Çiftliği", "Karadeniz", "Anadolu", "Göksu", "Kuzey Bağları"},
     {"Kuru Kayısı", "Antep Fıstığı", "Zeytinyağı", "Siyah Zeytin", "Domates Salçası", "Çam Balı"},
     {"250 g", "500 g", "1 kg", "1 L"},
     30,
     900},
};

// Country prefixes: mostly Turkey (869), some imports.
const char *const kForeignPrefixes[] = {"400", "590", "500", "300", "761", "800"};

// A shop's shelf price: whole lira and two decimals, most ending in ,00 ,50
// ,90 ,95 or ,99, about one in seven any other number of kuruş.
QString priceFor(const Category &c, const std::function<quint64(quint64)> &below)
{
    // The + 1 makes maxPrice itself reachable: for 8 to 90, below(83) gives 0 to 82 and whole is 8
    // to 90.
    const quint64 whole = quint64(c.minPrice) + below(quint64(c.maxPrice - c.minPrice + 1));
    // Repeating a value makes it likelier, and -1 stands for a free choice of 0 to 99, which takes
    // one more draw from the state.
    static const int kEndings[] = {0, 0, 0, 50, 50, 90, 90, 95, 95, 99, 99, 99, 99, -1};
    const int ending = kEndings[below(std::size(kEndings))];
    const int kurus = ending >= 0 ? ending : int(below(100));
    // The padding keeps two decimals: 12 lira and 5 kuruş become "12.05", where "12.5" would mean
    // 50 kuruş.
    return QStringLiteral("%1.%2").arg(whole).arg(kurus, 2, 10, QLatin1Char('0'));
}

}  // namespace

DemoGenerator::DemoGenerator()
    : m_state(0x45544b4e00000000ULL)  // "ETKN"
      ,
      m_extraNumber(500000000)  // further barcodes never meet the main ones
{
}

// SplitMix64: tiny, fast and fully specified, so a given product count gives
// the same catalogue on every machine and every library version.
quint64 DemoGenerator::random()
{
    // The odd step takes the state through all 2^64 values before it repeats; the lines after it
    // only mix the output. Unsigned wraparound is part of the algorithm.
    quint64 z = (m_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Every barcode body is an affine permutation of a running number modulo
// 10^9, so no two products share a barcode. 387420489 (3^18) is coprime to 10^9.
QString DemoGenerator::barcodeFor(quint64 number)
{
    // Number 0 gives 123456789 and number 1 gives 510877278. The product stays within 64 bits for
    // numbers below 10^9, and above that the bodies start to repeat.
    const quint64 body = (number * 387420489ULL + 123456789ULL) % 1000000000ULL;
    // Uniqueness rests on the body alone, so the prefix may be drawn freely. A foreign prefix
    // takes two draws, 869 only one.
    const char *prefix = below(100) < 85 ? "869" : kForeignPrefixes[below(6)];
    char twelve[16];
    // %09llu keeps leading zeros, so prefix and body are twelve digits, as the check digit needs.
    std::snprintf(twelve, sizeof twelve, "%s%09llu", prefix, static_cast<unsigned long long>(body));
    const QString digits = QString::fromLatin1(twelve);
    return digits + QChar(u'0' + ean13CheckDigit(digits));
}

DemoProduct DemoGenerator::next()
{
    DemoProduct p;
    p.uid = ++m_uid;
    const Category &c = kCategories[below(std::size(kCategories))];
    // uid starts at 1 and the running number at 0, so main barcodes stay below the further ones
    // for the first 500 million products.
    p.barcode = barcodeFor(quint64(p.uid - 1));
    // The draws are sequenced one by one: the order is part of the catalogue.
    const char *size = c.sizes[below(c.sizes.size())];
    const char *product = c.products[below(c.products.size())];
    const char *brand = c.brands[below(c.brands.size())];
    p.name =
        QStringLiteral("%1 %2 %3")
            .arg(QString::fromUtf8(brand), QString::fromUtf8(product), QString::fromUtf8(size));
    p.price = priceFor(c, [this](quint64 n) { return below(n); });
    // About one product in five gets one to three further barcodes.
    if (below(5) == 0) {
        const int count = 1 + int(below(3));
        for (int i = 0; i < count; ++i) {
            // The separator is drawn before the barcode that follows it, and not for the first
            // one, so the text neither starts nor ends with one.
            if (i > 0)
                p.further += below(2) ? QStringLiteral(" ") : QStringLiteral(",");
            p.further += barcodeFor(m_extraNumber++);
        }
    }
    return p;
}

// For 10 products the uids are 1, 2, 5, 7 and 10. With very few products the quarters would round
// down to 0, which no product has, so they are raised to 1. The list stays the caller's and must
// outlive the sampler.
DemoSampler::DemoSampler(qint64 products, QList<DemoSample> *samples)
    : m_uids{1, qMax<qint64>(1, products / 4), qMax<qint64>(1, products / 2),
             qMax<qint64>(1, products * 3 / 4), products},
      m_samples(samples)
{
    m_samples->clear();
}

void DemoSampler::offer(const DemoProduct &p)
{
    // Repeated entries in m_uids match a product only once per call, and the barcode test keeps a
    // product offered twice in a row from being listed twice.
    if (std::find(std::begin(m_uids), std::end(m_uids), p.uid) != std::end(m_uids) &&
        (m_samples->isEmpty() || m_samples->last().barcode != p.barcode))
        m_samples->append(DemoSample{p.barcode, p.name, p.price});
}

// Weights run 1, 3, 1, 3 from the left: "869000000000" sums to 8 + 18 + 9 = 35 and gives 5. The
// last % 10 turns 10 into 0 when the sum is a multiple of ten. The caller must pass digits only.
int ean13CheckDigit(QStringView twelveDigits)
{
    int sum = 0;
    for (int i = 0; i < 12 && i < twelveDigits.size(); ++i)
        sum += (twelveDigits[i].unicode() - u'0') * (i % 2 == 0 ? 1 : 3);
    return (10 - sum % 10) % 10;
}

}  // namespace etikon::server
