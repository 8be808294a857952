/*
 * Builds the program's Error, which keeps a number and a description, and maps whatever exception
 * is in flight onto one.
 */
#include "app/error.h"

#include <new>

namespace lq {

Error::Error(int number, const QString &description)
    : std::runtime_error(description.toStdString())
    , m_number(number)
    , m_description(description)
{
}

Error currentError()
{
    try {
        // Rethrows the active exception so that its type picks the branch; outside a catch this
        // terminates.
        throw;
    } catch (const Error &e) {
        return e;
    } catch (const std::bad_alloc &) {
        return Error(ErrorNumber::OutOfMemory, QStringLiteral("Out of memory"));
    } catch (const std::exception &e) {
        return Error(ErrorNumber::InvalidCall, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return Error(ErrorNumber::InvalidCall, QString());
    }
}

} // namespace lq
