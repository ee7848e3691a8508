#pragma once

// The users file: one line per user,
//     NAME:pbkdf2-sha256:ITERATIONS:SALT_HEX:HASH_HEX
// PBKDF2-HMAC-SHA256 with a random 16-byte salt and a 32-byte hash. The file
// never holds a password; it is written atomically with mode 0600.

#include <QString>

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

// Adds the user or replaces its entry. Returns false with a sentence in *error.
bool addUser(const QString &path,
             const QString &user,
             const QString &password,
             int iterations,
             QString *error);

}  // namespace etikon::server
