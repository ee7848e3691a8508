/*
 * Stores users with salted PBKDF2 hashes and checks passwords against them. readEntries is the one
 * way in: it runs parseLine on each line that is not blank or a comment, and a single bad line
 * fails the whole file, so later code can rely on the sizes of salt and hash. A log-in is
 * UsersFileReader::find for the entry, then passwordMatches, which has to be called even when find
 * gives no entry. addUser reads the entries, changes one and writes them all back through
 * formatEntry.
 */
#include "service/UsersFile.h"

#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace etikon::server {

namespace {

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
const QByteArray kScheme = QByteArrayLiteral("pbkdf2-sha256");

using Entry = UserEntry;

// Returns an empty array when OpenSSL reports failure; callers test for that, since otherwise the
// result has kHashBytes bytes. The password is hashed as UTF-8.
QByteArray pbkdf2(const QString &password, const QByteArray &salt, int iterations)
{
    const QByteArray secret = password.toUtf8();
    QByteArray out(kHashBytes, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), kHashBytes,
                          reinterpret_cast<unsigned char *>(out.data())) != 1)
        return {};
    return out;
}

bool parseLine(const QByteArray &line, Entry *entry, QString *why)
{
    const QList<QByteArray> parts = line.split(':');
    // The ':' separator has no escape, so a name holding one would give six parts and be refused
    // here; addUser rejects such names beforehand.
    if (parts.size() != 5) {
        *why = QStringLiteral("expected NAME:pbkdf2-sha256:ITERATIONS:SALT_HEX:HASH_HEX");
        return false;
    }
    if (parts[0].isEmpty()) {
        *why = QStringLiteral("the user name is empty");
        return false;
    }
    if (parts[1] != kScheme) {
        *why = QStringLiteral("unknown hash scheme \"%1\"").arg(QString::fromUtf8(parts[1]));
        return false;
    }
    bool ok = false;
    const int iterations = parts[2].toInt(&ok);
    if (!ok || iterations < 1) {
        *why = QStringLiteral("the iteration count is not a positive number");
        return false;
    }
    const QByteArray salt = QByteArray::fromHex(parts[3]);
    const QByteArray hash = QByteArray::fromHex(parts[4]);
    // fromHex skips characters that are not hex digits, so the size alone proves little: "zz"
    // before 32 good digits still decodes to 16 bytes. Encoding back and comparing catches it;
    // upper-case digits are accepted.
    if (salt.size() != kSaltBytes || salt.toHex() != parts[3].toLower()) {
        *why = QStringLiteral("the salt is not %1 hex-encoded bytes").arg(kSaltBytes);
        return false;
    }
    if (hash.size() != kHashBytes || hash.toHex() != parts[4].toLower()) {
        *why = QStringLiteral("the hash is not %1 hex-encoded bytes").arg(kHashBytes);
        return false;
    }
    *entry = Entry{QString::fromUtf8(parts[0]), iterations, salt, hash};
    return true;
}

// Reads every entry. A missing file is an error unless allowMissing.
bool readEntries(const QString &path, QList<Entry> *entries, bool allowMissing, QString *error)
{
    QFile file(path);
    if (!file.exists() && allowMissing)
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read users file %1: %2").arg(path, file.errorString());
        return false;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        ++lineNumber;
        // A loop, so that both characters of a CR LF ending go; a CR left behind would make the
        // hash field fail its check.
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        Entry entry;
        QString why;
        if (!parseLine(line, &entry, &why)) {
            *error = QStringLiteral("users file %1 line %2: %3").arg(path).arg(lineNumber).arg(why);
            return false;
        }
        entries->append(entry);
    }
    return true;
}

QByteArray formatEntry(const Entry &e)
{
    return e.name.toUtf8() + ':' + kScheme + ':' + QByteArray::number(e.iterations) + ':' +
           e.salt.toHex() + ':' + e.hash.toHex() + '\n';
}

}  // namespace

bool checkUsersFile(const QString &path, int *userCount, QString *error)
{
    QList<Entry> entries;
    if (!readEntries(path, &entries, false, error))
        return false;
    *userCount = int(entries.size());
    return true;
}

bool passwordMatches(const std::optional<UserEntry> &entry, const QString &password)
{
    // An unknown user gets a hash of the same cost, so that timing does not
    // tell which user names exist.
    static const QByteArray dummySalt(kSaltBytes, '\x5a');
    const QByteArray computed = entry ? pbkdf2(password, entry->salt, entry->iterations)
                                      : pbkdf2(password, dummySalt, kDefaultPbkdf2Iterations);
    // Tested after the hashing, so an unknown user has paid for it too. The size test catches the
    // empty result of a failed pbkdf2 before 32 bytes are compared.
    if (!entry || computed.size() != kHashBytes)
        return false;
    // CRYPTO_memcmp takes the same time wherever the first difference lies; memcmp need not.
    return CRYPTO_memcmp(computed.constData(), entry->hash.constData(), kHashBytes) == 0;
}

bool verifyUser(const QString &path, const QString &user, const QString &password, QString *error)
{
    UsersFileReader reader(path);
    std::optional<UserEntry> entry;
    if (!reader.find(user, &entry, error))
        return false;
    return passwordMatches(entry, password);
}

bool UsersFileReader::find(const QString &user, std::optional<UserEntry> *entry, QString *error)
{
    // Taken before the file is read: if it is replaced in between, the new entries are kept under
    // the old stamp and the next call parses once more. The other way round, old entries could
    // stay in use under the new stamp.
    struct stat info = {};
    QByteArray stamp;
    if (::stat(QFile::encodeName(m_path).constData(), &info) == 0)
        stamp = QByteArray::number(qulonglong(info.st_ino)) + ':' +
                QByteArray::number(qlonglong(info.st_size)) + ':' +
                QByteArray::number(qlonglong(info.st_mtim.tv_sec)) + '.' +
                QByteArray::number(qlonglong(info.st_mtim.tv_nsec));
    // An empty stamp means stat() failed; readEntries is then tried so that it can supply the
    // reason.
    if (stamp.isEmpty() || stamp != m_stamp) {
        QList<Entry> entries;
        if (!readEntries(m_path, &entries, false, error)) {
            m_stamp.clear();
            return false;
        }
        m_entries = std::move(entries);
        m_stamp = stamp;
    }
    // Reset first, as *entry may hold a user from an earlier call. With a name listed twice the
    // first line counts.
    entry->reset();
    for (const Entry &e : m_entries)
        if (e.name == user) {
            *entry = e;
            break;
        }
    return true;
}

bool addUser(const QString &path,
             const QString &user,
             const QString &password,
             int iterations,
             QString *error)
{
    if (user.isEmpty() || user.contains(u':') || user.contains(u'\n') || user.contains(u'\r') ||
        user.trimmed() != user) {
        *error = QStringLiteral(
                     "the user name \"%1\" is empty or holds ':', a line break or "
                     "surrounding blanks")
                     .arg(user);
        return false;
    }
    if (password.isEmpty()) {
        *error = QStringLiteral("the password is empty");
        return false;
    }
    if (iterations < kMinPbkdf2Iterations) {
        *error = QStringLiteral("--iterations must be at least %1").arg(kMinPbkdf2Iterations);
        return false;
    }
    QList<Entry> entries;
    if (!readEntries(path, &entries, true, error))
        return false;

    Entry entry;
    entry.name = user;
    entry.iterations = iterations;
    // A new salt on each call, so setting the same password again gives another hash.
    entry.salt.resize(kSaltBytes);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(entry.salt.data()), kSaltBytes) != 1) {
        *error = QStringLiteral("cannot get random bytes for the salt");
        return false;
    }
    entry.hash = pbkdf2(password, entry.salt, iterations);
    if (entry.hash.isEmpty()) {
        *error = QStringLiteral("cannot compute the password hash");
        return false;
    }

    // The new line takes the place of the user's first entry and later duplicates are dropped: a,
    // b, a becomes new a, b. Comments and blank lines are not carried over, as readEntries skips
    // them.
    QByteArray content;
    bool replaced = false;
    for (const Entry &e : entries) {
        if (e.name == user) {
            if (!replaced)
                content += formatEntry(entry);
            replaced = true;
        } else {
            content += formatEntry(e);
        }
    }
    if (!replaced)
        content += formatEntry(entry);

    // QSaveFile writes a temporary file beside the target and renames it over
    // the old one on commit, so a reader sees the old file or the new one.
    QSaveFile file(path);
    // The order matters: owner-only access is set before the hashes are written and before the
    // rename. The chain stops at the first failure, so commit runs only after a full write; until
    // then the old file stays as it was.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(content) != content.size() || !file.commit()) {
        *error = QStringLiteral("cannot write users file %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace etikon::server
