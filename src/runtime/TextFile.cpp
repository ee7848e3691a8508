/*
 * Keeps a text file's content in memory between open and close. reset() reads the whole file into
 * the buffer and readLine() walks through it; write() only appends to the buffer, and close() puts
 * it in the file. A written file therefore needs its close(), since the destructor does not write.
 * m_writing tells which of the two directions an open handle serves, and failures leave through
 * fail() as InOutError.
 */
#include "TextFile.h"

#include "InOutError.h"
#include "Platform.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

namespace etikon::runtime {

namespace {

// The full path of a file in the current folder, written as the system
// writes paths (so messages on Windows show C:\Etikon\ip.snc).
QString absolute(const QString &fileName)
{
    return QDir::toNativeSeparators(QDir::current().absoluteFilePath(fileName));
}

// A path as the platform layer takes it: UTF-8.
std::string systemPath(const QString &path)
{
    return path.toStdString();
}

QString reasonOf(const platform::Status &status)
{
    return QString::fromStdString(status.reason);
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

TextFile::TextFile() : m_file(std::make_unique<platform::File>()) {}

// Defaulted here because the header only declares platform::File, and unique_ptr needs the
// complete type to delete it.
TextFile::~TextFile() = default;

bool TextFile::isOpen() const
{
    return m_file->isOpen();
}

void TextFile::assign(const QString &fileName)
{
    m_fileName = fileName;
}

// Puts the code in the text as well as in the exception: code 103 gives "I/O error 103: ...".
void TextFile::fail(int code, const QString &what) const
{
    throw InOutError(code, QStringLiteral("I/O error %1: %2").arg(code).arg(what));
}

void TextFile::rewrite()
{
    // Closing first writes out text still buffered for the previous open. If that fails, close()
    // throws and the new file is not created.
    if (isOpen())
        close();
    const QString path = absolute(m_fileName);
    const platform::Status status = platform::File::create(systemPath(path), m_file.get());
    if (!status.ok()) {
        // Kept after the throw, so that a later close() on the unopened handle can name the real
        // cause.
        m_lastOpenFailure = QStringLiteral("cannot create %1: %2").arg(path, reasonOf(status));
        fail(status.code, m_lastOpenFailure);
    }
    m_writing = true;
    m_buffer.clear();
    m_lastOpenFailure.clear();
}

void TextFile::reset()
{
    if (isOpen())
        close();
    const QString path = absolute(m_fileName);
    // Opened and read through a local handle. m_file is only replaced once the content is in
    // memory, so a failed read leaves this object not open.
    platform::File file;
    platform::Status status = platform::File::openForReading(systemPath(path), &file);
    if (!status.ok()) {
        m_lastOpenFailure = QStringLiteral("cannot open %1: %2").arg(path, reasonOf(status));
        fail(status.code, m_lastOpenFailure);
    }
    // The files this handle reads are one-line settings: read them whole.
    std::string content;
    status = file.readAll(&content);
    if (!status.ok())
        fail(status.code, QStringLiteral("cannot read %1: %2").arg(path, reasonOf(status)));
    *m_file = std::move(file);
    m_writing = false;
    m_buffer = QByteArray::fromStdString(content);
    m_readPos = 0;
    m_lastOpenFailure.clear();
}

void TextFile::write(const QString &text)
{
    if (!isOpen() || !m_writing)
        fail(InOutError::kFileNotOpen,
             QStringLiteral("%1 is not open for writing").arg(absolute(m_fileName)));
    m_buffer.append(toSystemCodePage(text));
}

QString TextFile::readLine()
{
    if (!isOpen() || m_writing)
        fail(InOutError::kFileNotOpen,
             QStringLiteral("%1 is not open for reading").arg(absolute(m_fileName)));
    // For the bytes "AB", CR, LF, "C", the first call returns "AB" and leaves m_readPos at 4, the
    // second returns "C", and the third returns an empty line. A blank line in the file gives the
    // same result as the end, so callers cannot tell them apart by the text.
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
    if (!isOpen()) {
        // After a rewrite() that could not create the file, this throws code 103, with the earlier
        // "cannot create ..." text in brackets.
        QString what = QStringLiteral("%1 is not open").arg(absolute(m_fileName));
        if (!m_lastOpenFailure.isEmpty())
            what += QStringLiteral(" (%1)").arg(m_lastOpenFailure);
        fail(InOutError::kFileNotOpen, what);
    }
    platform::Status status;
    if (m_writing)
        status = m_file->writeAll(m_buffer.toStdString());
    m_buffer.clear();
    // The close is attempted even when the write failed, and the first failure of the two is the
    // one reported. Errors from the close count as well, because a system may report a failed
    // write only then.
    const platform::Status closed = m_file->close();
    if (status.ok())
        status = closed;
    if (!status.ok())
        fail(status.code,
             QStringLiteral("cannot write %1: %2").arg(absolute(m_fileName), reasonOf(status)));
}

// Works apart from any TextFile handle, and takes the bytes as they are, without code page
// conversion.
void replaceFileAtomically(const QString &fileName, const QByteArray &content)
{
    const QString path = absolute(fileName);
    const platform::Status status = platform::replaceFile(systemPath(path), content.toStdString());
    if (!status.ok())
        throw InOutError(status.code, QStringLiteral("I/O error %1: cannot save %2: %3")
                                          .arg(status.code)
                                          .arg(path, reasonOf(status)));
}

}  // namespace etikon::runtime
