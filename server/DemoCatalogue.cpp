#include "DemoCatalogue.h"

#include "SqliteSchema.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace etikon::server {

namespace {

// SplitMix64: tiny, fast and fully specified, so a given product count gives
// the same catalogue on every machine and every library version.
class DemoRandom
{
public:
    explicit DemoRandom(quint64 seed) : m_state(seed) {}
    quint64 next()
    {
        quint64 z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n) for the small n used here.
    quint64 below(quint64 n) { return next() % n; }

private:
    quint64 m_state;
};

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

// Every barcode body is an affine permutation of a running number modulo
// 10^9, so no two products share a barcode. 387420489 (3^18) is coprime to 10^9.
QString barcodeFor(quint64 number, DemoRandom &random)
{
    const quint64 body = (number * 387420489ULL + 123456789ULL) % 1000000000ULL;
    const char *prefix = random.below(100) < 85 ? "869" : kForeignPrefixes[random.below(6)];
    char twelve[16];
    std::snprintf(twelve, sizeof twelve, "%s%09llu", prefix, static_cast<unsigned long long>(body));
    const QString digits = QString::fromLatin1(twelve);
    return digits + QChar(u'0' + ean13CheckDigit(digits));
}

QString priceFor(const Category &c, DemoRandom &random)
{
    const quint64 whole = quint64(c.minPrice) + random.below(quint64(c.maxPrice - c.minPrice + 1));
    static const int kDecimals[] = {0, 1, 2, 2, 2, 2, 2, 3, 4, 2};
    const int decimals = kDecimals[random.below(10)];
    QString text = QString::number(whole);
    if (decimals > 0) {
        quint64 scale = 1;
        for (int i = 0; i < decimals; ++i)
            scale *= 10;
        text += u'.' + QString::number(random.below(scale)).rightJustified(decimals, u'0');
    }
    return text;
}

bool exec(sqlite3 *db, const char *sql, QString *error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    *error = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

}  // namespace

int ean13CheckDigit(QStringView twelveDigits)
{
    int sum = 0;
    for (int i = 0; i < 12 && i < twelveDigits.size(); ++i)
        sum += (twelveDigits[i].unicode() - u'0') * (i % 2 == 0 ? 1 : 3);
    return (10 - sum % 10) % 10;
}

bool writeDemoCatalogue(const QString &path,
                        qint64 products,
                        bool overwrite,
                        QList<DemoSample> *samples,
                        QString *error)
{
    if (QFileInfo::exists(path) && !overwrite) {
        *error = QStringLiteral("%1 exists already; add --force to replace it").arg(path);
        return false;
    }
    // Built beside the target and renamed over it at the end, so that a
    // server never sees half a catalogue and a failure leaves the old file.
    const QString partial = path + QStringLiteral(".partial");
    QFile::remove(partial);
    sqlite3 *db = nullptr;
    const QByteArray partialName = QFileInfo(partial).absoluteFilePath().toUtf8();
    if (sqlite3_open_v2(partialName.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        *error = QStringLiteral("cannot create %1: %2").arg(partial, sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot write %1: %2").arg(partial, why);
        sqlite3_close(db);
        QFile::remove(partial);
        return false;
    };
    QString why;
    // A fresh file that is renamed into place only when complete needs no
    // journal.
    if (!exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", &why) ||
        !exec(db, kSqliteTableSql, &why) || !exec(db, "BEGIN", &why))
        return fail(why);
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db, kSqliteInsertSql, -1, &insert, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));

    DemoRandom random(0x45544b4e00000000ULL);  // "ETKN"
    quint64 extraNumber = 500000000;           // further barcodes never meet the main ones
    const qint64 sampleUids[] = {1, qMax<qint64>(1, products / 4), qMax<qint64>(1, products / 2),
                                 qMax<qint64>(1, products * 3 / 4), products};
    samples->clear();
    for (qint64 uid = 1; uid <= products; ++uid) {
        const Category &c = kCategories[random.below(std::size(kCategories))];
        const QString barcode = barcodeFor(quint64(uid - 1), random);
        const QString name =
            QStringLiteral("%1 %2 %3")
                .arg(QString::fromUtf8(c.brands[random.below(c.brands.size())]),
                     QString::fromUtf8(c.products[random.below(c.products.size())]),
                     QString::fromUtf8(c.sizes[random.below(c.sizes.size())]));
        const QString price = priceFor(c, random);
        QString further;
        if (random.below(5) == 0) {
            const int count = 1 + int(random.below(3));
            for (int i = 0; i < count; ++i) {
                if (i > 0)
                    further += random.below(2) ? QStringLiteral(" ") : QStringLiteral(",");
                further += barcodeFor(extraNumber++, random);
            }
        }
        const QByteArray b = barcode.toUtf8();
        const QByteArray n = name.toUtf8();
        const QByteArray p = price.toUtf8();
        const QByteArray f = further.toUtf8();
        sqlite3_bind_int64(insert, 1, uid);
        sqlite3_bind_text(insert, 2, b.constData(), int(b.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, n.constData(), int(n.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, p.constData(), int(p.size()), SQLITE_STATIC);
        if (further.isEmpty())
            sqlite3_bind_null(insert, 5);
        else
            sqlite3_bind_text(insert, 5, f.constData(), int(f.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            const QString message = QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_finalize(insert);
            return fail(message);
        }
        sqlite3_reset(insert);
        if (std::find(std::begin(sampleUids), std::end(sampleUids), uid) != std::end(sampleUids) &&
            (samples->isEmpty() || samples->last().barcode != barcode))
            samples->append(DemoSample{barcode, name, price});
    }
    sqlite3_finalize(insert);
    if (!exec(db, "COMMIT", &why) || !exec(db, kSqliteIndexSql, &why))
        return fail(why);
    if (sqlite3_close(db) != SQLITE_OK) {
        *error = QStringLiteral("cannot close %1").arg(partial);
        return false;
    }
    // rename(2) replaces the old file in one step.
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) !=
        0) {
        *error = QStringLiteral("cannot rename %1 to %2").arg(partial, path);
        QFile::remove(partial);
        return false;
    }
    return true;
}

}  // namespace etikon::server
