// Byte ranges of a file: what a Range header asks for, whether an If-Range
// lets it stand, and the file body that sends one slice of an open file.
#pragma once

#include "platform/file_descriptor.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file_base.hpp>
#include <boost/beast/http/basic_file_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

namespace strovik {

// What a Range header asks of a file of `size` bytes.
struct RangeRequest {
    enum class Kind {
        Whole,          // no usable single range: send everything
        Single,         // one satisfiable range
        Unsatisfiable,  // byte ranges, none of which overlaps the file
    };
    Kind kind = Kind::Whole;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};
RangeRequest parseRange(std::string_view header, std::uint64_t size);

// Whether a range request stands given the If-Range header (empty when
// absent), the file's modification time (0 when unknown) and its entity tag
// (empty when it has none): only while the file is the one the client has.
// A tag must match strongly, a date exactly.
bool rangeStillApplies(std::string_view ifRange, std::int64_t mtime, std::string_view etag);

// A byte range of an open file, read with pread: the file body of both
// whole-file and range answers.
class FileSlice {
public:
    FileSlice() = default;
    FileSlice(FileDescriptor fd, std::uint64_t start, std::uint64_t length)
        : fd_(std::move(fd)), start_(start), length_(length) {}

    bool is_open() const { return fd_.get() >= 0; }
    void close(boost::beast::error_code& ec) {
        fd_.reset();
        ec = {};
    }
    void open(const char*, boost::beast::file_mode, boost::beast::error_code& ec) {
        ec = std::make_error_code(std::errc::operation_not_supported);
    }
    std::uint64_t size(boost::beast::error_code& ec) const {
        ec = {};
        return length_;
    }
    std::uint64_t pos(boost::beast::error_code& ec) const {
        ec = {};
        return pos_;
    }
    void seek(std::uint64_t offset, boost::beast::error_code& ec) {
        if (offset > length_) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return;
        }
        ec = {};
        pos_ = offset;
    }
    std::size_t read(void* buf, std::size_t n, boost::beast::error_code& ec);
    std::size_t write(const void*, std::size_t, boost::beast::error_code& ec) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return 0;
    }

private:
    FileDescriptor fd_;
    std::uint64_t start_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t pos_ = 0;
};
using SliceBody = boost::beast::http::basic_file_body<FileSlice>;
static_assert(boost::beast::is_file<FileSlice>::value);

}  // namespace strovik
