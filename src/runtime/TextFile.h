#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace etikon::platform {
class File;
}

namespace etikon::runtime {

// One 8-bit text file at a time, in the system's code page, with the
// open / write / read-line / close cycle of a classic text-file handle.
// Every failure throws InOutError carrying the error code of the platform
// layer (Platform.h: the same numbers on every system) and a message that
// names the file and the system's reason. A written file is on the disk
// when close() returns.
class TextFile
{
public:
    TextFile();
    ~TextFile();
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;

    // Names the file for the next open; a relative name is taken against the
    // current directory at the time of the open.
    void assign(const QString &fileName);
    const QString &fileName() const { return m_fileName; }
    bool isOpen() const;

    // Creates or truncates the file for writing.
    void rewrite();
    // Opens an existing file for reading.
    void reset();
    // Buffers text, encoded in the system's code page; it reaches the file at close().
    void write(const QString &text);
    // The next line: up to LF or CR LF or the end of the file. A Ctrl-Z byte
    // ends the file; a CR not followed by LF is left out. At the end of the
    // file it returns an empty line.
    QString readLine();
    // Writes what is buffered and closes. Throws code 103 when not open.
    void close();

private:
    [[noreturn]] void fail(int code, const QString &what) const;

    QString m_fileName;
    std::unique_ptr<platform::File> m_file;
    bool m_writing = false;
    QByteArray m_buffer;
    qsizetype m_readPos = 0;
    QString m_lastOpenFailure;
};

// Replaces fileName with content atomically: the bytes go to a temporary file
// in the same folder, are flushed to disk, and the temporary file takes
// fileName's place. A failure leaves the old file as it was and throws InOutError.
void replaceFileAtomically(const QString &fileName, const QByteArray &content);

// Text to and from the system's 8-bit code page (the locale's on Linux).
QByteArray toSystemCodePage(const QString &text);
QString fromSystemCodePage(const QByteArray &bytes);

}  // namespace etikon::runtime
