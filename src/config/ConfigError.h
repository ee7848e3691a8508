#pragma once

#include <QString>

#include <stdexcept>

namespace etikon::config {

// A setting of the checker's etikon.ini that cannot be used: the file is
// refused by the INI reader, or a value is out of its range. what() names
// the file, the line and the key.
class ConfigError : public std::runtime_error
{
public:
    explicit ConfigError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

}  // namespace etikon::config
