#pragma once

// The users file: one line per user,
//     NAME:pbkdf2-sha256:ITERATIONS:SALT_HEX:HASH_HEX
// PBKDF2-HMAC-SHA256 with a random 16-byte salt and a 32-byte hash. The file
// never holds a password; it is written atomically with mode 0600.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace etikon::server {

constexpr int kDefaultPbkdf2Iterations = 200000;
// The lowest count adduser accepts; tests use it to keep log-ins fast.
constexpr int kMinPbkdf2Iterations = 1000;

// Reads and checks the whole file. Returns false with "users file PATH line N:
// <what>" or "cannot read users file PATH: <reason>" in *error.
bool checkUsersFile(const QString &path, int *userCount, QString *error);

// True when the file holds the user and the password matches. Reads the file
// on every call, so a user added with adduser counts at once. Slow on purpose
// (PBKDF2); call it off the I/O thread. An unknown user costs as much time as
// a known one. *error is set only when the file cannot be read or is damaged.
bool verifyUser(const QString &path, const QString &user, const QString &password, QString *error);

// One user's entry, as the file holds it.
struct UserEntry
{
    QString name;
    int iterations = 0;
    QByteArray salt;
    QByteArray hash;
};

// The users file as the price server reads it at every log-in: parsed again
// only when the file changed (another inode, size or modification time), so
// that a log-in costs a stat() until adduser writes the file. Not
// thread-safe: one reader per thread.
class UsersFileReader
{
public:
    explicit UsersFileReader(const QString &path) : m_path(path) {}

    // Sets *entry to the user's entry, or nullopt for an unknown user.
    // Returns false with the reason in *error when the file cannot be read
    // or is damaged.
    bool find(const QString &user, std::optional<UserEntry> *entry, QString *error);

private:
    QString m_path;
    QByteArray m_stamp;  // inode, size and time of the file last parsed
    QList<UserEntry> m_entries;
};

// True when password matches the entry. Slow on purpose (PBKDF2); call it
// off the I/O thread. For an unknown user (nullopt) a hash of the same cost
// is computed and false returned, so that timing does not tell which user
// names exist.
bool passwordMatches(const std::optional<UserEntry> &entry, const QString &password);

// Adds the user or replaces its entry. Returns false with a sentence in *error.
bool addUser(const QString &path,
             const QString &user,
             const QString &password,
             int iterations,
             QString *error);

}  // namespace etikon::server
