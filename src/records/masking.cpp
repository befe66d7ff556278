/*
 * Masks error texts by repairing the UTF-8 first and then overwriting digits in place, so "port
 * 80" becomes "port **".
 */
#include "records/masking.hpp"

#include "platform/text.hpp"

namespace strovik {

std::string sanitizeErrorMessage(std::string_view text) {
    std::string out = toValidUtf8(text);
    for (char& c : out)
        if (c >= '0' && c <= '9') c = '*';
    return out;
}

std::string sanitizeErrorMessage(const Error* err) {
    // No error gives an empty text.
    return err ? sanitizeErrorMessage(err->text()) : std::string();
}

}  // namespace strovik
