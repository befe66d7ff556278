/*
 * Turns the bytes of a request body into a RequestPayload and then checks its values.
 * decodeRequestPayload runs a Boost.JSON event parser whose handler, PayloadHandler, writes known
 * fields straight into the payload as their values arrive. The handler's nesting depth and current
 * field, set by the last key, decide whether a value is stored, skipped or refused. Ranges and
 * required fields are left to validateRequestPayload, which expects an already decoded payload.
 */
#include "service/intake.hpp"

#include "platform/text.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <string>

namespace strovik {

namespace json = boost::json;

namespace {

enum class Field { none, type, addr, port, query, queryPort };

// Builds the payload from parser events without materialising the document,
// so deep or large ignored values cost nothing but the parser's own state.
struct PayloadHandler {
    // basic_parser requires these four constants of its handler; the largest size_t amounts to no
    // limit.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    RequestPayload payload;
    bool topNull = false;
    std::size_t depth = 0;  // open objects and arrays
    std::string key;
    bool keyTooLong = false;
    Field field = Field::none;
    // Gathers the parts of a type or addr text; on_string empties it for the next one.
    std::string str;

    // A value of the wrong kind for a known field fails the whole decode.
    bool fail(json::error_code& ec) {
        // The code only has to be set for parsing to stop: decodeRequestPayload turns any error
        // into nullopt.
        ec = json::error::syntax;
        return false;
    }
    // Depth 1 is directly inside the top object, because a top-level array is refused. A "port"
    // key deeper down is therefore never taken for the field.
    bool atField() const { return depth == 1 && field != Field::none; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code& ec) {
        if (depth == 0 || !atField()) {
            ++depth;
            // Clearing the field here keeps values inside an ignored object from being taken for a
            // known one.
            field = Field::none;
            return true;
        }
        return fail(ec);
    }
    bool on_object_end(std::size_t, json::error_code&) {
        --depth;
        field = Field::none;
        return true;
    }
    bool on_array_begin(json::error_code& ec) {
        if (depth == 0 || atField()) return fail(ec);
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth;
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        // The longest known name, query_port, has 10 characters, so a key past 16 cannot match. It
        // is flagged rather than stored, which bounds the memory a huge key takes.
        if (key.size() + s.size() > 16) keyTooLong = true;
        else key.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
        // The parser hands the last piece of a key to on_key itself, so it is added before
        // comparing.
        on_key_part(s, n, ec);
        field = Field::none;
        if (depth == 1 && !keyTooLong) {
            if (equalFoldAscii(key, "type")) field = Field::type;
            else if (equalFoldAscii(key, "addr")) field = Field::addr;
            else if (equalFoldAscii(key, "port")) field = Field::port;
            else if (equalFoldAscii(key, "query")) field = Field::query;
            else if (equalFoldAscii(key, "query_port")) field = Field::queryPort;
        }
        key.clear();
        keyTooLong = false;
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth == 0) return fail(ec);
        if (field == Field::type || field == Field::addr) str.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
        if (!on_string_part(s, n, ec)) return false;
        if (depth == 1) {
            if (field == Field::port || field == Field::query || field == Field::queryPort) return fail(ec);
            // Converted only once the text is complete, so that a multi-byte character split
            // between two parts is not taken for invalid bytes. A repeated key overwrites the
            // earlier value.
            if (field == Field::type) payload.type = toValidUtf8(str);
            if (field == Field::addr) payload.addr = toValidUtf8(str);
        }
        str.clear();
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
        // A bare number as the whole body is refused, as are a bare string, boolean or array.
        if (depth == 0) return fail(ec);
        if (atField()) {
            if (field == Field::port) payload.port = v;
            else if (field == Field::queryPort) payload.queryPort = v;
            else return fail(ec);
        }
        return true;
    }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
        // Only values past the signed range arrive here.
        if (depth == 0 || atField()) return fail(ec);
        return true;
    }
    // A port written as 25565.0 or 1e3 arrives here as a double and fails the decode, although its
    // value is whole.
    bool on_double(double, json::string_view, json::error_code& ec) {
        if (depth == 0 || atField()) return fail(ec);
        return true;
    }
    bool on_bool(bool v, json::error_code& ec) {
        if (depth == 0) return fail(ec);
        if (atField()) {
            if (field != Field::query) return fail(ec);
            payload.query = v;
        }
        return true;
    }
    // A body of just null is accepted and leaves the payload at its defaults.
    bool on_null(json::error_code&) {
        if (depth == 0) topNull = true;
        // A null leaves a text unchanged and clears the optional fields.
        if (depth == 1 && field == Field::port) payload.port.reset();
        if (depth == 1 && field == Field::query) payload.query = false;
        if (depth == 1 && field == Field::queryPort) payload.queryPort.reset();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

std::optional<RequestPayload> decodeRequestPayload(std::string_view body) {
    json::parse_options opt;
    opt.max_depth = 10000;
    // Invalid UTF-8 does not stop the parse; toValidUtf8 deals with it in the two text fields.
    opt.allow_invalid_utf8 = true;
    json::basic_parser<PayloadHandler> p(opt);
    json::error_code ec;
    std::size_t n = p.write_some(true, body.data(), body.size(), ec);
    // Tells the parser that no bytes follow, so a body cut off inside a value ends in an error
    // instead of waiting for more.
    if (!ec && !p.done()) p.write_some(false, body.data() + n, body.size() - n, ec);
    if (ec || !p.done()) return std::nullopt;
    return std::move(p.handler().payload);
}

// The first failed check decides the text. The views point at string literals, so they stay valid
// after the payload is gone.
std::optional<std::string_view> validateRequestPayload(const RequestPayload& p) {
    if (p.type != "java" && p.type != "bedrock") return "type must be 'java' or 'bedrock'";
    // Trimming serves this test alone: blanks around the address still count towards the length
    // limit below, where 300 bytes pass and 301 do not.
    if (trimSpace(p.addr).empty()) return "addr required";
    if (p.addr.size() > kMaxAddrBytes) return "addr too long";
    // A query port is read only when a query is asked for.
    if (p.query && p.queryPort && (*p.queryPort < 1 || *p.queryPort > 65535))
        return "query_port must be between 1 and 65535";
    return std::nullopt;
}

}  // namespace strovik
