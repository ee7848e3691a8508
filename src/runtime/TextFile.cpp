#include "TextFile.h"

#include "InOutError.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace etikon::runtime {

namespace {

QString systemReason(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QString absolute(const QString &fileName)
{
    return QDir::current().absoluteFilePath(fileName);
}

// write(2) until everything is written or it fails; returns 0 or errno.
int writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        left -= n;
    }
    return 0;
}

}  // namespace

QByteArray toSystemCodePage(const QString &text)
{
    QStringEncoder encoder(QStringConverter::System);
    return encoder.encode(text);
}

QString fromSystemCodePage(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringConverter::System);
    return decoder.decode(bytes);
}

TextFile::~TextFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void TextFile::assign(const QString &fileName)
{
    m_fileName = fileName;
}

void TextFile::fail(int code, const QString &what) const
{
    throw InOutError(code, QStringLiteral("I/O error %1: %2").arg(code).arg(what));
}

void TextFile::rewrite()
{
    if (m_fd >= 0)
        close();
    const QString path = absolute(m_fileName);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int code = errno;
        m_lastOpenFailure = QStringLiteral("cannot create %1: %2").arg(path, systemReason(code));
        fail(code, m_lastOpenFailure);
    }
    m_fd = fd;
    m_writing = true;
    m_buffer.clear();
    m_lastOpenFailure.clear();
}

void TextFile::reset()
{
    if (m_fd >= 0)
        close();
    const QString path = absolute(m_fileName);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        m_lastOpenFailure = QStringLiteral("cannot open %1: %2").arg(path, systemReason(code));
        fail(code, m_lastOpenFailure);
    }
    // The files this handle reads are one-line settings: read them whole.
    QByteArray content;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            fail(code, QStringLiteral("cannot read %1: %2").arg(path, systemReason(code)));
        }
        if (n == 0)
            break;
        content.append(chunk, n);
    }
    m_fd = fd;
    m_writing = false;
    m_buffer = content;
    m_readPos = 0;
    m_lastOpenFailure.clear();
}

void TextFile::write(const QString &text)
{
    if (m_fd < 0 || !m_writing)
        fail(InOutError::kFileNotOpen,
             QStringLiteral("%1 is not open for writing").arg(absolute(m_fileName)));
    m_buffer.append(toSystemCodePage(text));
}

QString TextFile::readLine()
{
    if (m_fd < 0 || m_writing)
        fail(InOutError::kFileNotOpen,
             QStringLiteral("%1 is not open for reading").arg(absolute(m_fileName)));
    QByteArray line;
    while (m_readPos < m_buffer.size()) {
        const char c = m_buffer.at(m_readPos);
        if (c == '\x1a') {
            // Ctrl-Z marks the end of the file; nothing after it is read.
            m_readPos = m_buffer.size();
            break;
        }
        ++m_readPos;
        if (c == '\n')
            break;
        if (c == '\r')
            continue;  // a CR LF ends the line at the LF; a lone CR is left out
        line.append(c);
    }
    return fromSystemCodePage(line);
}

void TextFile::close()
{
    if (m_fd < 0) {
        QString what = QStringLiteral("%1 is not open").arg(absolute(m_fileName));
        if (!m_lastOpenFailure.isEmpty())
            what += QStringLiteral(" (%1)").arg(m_lastOpenFailure);
        fail(InOutError::kFileNotOpen, what);
    }
    const int fd = m_fd;
    m_fd = -1;
    int code = m_writing ? writeAll(fd, m_buffer) : 0;
    m_buffer.clear();
    if (::close(fd) != 0 && code == 0)
        code = errno;
    if (code != 0)
        fail(code, QStringLiteral("cannot write %1: %2").arg(absolute(m_fileName), systemReason(code)));
}

void replaceFileAtomically(const QString &fileName, const QByteArray &content)
{
    const QString path = absolute(fileName);
    const QFileInfo info(path);
    QByteArray tmpl = QFile::encodeName(info.absolutePath() + QStringLiteral("/.")
                                        + info.fileName() + QStringLiteral(".XXXXXX"));
    auto failWith = [&](int code, const QString &what) {
        throw InOutError(code, QStringLiteral("I/O error %1: cannot save %2: %3: %4")
                                   .arg(code)
                                   .arg(path, what, systemReason(code)));
    };
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        failWith(errno, QStringLiteral("cannot create a temporary file beside it"));
    // mkostemp makes the file private; give it the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int code = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    if (code == 0)
        code = writeAll(fd, content);
    if (code == 0 && ::fsync(fd) != 0)
        code = errno;
    if (::close(fd) != 0 && code == 0)
        code = errno;
    if (code == 0 && ::rename(tmpl.constData(), QFile::encodeName(path).constData()) != 0)
        code = errno;
    if (code != 0) {
        ::unlink(tmpl.constData());
        failWith(code, QStringLiteral("writing failed"));
    }
}

}  // namespace etikon::runtime
