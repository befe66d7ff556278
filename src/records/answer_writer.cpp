/*
 * Renders an ApiResponse as indented JSON text. renderApiResponse walks the record and calls
 * DocWriter in the order the keys must appear, handing each query to writeQuery. DocWriter's
 * methods share three layout members: depth_ sets the indentation, empty_ decides on commas, and
 * afterKey_ keeps a value on its key's line. A key must therefore be followed by one value, and
 * begin and end calls must pair up, since nothing checks either. Bytes go into a growing buffer,
 * where room has to be called ahead of put.
 */
#include "records/answer_writer.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace strovik {

namespace {

// What each byte below 0x80 becomes inside a JSON string, and which
// bytes of all 256 are copied as they are.
struct Escapes {
    char text[128][6]{};
    unsigned char size[128]{};
    // Entries from 0x80 up stay false, which sends non-ASCII bytes to the UTF-8 decoding in
    // string().
    bool plain[256]{};
};
constexpr Escapes makeEscapes() {
    Escapes e;
    constexpr char hex[] = "0123456789abcdef";
    auto set = [&e](unsigned char c, std::string_view t) {
        for (std::size_t k = 0; k < t.size(); ++k) e.text[c][k] = t[k];
        e.size[c] = static_cast<unsigned char>(t.size());
    };
    for (unsigned c = 0; c < 0x80; ++c) {
        if (c < 0x20) {
            const char t[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            set(static_cast<unsigned char>(c), std::string_view(t, 6));
        } else {
            e.text[c][0] = static_cast<char>(c);
            e.size[c] = 1;
        }
    }
    set('"', "\\\""); set('\\', "\\\\"); set('\n', "\\n"); set('\r', "\\r"); set('\t', "\\t");
    set('\b', "\\b"); set('\f', "\\f"); set('<', "\\u003c"); set('>', "\\u003e"); set('&', "\\u0026");
    // Has to run after the overrides: the quote is plain by default and stops being so once its
    // size becomes 2.
    for (unsigned c = 0; c < 0x80; ++c) e.plain[c] = e.size[c] == 1 && e.text[c][0] == static_cast<char>(c);
    return e;
}
constexpr Escapes kEscapes = makeEscapes();

// Writes the document in the answer's exact layout: declared key order, two
// spaces per level, HTML-significant characters escaped.
class DocWriter {
public:
    // Writes through a cursor into storage of its own, left uninitialised
    // until written: one bounds check per piece instead of one per append.
    explicit DocWriter(std::size_t capacity)
        : buf_(std::make_unique_for_overwrite<char[]>(capacity)), cur_(buf_.get()), end_(buf_.get() + capacity) {}
    // The document, followed by `last`.
    std::string finish(char last) {
        // Only the written part is copied out; the rest of the buffer is uninitialised.
        const std::size_t used = static_cast<std::size_t>(cur_ - buf_.get());
        std::string out;
        out.reserve(used + 1);
        out.append(buf_.get(), used);
        out.push_back(last);
        return out;
    }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // Keys are this file's own plain ASCII constants: nothing to escape.
    void key(std::string_view k) {
        // The 4 covers the two quotes, the colon and the space around the key.
        room(kMaxSeparator + k.size() + 4);
        element();
        put('"');
        put(k);
        put(std::string_view("\": "));
        // Makes the next element() skip its separator, so the value lands right behind the colon.
        afterKey_ = true;
    }
    // Reserves just the separator here, because string() asks for the room of the text itself.
    void str(std::string_view v) {
        room(kMaxSeparator);
        element();
        string(v);
    }
    void num(std::int64_t v) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot
        // run out of space and its error code needs no check.
        room(kMaxSeparator + 24);
        element();
        cur_ = std::to_chars(cur_, end_, v).ptr;
    }
    void boolean(bool v) {
        room(kMaxSeparator + 5);
        element();
        put(v ? std::string_view("true") : std::string_view("false"));
    }

    void field(std::string_view k, std::string_view v) { key(k), str(v); }
    void field(std::string_view k, std::int64_t v) { key(k), num(v); }
    void fieldBool(std::string_view k, bool v) { key(k), boolean(v); }
    void fieldIfSet(std::string_view k, std::string_view v) {
        if (!v.empty()) field(k, v);
    }
    // Zero counts as not set, so a reader cannot tell a real 0 from an unknown value; a negative
    // number is written.
    void fieldIfSet(std::string_view k, std::int64_t v) {
        if (v != 0) field(k, v);
    }
    void listIfSet(std::string_view k, const std::vector<std::string>& v) {
        if (v.empty()) return;
        key(k);
        beginArray();
        for (const auto& s : v) str(s);
        endArray();
    }

private:
    // The line break and indentation before an element: the answer nests
    // five levels at most, far below what the text holds.
    static constexpr std::string_view kBreak = "\n                                                                ";
    // A comma, then the line break and its indentation.
    static constexpr std::size_t kMaxSeparator = 1 + kBreak.size();

    // Room for `n` more bytes at the cursor.
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) >= n) return;
        const std::size_t used = static_cast<std::size_t>(cur_ - buf_.get());
        // Doubling keeps repeated growth cheap, and used + n covers a piece larger than that: with
        // capacity 2048, 2000 bytes used and n = 3000, the new capacity is 5000 rather than 4096.
        const std::size_t capacity = std::max(static_cast<std::size_t>(end_ - buf_.get()) * 2, used + n);
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        std::memcpy(bigger.get(), buf_.get(), used);
        buf_ = std::move(bigger);
        cur_ = buf_.get() + used;
        end_ = buf_.get() + capacity;
    }
    void put(char c) { *cur_++ = c; }
    void put(std::string_view s) {
        std::memcpy(cur_, s.data(), s.size());
        cur_ += s.size();
    }

    // The separator belongs to the outer level, so element() runs before depth_ and empty_ change
    // to describe the new one.
    void open(char c) {
        room(kMaxSeparator + 1);
        element();
        put(c);
        ++depth_;
        empty_ = true;
    }
    void close(char c) {
        room(kMaxSeparator + 1);
        // The depth drops before the line break so that the bracket lines up with the line that
        // opened it. An empty container gets no break and reads {} or [].
        --depth_;
        if (!empty_) newline();
        put(c);
        // One flag is enough for all levels: the parent now holds at least the container just
        // closed, so it cannot be empty.
        empty_ = false;
    }
    // Separator and indentation before a value, unless it follows its key.
    void element() {
        // The comma and line break were already written in front of the key.
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        // The outermost value starts the document and has nothing to be separated from.
        if (depth_ == 0) return;
        if (!empty_) put(',');
        newline();
        empty_ = false;
    }
    void newline() {
        // At depth 2 this takes 1 + 4 bytes of kBreak, the line feed and four spaces. The cap
        // keeps the length within what kMaxSeparator reserves, however deep the nesting.
        put(kBreak.substr(0, 1 + std::min<std::size_t>(static_cast<std::size_t>(depth_) * 2, kBreak.size() - 1)));
    }
    // Each piece asks for its own room: escapes make the text longer than
    // `s`, so no single reservation up front would be exact.
    void string(std::string_view s) {
        room(1);
        put('"');
        for (std::size_t i = 0; i < s.size();) {
            // Runs of bytes that need no escape are copied whole.
            std::size_t plain = i;
            while (plain < s.size() && kEscapes.plain[static_cast<unsigned char>(s[plain])]) ++plain;
            if (plain > i) {
                room(plain - i);
                put(s.substr(i, plain - i));
                i = plain;
                // Without this, a text ending in a plain run would have s[i] read past its end
                // below.
                if (i == s.size()) break;
            }
            // Enough for either branch: an escape takes six bytes at most and a UTF-8 sequence
            // four.
            room(6);
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                std::size_t start = i;
                char32_t r = decodeRune(s, i);
                // Both are legal in JSON but were line terminators in older JavaScript string
                // literals, so they are escaped.
                if (r == 0x2028 || r == 0x2029) {
                    put(r == 0x2028 ? std::string_view("\\u2028") : std::string_view("\\u2029"));
                } else if (r == kReplacementChar && i - start == 1) {
                    // A replacement character decoded from a single byte means invalid UTF-8; a
                    // genuine U+FFFD is three bytes long and is copied as it stands below.
                    put(std::string_view("\\ufffd"));
                } else {
                    put(s.substr(start, i - start));
                }
                // decodeRune has already moved i past the sequence.
                continue;
            }
            ++i;
            // Always the table's six bytes, so the copy has a fixed size;
            // the cursor moves by the escape's own length.
            std::memcpy(cur_, kEscapes.text[c], sizeof kEscapes.text[c]);
            cur_ += kEscapes.size[c];
        }
        room(1);
        put('"');
    }

    // Declared ahead of cur_ and end_, whose initialisers read it.
    std::unique_ptr<char[]> buf_;
    char* cur_;
    char* end_;
    int depth_ = 0;
    bool empty_ = true;
    bool afterKey_ = false;
};

// The order of the calls is the order of the keys. Those written with field or fieldBool appear
// even when empty, zero or false, while the IfSet ones vanish.
void writeQuery(DocWriter& w, const QueryResult& q) {
    w.beginObject();
    w.field("id", q.id);
    w.field("source", q.source);
    w.field("type", q.type);
    w.field("host", q.host);
    w.field("ip", q.ip);
    w.field("port", q.port);
    w.fieldIfSet("proxy_used", q.proxyUsed);
    w.field("latency_ms", q.latencyMs);
    w.fieldBool("success", q.success);
    w.fieldIfSet("error", q.error);
    w.fieldBool("online", q.online);
    w.field("players_online", q.playersOnline);
    w.field("players_max", q.playersMax);
    if (!q.playersSample.empty()) {
        w.key("players_sample");
        w.beginArray();
        for (const PlayerSample& p : q.playersSample) {
            w.beginObject();
            w.field("name", p.name);
            w.field("id", p.id);
            w.endObject();
        }
        w.endArray();
    }
    // Tests whether the list was set, not whether it has names: an empty list is written as [],
    // unlike players_sample above, which is dropped when empty.
    if (q.queryPlayers) {
        w.key("query_players");
        w.beginArray();
        for (const std::string& name : *q.queryPlayers) w.str(name);
        w.endArray();
    }
    w.fieldIfSet("motd_plain", q.motdPlain);
    w.fieldIfSet("motd_legacy", q.motdLegacy);
    w.fieldIfSet("motd_html", q.motdHtml);
    w.fieldIfSet("version_name", q.versionName);
    w.fieldIfSet("protocol", q.protocol);
    w.fieldIfSet("software", q.software);
    w.fieldIfSet("edition", q.edition);
    w.fieldIfSet("level_name", q.levelName);
    w.fieldIfSet("game_mode", q.gameMode);
    w.fieldIfSet("server_guid", q.serverGuid);
    w.fieldIfSet("map", q.map);
    w.fieldIfSet("game_type", q.gameType);
    w.listIfSet("mods", q.mods);
    if (q.modsTruncated) w.fieldBool("mods_truncated", true);
    w.listIfSet("plugins", q.plugins);
    // A flag the server sent as false is written as false; one it did not send is left out.
    // mods_truncated and legacy_ping appear only when true.
    if (q.enforcesSecureChat) w.fieldBool("enforces_secure_chat", *q.enforcesSecureChat);
    if (q.preventsChatReports) w.fieldBool("prevents_chat_reports", *q.preventsChatReports);
    if (q.legacyPing) w.fieldBool("legacy_ping", true);
    w.fieldIfSet("icon_url", q.iconUrl);
    w.endObject();
}

}  // namespace

std::string renderApiResponse(const ApiResponse& r) {
    // A starting guess of 2 KiB plus 2 KiB per query, 8192 bytes for three queries; longer answers
    // grow the buffer.
    DocWriter w(2048 + r.queries.size() * 2048);
    w.beginObject();
    w.key("input");
    w.beginObject();
    w.field("type", r.input.type);
    w.field("addr", r.input.addr);
    // Depends on whether a port was given, so an explicit 0 is echoed too.
    if (r.input.port) w.field("port", *r.input.port);
    w.endObject();
    w.field("tavrenserveruuid", r.tavrenServerUuid);
    w.field("classification", classificationText(r.classification));
    w.key("dns");
    w.beginObject();
    // A null pointer drops the whole key, whereas a record that is present states its exists flag
    // either way.
    if (const SrvInfo* s = r.dns.srv.get()) {
        w.key("srv");
        w.beginObject();
        w.fieldBool("exists", s->exists);
        w.fieldIfSet("srv_dest_domain", s->srvTarget);
        w.fieldIfSet("srv_dest_port", static_cast<std::int64_t>(s->srvPort));
        w.fieldIfSet("srv_dest_ip", s->srvTargetIp);
        w.fieldBool("srv_80port", s->srv80PortOpen);
        w.endObject();
    }
    if (const AInfo* a = r.dns.a.get()) {
        w.key("a");
        w.beginObject();
        w.fieldBool("exists", a->exists);
        w.fieldIfSet("a_domain", a->aDomain);
        w.fieldIfSet("a_ip", a->aIp);
        w.fieldIfSet("c_domain", a->cDomain);
        w.fieldBool("a_is_c", a->aIsCname);
        w.fieldBool("a_80port", a->a80PortOpen);
        w.endObject();
    }
    w.endObject();
    // Written even without queries, as [], while errors below is left out when empty.
    w.key("queries");
    w.beginArray();
    for (const auto& q : r.queries) writeQuery(w, q);
    w.endArray();
    if (!r.errors.empty()) {
        w.key("errors");
        w.beginArray();
        for (const auto& e : r.errors) w.str(e);
        w.endArray();
    }
    w.endObject();
    return w.finish('\n');
}

}  // namespace strovik
