#pragma once

#include <QString>

#include <stdexcept>

namespace etikon::runtime {

// A failed file operation. code() is the platform layer's error code
// (platform::errc: POSIX errno numbers on every system), or 103 when an
// operation needs an open file and the file is not open.
class InOutError : public std::runtime_error
{
public:
    static constexpr int kFileNotOpen = 103;

    InOutError(int code, const QString &message)
        : std::runtime_error(message.toStdString()), m_code(code)
    {
    }
    int code() const { return m_code; }

private:
    int m_code;
};

}  // namespace etikon::runtime
