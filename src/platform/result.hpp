// Errors as values: an Error carries what kind of failure it is, its full
// text and, when it wraps another, that cause; Result<T> is
// boost::system::result over it.
#pragma once

#include <boost/system/result.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace strovik {

// What kind of failure an error is: code reacts to this, never to the text,
// which is written for the answer.
enum class ErrorCode {
    other,
    timedOut,          // a deadline passed
    canceled,          // the run was canceled: its client left
    endOfStream,       // the peer closed before the next byte ("EOF")
    targetNotAllowed,  // the target is in TARGET_DENY
    budgetExhausted,   // the reply memory budget is spent
    outOfDescriptors,  // the service cannot open another socket
    refused,           // the peer refused the connection (or its port is closed)
    malformedReply,    // the peer answered, but not in its protocol
    storeUnavailable,  // a shared store could not be reached or did not answer in time
};

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
    // `text` is the complete message (it normally already embeds the cause's
    // text); the kind is the cause's.
    Error(std::string text, Error cause)
        : code_(cause.code_), text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}
    Error(ErrorCode code, std::string text, Error cause)
        : code_(code), text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    ErrorCode code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }
    const Error* cause() const noexcept { return cause_.get(); }

    // The innermost error of a chain.
    const Error& root() const noexcept {
        const Error* e = this;
        while (e->cause_) e = e->cause_.get();
        return *e;
    }

private:
    ErrorCode code_ = ErrorCode::other;
    std::string text_;
    std::shared_ptr<const Error> cause_;
};

// "prefix: cause", keeping the cause.
inline Error wrapError(std::string_view prefix, Error cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.text().size());
    text.append(prefix).append(": ").append(cause.text());
    return Error(std::move(text), std::move(cause));
}

// boost::system::result calls this when value() is taken from an error.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.text());
}

// boost::system::result over Error. Because Error can be made from a text,
// the base type would refuse to build a Result<std::string> from a value; the
// two plain constructors below settle which is meant.
template <class T>
class Result : public boost::system::result<T, Error> {
    using Base = boost::system::result<T, Error>;

public:
    using Base::Base;
    Result(T v) : Base(boost::system::in_place_value, std::move(v)) {}
    Result(Error e) : Base(boost::system::in_place_error, std::move(e)) {}
};

template <>
class Result<void> : public boost::system::result<void, Error> {
    using Base = boost::system::result<void, Error>;

public:
    using Base::Base;
    Result() = default;
    Result(Error e) : Base(boost::system::in_place_error, std::move(e)) {}
};

}  // namespace strovik
