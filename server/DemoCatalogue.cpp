#include "DemoCatalogue.h"

#include "PgConnection.h"
#include "PgCopy.h"
#include "PgSchema.h"
#include "PgToolConnection.h"
#include "Progress.h"
#include "SqliteSchema.h"
#include "SqliteUtil.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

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
    const quint64 whole = quint64(c.minPrice) + below(quint64(c.maxPrice - c.minPrice + 1));
    static const int kEndings[] = {0, 0, 0, 50, 50, 90, 90, 95, 95, 99, 99, 99, 99, -1};
    const int ending = kEndings[below(std::size(kEndings))];
    const int kurus = ending >= 0 ? ending : int(below(100));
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
    quint64 z = (m_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Every barcode body is an affine permutation of a running number modulo
// 10^9, so no two products share a barcode. 387420489 (3^18) is coprime to 10^9.
QString DemoGenerator::barcodeFor(quint64 number)
{
    const quint64 body = (number * 387420489ULL + 123456789ULL) % 1000000000ULL;
    const char *prefix = below(100) < 85 ? "869" : kForeignPrefixes[below(6)];
    char twelve[16];
    std::snprintf(twelve, sizeof twelve, "%s%09llu", prefix, static_cast<unsigned long long>(body));
    const QString digits = QString::fromLatin1(twelve);
    return digits + QChar(u'0' + ean13CheckDigit(digits));
}

DemoProduct DemoGenerator::next()
{
    DemoProduct p;
    p.uid = ++m_uid;
    const Category &c = kCategories[below(std::size(kCategories))];
    p.barcode = barcodeFor(quint64(p.uid - 1));
    // The draws are sequenced one by one: the order is part of the catalogue.
    const char *size = c.sizes[below(c.sizes.size())];
    const char *product = c.products[below(c.products.size())];
    const char *brand = c.brands[below(c.brands.size())];
    p.name =
        QStringLiteral("%1 %2 %3")
            .arg(QString::fromUtf8(brand), QString::fromUtf8(product), QString::fromUtf8(size));
    p.price = priceFor(c, [this](quint64 n) { return below(n); });
    if (below(5) == 0) {
        const int count = 1 + int(below(3));
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                p.further += below(2) ? QStringLiteral(" ") : QStringLiteral(",");
            p.further += barcodeFor(m_extraNumber++);
        }
    }
    return p;
}

// Collects the printed samples: the first, last and quartile products.
class DemoSampler
{
public:
    DemoSampler(qint64 products, QList<DemoSample> *samples)
        : m_uids{1, qMax<qint64>(1, products / 4), qMax<qint64>(1, products / 2),
                 qMax<qint64>(1, products * 3 / 4), products},
          m_samples(samples)
    {
        m_samples->clear();
    }
    void offer(const DemoProduct &p)
    {
        if (std::find(std::begin(m_uids), std::end(m_uids), p.uid) != std::end(m_uids) &&
            (m_samples->isEmpty() || m_samples->last().barcode != p.barcode))
            m_samples->append(DemoSample{p.barcode, p.name, p.price});
    }

private:
    qint64 m_uids[5];
    QList<DemoSample> *m_samples;
};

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
    if (!sqliteExec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", &why) ||
        !sqliteExec(db, kSqliteTableSql, &why) || !sqliteExec(db, "BEGIN", &why))
        return fail(why);
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db, kSqliteInsertSql, -1, &insert, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));

    DemoGenerator generator;
    DemoSampler sampler(products, samples);
    Progress progress(QStringLiteral("writing demo products"), products);
    for (qint64 uid = 1; uid <= products; ++uid) {
        const DemoProduct product = generator.next();
        const QString &barcode = product.barcode;
        const QString &name = product.name;
        const QString &price = product.price;
        const QString &further = product.further;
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
        sampler.offer(product);
        progress.advance(uid);
    }
    progress.done();
    sqlite3_finalize(insert);
    if (!sqliteExec(db, "COMMIT", &why) || !sqliteExec(db, kSqliteIndexSql, &why))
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

bool writePostgresDemoCatalogue(const QString &conninfo,
                                qint64 products,
                                bool overwrite,
                                QList<DemoSample> *samples,
                                QString *error)
{
    if (!checkConninfo(conninfo, error))
        return false;
    const QString where = QStringLiteral("postgresql:") + conninfo;
    // The tool's own statements may take long on a large catalogue (index
    // builds) but not for ever.
    PgToolConnection db(conninfo, std::chrono::minutes(30));
    if (!db.isOpen()) {
        *error = QStringLiteral("cannot open catalogue %1: %2").arg(where, db.error());
        return false;
    }
    // Leaving with the connection open rolls back the open transaction.
    const auto fail = [&](const QString &reason) {
        *error = QStringLiteral("cannot write the demo catalogue into %1: %2").arg(where, reason);
        return false;
    };
    QString exists;
    if (!db.value("SELECT to_regclass('urunler') IS NOT NULL", &exists))
        return fail(db.error());
    if (exists == QLatin1String("t") && !overwrite) {
        *error =
            QStringLiteral("%1 has a table urunler already; add --force to replace it").arg(where);
        return false;
    }
    // The new tables are built under other names beside the old ones, which
    // serve lookups until the swap at the very end; the search index is
    // filled in one statement after the rows, its triggers added last.
    if (!db.run("BEGIN") || !db.run("SET LOCAL maintenance_work_mem = '256MB'") ||
        !db.run("DROP TABLE IF EXISTS urunler_yeni_obrk2, urunler_yeni") ||
        !db.run(pgTableSql("urunler_yeni")))
        return fail(db.error());
    PgCopy copy(db.get(), pgCopySql("urunler_yeni"));
    DemoGenerator generator;
    DemoSampler sampler(products, samples);
    Progress progress(QStringLiteral("writing demo products"), products);
    for (qint64 i = 0; i < products && copy.ok(); ++i) {
        const DemoProduct p = generator.next();
        copy.addRow(p.uid, p.barcode, p.name, p.price,
                    p.further.isEmpty() ? std::nullopt : std::optional<QString>(p.further));
        sampler.offer(p);
        progress.advance(i + 1);
    }
    progress.done();
    if (!copy.finish())
        return fail(copy.error());
    if (!db.run(pgIndexSql("urunler_yeni")))
        return fail(db.error());
    // The old table's grants (the server's read-only role) carry over to
    // both new tables.
    if (exists == QLatin1String("t") && (!db.copyGrants("urunler", "urunler_yeni") ||
                                         !db.copyGrants("urunler", "urunler_yeni_obrk2")))
        return fail(db.error());
    if (!db.run("DROP TABLE IF EXISTS urunler_obrk2, urunler") ||
        !db.run("ALTER TABLE urunler_yeni RENAME TO urunler") ||
        !db.run("ALTER TABLE urunler_yeni_obrk2 RENAME TO urunler_obrk2") ||
        !db.run("ALTER INDEX urunler_yeni_pkey RENAME TO urunler_pkey") ||
        !db.run("ALTER INDEX urunler_yeni_ubarkod RENAME TO urunler_ubarkod") ||
        !db.run("ALTER INDEX urunler_yeni_obrk2_gram RENAME TO urunler_obrk2_gram") ||
        !db.run("ALTER INDEX urunler_yeni_obrk2_long RENAME TO urunler_obrk2_long") ||
        !db.run(pgSearchTriggersSql()) || !db.run("COMMIT"))
        return fail(db.error());
    // Marks the new pages all-visible now (index-only scans of the gram
    // table) rather than when autovacuum comes by, under load.
    if (!db.run("VACUUM urunler, urunler_obrk2"))
        return fail(db.error());
    return true;
}

}  // namespace etikon::server
