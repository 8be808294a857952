#pragma once
// A failure as the program reports it: a number and a description, the pair the error
// report shows. Every layer that can fail (settings, file system, automation host)
// throws one of these; handlers catch them through lq::Trap.

#include <QString>
#include <stdexcept>

namespace lq {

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
constexpr int ObjectRequired = 424;
constexpr int CantCreateObject = 429;
constexpr int AutomationError = 440;
constexpr int DialogBufferTooSmall = 20476;
} // namespace ErrorNumber

class Error : public std::runtime_error
{
public:
    Error(int number, const QString &description);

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
