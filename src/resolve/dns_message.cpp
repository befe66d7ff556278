/*
 * Builds DNS queries and reads replies, leaving domain names to ldns and walking the record fields
 * by offset itself. An encoded query is read back by dnsQuestion to get the question that
 * isReplyTo later compares with the one a reply echoes; decodeDnsReplyTo joins that check with
 * decodeDnsReply. The functions keep no state between calls. What ldns allocates goes into an
 * owning pointer before the status is tested, so the early returns release it too.
 */
#include "resolve/dns_message.hpp"

#include "platform/random.hpp"

#include <fmt/format.h>
#include <ldns/ldns.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace strovik {

namespace {

struct RdfFree {
    void operator()(ldns_rdf* r) const noexcept { ldns_rdf_deep_free(r); }
};
// Frees the records inside the packet as well, including the question and its name, which is why
// encodeDnsQuery gives up its own hold on that name.
struct PktFree {
    void operator()(ldns_pkt* p) const noexcept { ldns_pkt_free(p); }
};
// ldns hands out plain malloc'ed buffers and strings.
struct MallocFree {
    void operator()(void* p) const noexcept { std::free(p); }
};
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

// Reads two octets in network order: 0x01 0x2C gives 300. Callers must have checked that both lie
// inside the message.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::string statusText(ldns_status st) {
    const char* s = ldns_get_errorstr_by_id(st);
    return s ? std::string(s) : fmt::format("ldns status {}", static_cast<int>(st));
}

// ldns reads names as C strings, so a NUL byte of the name goes in as its
// "\000" escape (also when the NUL itself follows a backslash).
std::string escapeNul(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // A backslash and the character after it are taken as a pair. Were they read one by one, a
        // backslash before a NUL would come out as two backslashes and "000", which means a
        // literal backslash followed by three digits.
        if (c == '\\' && i + 1 < name.size()) {
            out.push_back(c);
            c = name[++i];
            if (c == '\0') {
                out.append("000");
            } else {
                out.push_back(c);
            }
            continue;
        }
        if (c == '\0') {
            out.append("\\000");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string presentation(const ldns_rdf* name) {
    std::unique_ptr<char, MallocFree> s(ldns_rdf2str(name));
    return s ? std::string(s.get()) : std::string();
}

// A name that runs past the end of the message; other name faults are
// malformed data. (ldns also reports labels of 64 to 191 octets as an
// overflow, which then reads as a cut-off record too.)
bool isCutOff(ldns_status st) { return st == LDNS_STATUS_PACKET_OVERFLOW || st == LDNS_STATUS_LABEL_OVERFLOW; }

// Reads a domain name in rdata that ends at `end`; the name must fill the
// rest of it exactly.
Result<std::string> readRdataName(const std::uint8_t* wire, std::size_t pos, std::size_t end, const char* what) {
    ldns_rdf* raw = nullptr;
    // The buffer is passed from the start of the message, since a compressed name points back to
    // earlier octets, while `end` as the limit keeps the name from running into the next record.
    // pos moves to just after the name as stored here, so a compression pointer counts as its two
    // octets.
    ldns_status st = ldns_wire2dname(&raw, wire, end, &pos);
    RdfPtr name(raw);
    if (st != LDNS_STATUS_OK) return Error(fmt::format("dns: bad {} record: {}", what, statusText(st)));
    if (pos != end) return Error(fmt::format("dns: bad {} record: rdata length mismatch", what));
    return presentation(name.get());
}

}  // namespace

bool isFullyQualified(std::string_view name) {
    if (name.empty() || name.back() != '.') return false;
    std::size_t backslashes = 0;
    // Backslashes pair up from the left, so an odd count escapes the dot: "a\." has one and is not
    // qualified, "a\\." has two and is. The bound on i stops the scan at the start of the name.
    for (std::size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 0;
}

// An empty name becomes ".", the root, and a name that ends in an escaped dot, such as "a\.",
// still gets a real one after it.
std::string qualifyName(std::string_view name) {
    std::string out(name);
    if (!isFullyQualified(name)) out.push_back('.');
    return out;
}

std::uint16_t newMessageId() {
    (void)initRandomSource();
    std::uint16_t id = 0;
    randombytes_buf(&id, sizeof id);
    return id;
}

Result<std::vector<std::uint8_t>> encodeDnsQuery(std::string_view name, std::uint16_t type, std::uint16_t id) {
    // A name ending in an odd run of backslashes stays unqualified after the
    // dot is added; ldns would read it as a different name.
    if (!isFullyQualified(name)) return Error(fmt::format("dns: domain must be fully qualified: {}", name));
    ldns_rdf* raw = nullptr;
    ldns_status st = ldns_str2rdf_dname(&raw, escapeNul(name).c_str());
    RdfPtr owner(raw);
    if (st != LDNS_STATUS_OK || !owner) {
        return Error(fmt::format("dns: bad domain name {}: {}", name, statusText(st)));
    }
    // The packet takes the name itself, not a copy. On failure owner still frees it; on success
    // owner has to let go, or the name would be freed twice.
    PktPtr pkt(ldns_pkt_query_new(owner.get(), static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
    if (!pkt) return Error("dns: cannot build query: out of memory");
    owner.release();  // the packet's question owns it now
    ldns_pkt_set_id(pkt.get(), id);

    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    st = ldns_pkt2wire(&wire, pkt.get(), &size);
    std::unique_ptr<std::uint8_t, MallocFree> bytes(wire);
    if (st != LDNS_STATUS_OK || !bytes) return Error(fmt::format("dns: cannot build query: {}", statusText(st)));
    return std::vector<std::uint8_t>(bytes.get(), bytes.get() + size);
}

std::optional<std::uint16_t> dnsMessageId(std::span<const std::uint8_t> msg) {
    if (msg.size() < 2) return std::nullopt;
    return read16(msg.data());
}

std::optional<DnsQuestion> dnsQuestion(std::span<const std::uint8_t> msg) {
    // The size test must come first, as it makes the read of the question count valid.
    if (msg.size() < LDNS_HEADER_SIZE || read16(msg.data() + LDNS_QDCOUNT_OFF) != 1) return std::nullopt;
    std::size_t pos = LDNS_HEADER_SIZE;
    ldns_rdf* raw = nullptr;
    ldns_status st = ldns_wire2dname(&raw, msg.data(), msg.size(), &pos);
    RdfPtr name(raw);
    // Type and class take the 4 octets after the name. For "a.b." the name fills 5 octets from
    // offset 12, so pos is 17 and the message needs at least 21.
    if (st != LDNS_STATUS_OK || !name || pos + 4 > msg.size()) return std::nullopt;
    DnsQuestion q;
    const auto* data = ldns_rdf_data(name.get());
    q.name.assign(data, data + ldns_rdf_size(name.get()));
    q.type = read16(msg.data() + pos);
    q.qclass = read16(msg.data() + pos + 2);
    return q;
}

bool isReplyTo(std::span<const std::uint8_t> msg, std::uint16_t id, const DnsQuestion& asked) {
    // The header tests come before any name is parsed, so an unrelated datagram is turned away
    // early.
    if (msg.size() < LDNS_HEADER_SIZE || !LDNS_QR_WIRE(msg.data()) || read16(msg.data()) != id) return false;
    auto echoed = dnsQuestion(msg);
    if (!echoed || echoed->type != asked.type || echoed->qclass != asked.qclass) return false;
    // Length octets are at most 63, below 'A', so folding every octet of the
    // wire form folds only the letters of the labels.
    auto fold = [](std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; };
    // Names of different length are unequal. 'A' (65) folds to 97 on both sides, so "Db.example."
    // matches "dB.EXAMPLE.".
    return std::ranges::equal(echoed->name, asked.name, {}, fold, fold);
}

// A fault in the question section is an error, while an answer record cut off by the end of the
// message only ends the loop and keeps what came before. A non-zero rcode is not an error here; it
// is passed on in the reply.
Result<DnsReply> decodeDnsReply(std::span<const std::uint8_t> msg) {
    if (msg.size() < LDNS_HEADER_SIZE) return Error("dns: reply shorter than a message header");
    const std::uint8_t* wire = msg.data();
    const std::size_t max = msg.size();

    DnsReply reply;
    reply.id = read16(wire);
    reply.rcode = LDNS_RCODE_WIRE(wire);
    reply.truncated = LDNS_TC_WIRE(wire) != 0;
    const unsigned qdcount = read16(wire + LDNS_QDCOUNT_OFF);
    const unsigned ancount = read16(wire + LDNS_ANCOUNT_OFF);

    std::size_t pos = LDNS_HEADER_SIZE;
    // Questions are read only to find where the answers begin, since a name's length is not known
    // until it is walked.
    for (unsigned i = 0; i < qdcount; ++i) {
        ldns_rdf* raw = nullptr;
        ldns_status st = ldns_wire2dname(&raw, wire, max, &pos);
        RdfPtr qname(raw);
        if (st != LDNS_STATUS_OK) return Error(fmt::format("dns: bad question section: {}", statusText(st)));
        if (pos + 4 > max) return Error("dns: bad question section: message ends inside a question");
        pos += 4;
    }

    // Every record takes at least 11 octets, so the loop is bounded by the
    // message size whatever the count claims.
    for (unsigned i = 0; i < ancount; ++i) {
        ldns_rdf* raw = nullptr;
        ldns_status st = ldns_wire2dname(&raw, wire, max, &pos);
        RdfPtr owner(raw);
        // Must be tested before the general error below, or a truncated reply would lose the
        // complete answers already collected.
        if (isCutOff(st)) break;
        if (st != LDNS_STATUS_OK) return Error(fmt::format("dns: bad answer record: {}", statusText(st)));
        // Ten fixed octets follow the owner name: type 2, class 2, TTL 4 and rdlength 2, which
        // puts rdlength at offset 8.
        if (pos + 10 > max) break;
        const std::uint16_t type = read16(wire + pos);
        const std::size_t rdlength = read16(wire + pos + 8);
        pos += 10;
        // In a 512-octet message, rdata of 16 octets starting at 500 would end at 516, so the
        // record is dropped as cut off.
        if (pos + rdlength > max) break;
        const std::size_t end = pos + rdlength;

        DnsAnswer a;
        a.type = type;
        switch (type) {
            case kDnsTypeA: {
                if (rdlength != 4) return Error("dns: bad A record: rdata length mismatch");
                a.a = boost::asio::ip::address_v4({wire[pos], wire[pos + 1], wire[pos + 2], wire[pos + 3]});
                reply.answers.push_back(std::move(a));
                break;
            }
            case kDnsTypeCname: {
                auto target = readRdataName(wire, pos, end, "CNAME");
                if (!target) return target.error();
                a.target = std::move(*target);
                reply.answers.push_back(std::move(a));
                break;
            }
            case kDnsTypeSrv: {
                // Priority, weight and port take 6 octets, and the shortest target, the root name,
                // takes 1.
                if (rdlength < 7) return Error("dns: bad SRV record: rdata length mismatch");
                a.srv.priority = read16(wire + pos);
                a.srv.weight = read16(wire + pos + 2);
                a.srv.port = read16(wire + pos + 4);
                auto target = readRdataName(wire, pos + 6, end, "SRV");
                if (!target) return target.error();
                a.srv.target = std::move(*target);
                reply.answers.push_back(std::move(a));
                break;
            }
            default:
                break;
        }
        // Steps over the whole rdata whatever the type. readRdataName works on its own copy of
        // pos, and types without a case have not moved it at all.
        pos = end;
    }
    return reply;
}

Result<DnsReply> decodeDnsReplyTo(std::span<const std::uint8_t> msg, std::uint16_t id, const DnsQuestion& asked) {
    auto mid = dnsMessageId(msg);
    // Compared before decoding, so a wrong ID is reported even if the rest is unreadable. A
    // message too short to hold an ID goes on to decodeDnsReply, which reports the short header.
    if (mid && *mid != id) return Error("dns: id mismatch");
    auto reply = decodeDnsReply(msg);
    if (!reply) return reply;
    // The ID is known to match by now, so a refusal here comes from the QR bit or the question.
    if (!isReplyTo(msg, id, asked)) return Error("dns: reply does not match the query");
    return reply;
}

}  // namespace strovik
