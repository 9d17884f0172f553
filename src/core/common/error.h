#pragma once

#include <QString>

#include <utility>

namespace pw {

// What kind of network failure an error stands for, so that the message shown
// to the user can be chosen without looking at the error's wording.
enum class NetErrorKind {
    None,
    Timeout,
    Dns,
    Refused,        // the far end refused the connection
    ConnectFailed,  // no connection for another reason (unreachable, no route)
    ReadFailed,
    Reset,
    Other,
    // Not a network failure: a download that arrived whole and was refused
    // by its signature check (callers remember such a release).
    Untrusted,
};

// An error value: returned beside every result. A default-constructed Error
// means success.
class Error {
  public:
    Error() = default;
    explicit Error(QString text, NetErrorKind kind = NetErrorKind::None)
        : failed_(true), text_(std::move(text)), kind_(kind) {}

    // True when this holds an error.
    explicit operator bool() const { return failed_; }
    bool ok() const { return !failed_; }

    const QString& text() const { return text_; }
    NetErrorKind kind() const { return kind_; }

    // A new error whose text is `prefix` followed by this error's text.
    Error prefixed(const QString& prefix) const { return Error(prefix + text_, kind_); }

  private:
    bool failed_ = false;
    QString text_;
    NetErrorKind kind_ = NetErrorKind::None;
};

// A result with its error beside it; usable with structured bindings:
//   auto [list, err] = HarvesterListGet();
template <class T>
struct Result {
    T value{};
    Error error;
};

}  // namespace pw
