#pragma once
// A failure as the program reports it: a number and a description, the pair the error
// report shows. Every layer that can fail (settings, file system, automation host)
// throws one of these; handlers catch them through lq::Trap.

#include <QString>
#include <stdexcept>

namespace lq {

// The one table of error numbers. Each has its standard description (standardDescription);
// a failure may carry a more precise text of its own.
namespace ErrorNumber {
constexpr int InvalidCall = 5;
constexpr int Overflow = 6;
constexpr int OutOfMemory = 7;
constexpr int SubscriptOutOfRange = 9;
constexpr int TypeMismatch = 13;
constexpr int FileNotFound = 53;
constexpr int PermissionDenied = 70;
constexpr int PathFileAccess = 75;
constexpr int PathNotFound = 76;
constexpr int ObjectNotSet = 91;
constexpr int InvalidPropertyValue = 380;
constexpr int ObjectRequired = 424;
constexpr int CantCreateObject = 429;
constexpr int AutomationError = 440;
constexpr int DialogBufferTooSmall = 20476;
constexpr int IndexOutOfBounds = 35600;
} // namespace ErrorNumber

// The standard description of number ("Type mismatch" for 13); empty for a number outside
// the table.
QString standardDescription(int number);

class Error : public std::runtime_error
{
public:
    Error(int number, const QString &description);
    // An error with its number's standard description.
    explicit Error(int number);

    int number() const { return m_number; }
    const QString &description() const { return m_description; }

private:
    int m_number;
    QString m_description;
};

// The failure being handled, as an Error: call only inside a catch block.
// Foreign exceptions get a number of their own kind and their text.
Error currentError();

} // namespace lq
