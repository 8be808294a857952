/*
 * Maps the fixed error numbers to their standard texts, builds Error values from a number with or
 * without a text of its own, and turns whatever exception is in flight into an Error. The
 * one-argument constructor fetches its text through standardDescription, and currentError rethrows
 * the active exception to sort it by type.
 */
#include "core/error.h"

#include <new>

namespace lq {

// A switch over the ErrorNumber table; a number not listed, such as 8, falls to the default and
// yields an empty string, so Error(8) carries an empty description.
QString standardDescription(int number)
{
    switch (number) {
    case ErrorNumber::InvalidCall:
        return QStringLiteral("Invalid procedure call or argument");
    case ErrorNumber::Overflow:
        return QStringLiteral("Overflow");
    case ErrorNumber::OutOfMemory:
        return QStringLiteral("Out of memory");
    case ErrorNumber::SubscriptOutOfRange:
        return QStringLiteral("Subscript out of range");
    case ErrorNumber::TypeMismatch:
        return QStringLiteral("Type mismatch");
    case ErrorNumber::FileNotFound:
        return QStringLiteral("File not found");
    case ErrorNumber::PermissionDenied:
        return QStringLiteral("Permission denied");
    case ErrorNumber::PathFileAccess:
        return QStringLiteral("Path/File access error");
    case ErrorNumber::PathNotFound:
        return QStringLiteral("Path not found");
    case ErrorNumber::ObjectNotSet:
        return QStringLiteral("Object variable or With block variable not set");
    case ErrorNumber::InvalidPropertyValue:
        return QStringLiteral("Invalid property value");
    case ErrorNumber::ObjectRequired:
        return QStringLiteral("Object required");
    case ErrorNumber::CantCreateObject:
        return QStringLiteral("ActiveX component can't create object");
    case ErrorNumber::AutomationError:
        return QStringLiteral("Automation error");
    case ErrorNumber::DialogBufferTooSmall:
        return QStringLiteral("Buffer too small");
    case ErrorNumber::IndexOutOfBounds:
        return QStringLiteral("Index out of bounds");
    default:
        return QString();
    }
}

// The text is stored twice: as the std::runtime_error message, so what() returns it, and as a
// QString for description().
Error::Error(int number, const QString &description)
    : std::runtime_error(description.toStdString())
    , m_number(number)
    , m_description(description)
{
}

Error::Error(int number)
    : Error(number, standardDescription(number))
{
}

Error currentError()
{
    // A bare throw rethrows the exception being handled, so this must run inside a catch block.
    // The handlers are tried in order, so bad_alloc is caught before std::exception and gets 7
    // rather than 5.
    try {
        throw;
    } catch (const Error &e) {
        return e;
    } catch (const std::bad_alloc &) {
        return Error(ErrorNumber::OutOfMemory);
    } catch (const std::exception &e) {
        // Any other standard exception becomes InvalidCall (5), with its what() text decoded from
        // the local 8-bit encoding.
        return Error(ErrorNumber::InvalidCall, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        // A throw of a non-standard type has no text, so the description is empty.
        return Error(ErrorNumber::InvalidCall, QString());
    }
}

} // namespace lq
