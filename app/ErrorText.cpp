/*
 * Turns a caught exception into text for the screen. headline rethrows it to sort it by type and
 * leaves the codes of a RemoteError to remoteHeadline; describe calls headline and adds the
 * exception's what() text. Nothing is kept between calls, and the sentences are translated at each
 * call, so they follow the translators installed at that time.
 */
#include "ErrorText.h"

#include "ConfigError.h"
#include "InOutError.h"
#include "RemoteError.h"

#include <QCoreApplication>

namespace ErrorText {

namespace {

// A code without a branch here gets the last sentence, so a new code still shows something, though
// nothing specific.
QString remoteHeadline(const QString &code)
{
    if (code == u"transport")
        return QCoreApplication::translate(
            "ErrorText", "The price server cannot be reached. Please call a member of staff.");
    if (code == u"timeout")
        return QCoreApplication::translate(
            "ErrorText",
            "The price server is not answering. Please scan again; if this happens again, "
            "call a member of staff.");
    if (code == u"config")
        return QCoreApplication::translate(
            "ErrorText",
            "The price checker's settings (etikon.ini) are wrong. Please call a member of "
            "staff.");
    if (code == u"login-refused" || code == u"login-required")
        return QCoreApplication::translate(
            "ErrorText",
            "The price server did not let this price checker log in. Please call a member "
            "of staff.");
    if (code == u"server-busy")
        return QCoreApplication::translate(
            "ErrorText", "The price server is busy. Please scan again in a moment.");
    if (code == u"protocol" || code == u"dataset")
        return QCoreApplication::translate(
            "ErrorText",
            "The price server's answer cannot be read. Please call a member of staff.");
    return QCoreApplication::translate(
        "ErrorText",
        "The price server cannot show this product now. Please call a member of staff.");
}

}  // namespace

QString headline(std::exception_ptr error)
{
    // An exception_ptr cannot be inspected directly, so it is thrown again and the catch clauses
    // sort it. They are tried in order, so catch (...) has to stay last. The pointer must not be
    // null.
    try {
        std::rethrow_exception(error);
    } catch (const etikon::remote::RemoteError &e) {
        return remoteHeadline(e.code());
    } catch (const etikon::config::ConfigError &) {
        // A local settings error borrows the "config" code, so both kinds show the same sentence.
        return remoteHeadline(QStringLiteral("config"));
    } catch (const etikon::runtime::InOutError &) {
        return QCoreApplication::translate(
            "ErrorText",
            "A file in the price checker's folder cannot be read or written. Please call a "
            "member of staff.");
    } catch (...) {
        return QCoreApplication::translate("ErrorText",
                                           "Something went wrong. Please call a member of staff.");
    }
}

QString describe(std::exception_ptr error)
{
    QString detail;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        detail = QString::fromUtf8(e.what());
    } catch (...) {
    }
    // detail is still empty for something thrown that is not a std::exception; the headline then
    // stands alone, without the blank line.
    const QString first = headline(error);
    return detail.isEmpty() ? first : first + QStringLiteral("\n\n") + detail;
}

}  // namespace ErrorText
