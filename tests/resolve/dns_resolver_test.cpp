// The resolver against a scripted server: what a real server does not send
// (wrong IDs, silence, late replies, loops, odd names), over both transports.
#include "resolve/dns.hpp"

#include "../support/fake_dns.hpp"
#include "platform/net.hpp"
#include "resolve/dns_message.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <regex>
#include <thread>

namespace strovik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::DnsReplyBuilder;
using test::FakeDnsQuery;
using test::FakeDnsSend;
using test::FakeDnsServer;
using test::runTask;

using Sends = std::vector<FakeDnsSend>;

// The address and port are joined into one server string, and the flag selects the transport.
std::unique_ptr<DnsResolver> resolverFor(const std::string& address, std::uint16_t port, bool tcp) {
    return makeDnsResolver(
        DnsResolverSettings{joinHostPort(address, std::int64_t{port}), tcp ? DnsTransport::tcp : DnsTransport::udp});
}

// Turns addresses into text, so a failed comparison prints something readable.
std::vector<std::string> texts(const std::vector<asio::ip::address>& addrs) {
    std::vector<std::string> out;
    for (const auto& a : addrs) out.push_back(ipText(a));
    return out;
}

// Lists the names asked for in the order the fake recorded them, which shows how an alias was
// followed.
std::vector<std::string> names(const std::vector<FakeDnsQuery>& qs) {
    std::vector<std::string> out;
    for (const auto& q : qs) out.push_back(q.name);
    return out;
}

// Scripts a single message for a query, sent after the given delay.
Sends reply(const DnsReplyBuilder& b, std::chrono::milliseconds delay = 0ms) { return {FakeDnsSend{b.bytes(), delay}}; }

// Runs its tests once per transport, with the parameter true for TCP. Behaviour that differs
// between the two has tests of its own further down.
class DNSResolverTest : public ::testing::TestWithParam<bool> {
protected:
    bool tcp() const { return GetParam(); }
    std::unique_ptr<DnsResolver> resolver(const FakeDnsServer& s) const {
        return resolverFor(s.address(), s.port(), tcp());
    }
    // The limit is generous on purpose: an expected time-out or refusal must come from the
    // exchange itself and not from the context's deadline.
    static Context ctx() { return Context::withTimeout(10s); }
};

// The generator names the instances udp and tcp instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Transports, DNSResolverTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "udp"; });

TEST_P(DNSResolverTest, SRVRecordsComeInAnswerOrderWhateverTheirPriority) {
    FakeDnsServer fake([](const FakeDnsQuery& q) {
        // The priorities are reversed against the order of the records, so a resolver that sorted
        // them would fail here.
        return reply(DnsReplyBuilder(q).srv(q.name, 20, 1, 25565, "a.test.").srv(q.name, 10, 2, 25566, "b.test."));
    });
    auto r = runTask(resolver(fake)->lookupSrv(ctx(), "minecraft", "tcp", "example.test"));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].target, "a.test.");
    EXPECT_EQ((*r)[0].port, 25565);
    EXPECT_EQ((*r)[0].priority, 20);
    EXPECT_EQ((*r)[1].target, "b.test.");
    EXPECT_EQ((*r)[1].weight, 2);

    auto qs = fake.queries();
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].tcp, tcp());
    EXPECT_EQ(qs[0].name, "_minecraft._tcp.example.test.");
    EXPECT_EQ(qs[0].type, kDnsTypeSrv);
    EXPECT_EQ(qs[0].qclass, kDnsClassIn);
    EXPECT_EQ(qs[0].flags, 0x0100);  // a plain query with RD
    // One question and nothing after it: no EDNS0 record.
    EXPECT_EQ(qs[0].raw.size(), 12 + test::dnsWireName(qs[0].name).size() + 4);
    // Byte 11 is the low byte of the additional record count, where an EDNS0 record would be
    // counted.
    EXPECT_EQ(qs[0].raw[11], 0);
}

TEST_P(DNSResolverTest, EmptyAnswersAreErrorsNamingTheQuery) {
    FakeDnsServer fake([](const FakeDnsQuery& q) {
        // Records of another type only.
        return reply(DnsReplyBuilder(q).record(q.name, 16, {1, 'x'}));
    });
    auto r = resolver(fake);
    auto srv = runTask(r->lookupSrv(ctx(), "minecraft", "tcp", "example.test"));
    ASSERT_FALSE(srv);
    EXPECT_EQ(srv.error().text(), "no SRV records for _minecraft._tcp.example.test.");
    auto a = runTask(r->lookupA(ctx(), "example.test"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "no A records for example.test");
    // A missing CNAME is an ordinary result: the lookup succeeds with an empty string, whereas a
    // missing SRV or A record is an error.
    auto c = runTask(r->lookupCname(ctx(), "example.test"));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, "");
}

TEST_P(DNSResolverTest, ResponseCodesOtherThanNoErrorFail) {
    for (int rcode : {1, 2, 3, 5}) {
        SCOPED_TRACE(rcode);
        // The reply holds usable records next to the failing code, so the lookup has to check the
        // code before it looks at the answers.
        FakeDnsServer fake([rcode](const FakeDnsQuery& q) {
            // Answers in a failed reply do not count.
            return reply(DnsReplyBuilder(q).rcode(rcode).a(q.name, "192.0.2.1").cname(q.name, "x.test."));
        });
        auto r = resolver(fake);
        auto a = runTask(r->lookupA(ctx(), "example.test"));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().text(), "dns query failed, rcode=" + std::to_string(rcode));
        auto c = runTask(r->lookupCname(ctx(), "example.test"));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text(), "dns query failed, rcode=" + std::to_string(rcode));
    }
}

TEST_P(DNSResolverTest, ACNAMEAlwaysLeadsToAQueryForItsTarget) {
    struct Case {
        const char* name;
        bool aFirst;
    } cases[] = {{"CNAME before A", false}, {"A before CNAME", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDnsServer fake([&](const FakeDnsQuery& q) {
            if (q.name == "alias.test.") {
                DnsReplyBuilder b(q);
                if (c.aFirst) b.a(q.name, "192.0.2.1");
                b.cname(q.name, "target.test.").a("target.test.", "192.0.2.2");
                return reply(b);
            }
            return reply(DnsReplyBuilder(q).a(q.name, "192.0.2.9").a(q.name, "192.0.2.10"));
        });
        auto a = runTask(resolver(fake)->lookupA(ctx(), "alias.test"));
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(texts(*a), (std::vector<std::string>{"192.0.2.9", "192.0.2.10"}));
        // Two queries show that the target was really asked for.
        EXPECT_EQ(names(fake.queries()), (std::vector<std::string>{"alias.test.", "target.test."}));
    }
}

TEST_P(DNSResolverTest, ErrorsOfAnAliasTargetNameTheTarget) {
    FakeDnsServer fake([](const FakeDnsQuery& q) {
        if (q.name == "alias.test.") return reply(DnsReplyBuilder(q).cname(q.name, "target.test."));
        if (q.name == "gone.test.") return reply(DnsReplyBuilder(q).cname(q.name, "nx.test."));
        if (q.name == "nx.test.") return reply(DnsReplyBuilder(q).rcode(3));
        return reply(DnsReplyBuilder(q));
    });
    auto r = resolver(fake);
    auto a = runTask(r->lookupA(ctx(), "alias.test"));
    ASSERT_FALSE(a);
    // The message carries the qualified name of the alias target, with its final dot. A direct
    // lookup reports the name as the caller wrote it.
    EXPECT_EQ(a.error().text(), "no A records for target.test.");
    auto nx = runTask(r->lookupA(ctx(), "gone.test"));
    ASSERT_FALSE(nx);
    // A response code error holds no name, whichever hop it came from.
    EXPECT_EQ(nx.error().text(), "dns query failed, rcode=3");
}

TEST_P(DNSResolverTest, CNAMEChainsEndAtTheHopLimit) {
    // hN -> hN+1 up to the last name, which has an address.
    auto chain = [](int last) {
        return [last](const FakeDnsQuery& q) {
            // Skips the h and reads the number up to the dot, so h3.test. gives 3.
            int n = std::stoi(q.name.substr(1));
            if (n == last) return reply(DnsReplyBuilder(q).a(q.name, "192.0.2.44"));
            return reply(DnsReplyBuilder(q).cname(q.name, "h" + std::to_string(n + 1) + ".test."));
        };
    };
    {
        SCOPED_TRACE("as long as the limit");
        FakeDnsServer fake(chain(kMaxCnameHops));
        auto a = runTask(resolver(fake)->lookupA(ctx(), "h0.test"));
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(texts(*a), std::vector<std::string>{"192.0.2.44"});
        // One query for the first name and one for each hop: a chain of exactly the limit still
        // gets its address from the last query.
        EXPECT_EQ(fake.queries().size(), static_cast<std::size_t>(kMaxCnameHops + 1));
    }
    {
        SCOPED_TRACE("one hop longer");
        FakeDnsServer fake(chain(kMaxCnameHops + 1));
        auto a = runTask(resolver(fake)->lookupA(ctx(), "h0.test"));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().text(), "too many CNAME hops for h0.test");
        // The last permitted query brings another CNAME, and the lookup gives up without sending
        // one more. The error names the host first asked for, not the hop it stopped at.
        EXPECT_EQ(fake.queries().size(), static_cast<std::size_t>(kMaxCnameHops + 1));
    }
    {
        SCOPED_TRACE("a loop");
        // The two names point at each other. The loop ends through the hop limit, with the same
        // error and number of queries as a chain that is too long.
        FakeDnsServer fake([](const FakeDnsQuery& q) {
            return reply(DnsReplyBuilder(q).cname(q.name, q.name == "a.test." ? "b.test." : "a.test."));
        });
        auto a = runTask(resolver(fake)->lookupA(ctx(), "a.test"));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().text(), "too many CNAME hops for a.test");
        EXPECT_EQ(fake.queries().size(), static_cast<std::size_t>(kMaxCnameHops + 1));
    }
}

TEST_P(DNSResolverTest, LookupCNAMEGivesTheFirstTarget) {
    FakeDnsServer fake([](const FakeDnsQuery& q) {
        // The address in front is skipped and the second CNAME ignored. The single query below
        // shows that the target is not looked up in turn.
        return reply(DnsReplyBuilder(q).a(q.name, "192.0.2.1").cname(q.name, "first.test.").cname(q.name, "second.test."));
    });
    auto c = runTask(resolver(fake)->lookupCname(ctx(), "alias.test"));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, "first.test.");
    auto qs = fake.queries();
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].type, kDnsTypeCname);
}

TEST_P(DNSResolverTest, NamesAreQualifiedByTheEscapedDotRule) {
    // Pairs the caller's spelling with the name on the wire. The error text keeps the caller's
    // spelling, even where a dot was added for the query.
    struct Case {
        const char* name;
        const char* sent;
        const char* err;
    } cases[] = {
        {"plain.test", "plain.test.", "no A records for plain.test"},
        {"done.test.", "done.test.", "no A records for done.test."},
        {"a\\.", "a\\..", "no A records for a\\."},  // escaped final dot: one more dot
        {"", ".", "no A records for "},               // the root
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDnsServer fake([](const FakeDnsQuery& q) { return reply(DnsReplyBuilder(q)); });
        auto a = runTask(resolver(fake)->lookupA(ctx(), c.name));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().text(), c.err);
        EXPECT_EQ(names(fake.queries()), std::vector<std::string>{c.sent});
    }
}

TEST_P(DNSResolverTest, AnUnencodableNameFailsWithoutAQuery) {
    FakeDnsServer fake([](const FakeDnsQuery& q) { return reply(DnsReplyBuilder(q)); });
    auto a = runTask(resolver(fake)->lookupA(ctx(), "a..b"));
    ASSERT_FALSE(a);
    // The name is qualified before it is encoded, so the error quotes it with the added dot.
    EXPECT_NE(a.error().text().find("a..b."), std::string::npos) << a.error().text();
    auto odd = runTask(resolver(fake)->lookupA(ctx(), "a\\"));  // stays unqualified after the dot
    ASSERT_FALSE(odd);
    // Both names are refused while the query is being built, so the server sees nothing.
    EXPECT_TRUE(fake.queries().empty());
}

TEST_P(DNSResolverTest, AnEndedContextSendsNothing) {
    FakeDnsServer fake([](const FakeDnsQuery& q) { return reply(DnsReplyBuilder(q).a(q.name, "192.0.2.1")); });
    auto r = resolver(fake);
    // The deadline already lies in the past, and there is no cancel signal at all.
    Context expired{Clock::now() - 1ms, nullptr};
    auto a = runTask(r->lookupA(expired, "example.test"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "context deadline exceeded");

    Context canceled = Context::withTimeout(10s, std::make_shared<CancelSignal>());
    // Raised before the lookup starts and with the deadline still far off, so the cancellation
    // must be the reported reason.
    canceled.cancel->raise();
    auto s = runTask(r->lookupSrv(canceled, "minecraft", "tcp", "example.test"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "context canceled");

    std::this_thread::sleep_for(100ms);  // a query, had one been sent, would have arrived by now
    EXPECT_TRUE(fake.queries().empty());
}

TEST_P(DNSResolverTest, AReplyAfterTheDeadlineGivesTheContextError) {
    // The reply comes 600 ms after the query, well past the caller's 150 ms. Unlike with an
    // expired context, the query does go out, and the count below shows that it is sent once.
    FakeDnsServer fake([](const FakeDnsQuery& q) { return reply(DnsReplyBuilder(q).a(q.name, "192.0.2.1"), 600ms); });
    auto a = runTask(resolver(fake)->lookupA(Context::withTimeout(150ms), "example.test"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "context deadline exceeded");
    EXPECT_EQ(fake.queries().size(), 1u);
}

TEST_P(DNSResolverTest, CancellationEndsAWaitingExchange) {
    // An empty list of sends means that the server reads the query and stays silent.
    FakeDnsServer fake([](const FakeDnsQuery&) { return Sends{}; });
    auto r = resolver(fake);
    auto cancel = std::make_shared<CancelSignal>();
    Context c = Context::withTimeout(10s, cancel);
    // Starts a second coroutine that raises the signal after 100 ms, while the lookup is waiting
    // for its reply. The lambda is kept in a named variable because its coroutine reaches the
    // captures through the closure object, which has to live until runTask returns.
    auto task = [&]() -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&, t = std::move(t)]() mutable -> asio::awaitable<void> {
                co_await t.async_wait(asio::use_awaitable);
                cancel->raise();
            },
            asio::detached);
        co_return co_await r->lookupA(c, "example.test");
    };
    auto a = runTask(task());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "context canceled");
}

TEST_P(DNSResolverTest, ASilentServerTimesOut) {
    FakeDnsServer fake([](const FakeDnsQuery&) { return Sends{}; });
    auto a = runTask(resolver(fake)->lookupA(ctx(), "example.test"));
    ASSERT_FALSE(a);
    const std::string net = tcp() ? "tcp" : "udp";
    // The client's address and port are chosen by the system, so they are matched by pattern. The
    // server's side is fixed. The ending is that of a read time-out and not the context's deadline
    // message.
    const std::regex want("read " + net + R"( 127\.0\.\d+\.\d+:\d+->127\.0\.3\.1:)" + std::to_string(fake.port()) +
                          ": i/o timeout");
    EXPECT_TRUE(std::regex_match(a.error().text(), want)) << a.error().text();
}

TEST_P(DNSResolverTest, NothingListening) {
    // A port that was free a moment ago on an address nobody else uses.
    std::uint16_t port;
    {
        asio::io_context io;
        // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of
        // the block, so nothing listens there when the lookup runs.
        asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.3.2"), 0));
        port = acc.local_endpoint().port();
    }
    auto a = runTask(resolverFor("127.0.3.2", port, tcp())->lookupA(ctx(), "example.test"));
    ASSERT_FALSE(a);
    const std::string where = "127.0.3.2:" + std::to_string(port);
    // A refused TCP connection fails while dialling, before any read. Connecting a UDP socket
    // sends nothing, so the refusal appears when the reply is read, and the text then includes the
    // local address.
    if (tcp()) {
        EXPECT_EQ(a.error().text(), "dial tcp " + where + ": connect: connection refused");
    } else {
        const std::regex want(R"(read udp 127\.0\.\d+\.\d+:\d+->)" + where + ": read: connection refused");
        EXPECT_TRUE(std::regex_match(a.error().text(), want)) << a.error().text();
    }
}

// Messages that are not the answer to the question asked, each with an
// address that must not be used (over UDP anyone can send them to the
// client's port), and what the exchange says of one over TCP.
struct Forgery {
    const char* name;
    // Built from the received query, because the ID to copy or alter is known only then.
    std::function<std::vector<std::uint8_t>(const FakeDnsQuery&)> bytes;
    // The expected text over TCP. Over UDP the same message is skipped and no such error appears.
    const char* tcpError;
};

const std::vector<Forgery>& forgeries() {
    // The XOR with a constant other than zero makes the ID differ whatever the query's was. The
    // lambda is static so that the entries below can use it without a capture.
    static const auto otherId = [](const FakeDnsQuery& q) { return static_cast<std::uint16_t>(q.id ^ 0x5a5a); };
    static const std::vector<Forgery> all = {
        {"another ID", [](const FakeDnsQuery& q) { return DnsReplyBuilder(q).id(otherId(q)).a(q.name, "192.0.2.66").bytes(); },
         "dns: id mismatch"},
        {"a failure for another ID", [](const FakeDnsQuery& q) { return DnsReplyBuilder(q).id(otherId(q)).rcode(2).bytes(); },
         "dns: id mismatch"},
        {"no QR bit", [](const FakeDnsQuery& q) { return DnsReplyBuilder(q).response(false).a(q.name, "192.0.2.66").bytes(); },
         "dns: reply does not match the query"},
        {"another name",
         [](const FakeDnsQuery& q) { return DnsReplyBuilder(q.id, "y.test.", q.type).a(q.name, "192.0.2.66").bytes(); },
         "dns: reply does not match the query"},
        {"another type",
         [](const FakeDnsQuery& q) {
             // The tests using this list look up A records, so a CNAME question is always the
             // wrong type.
             return DnsReplyBuilder(q.id, q.name, kDnsTypeCname).a(q.name, "192.0.2.66").bytes();
         },
         "dns: reply does not match the query"},
        {"another class",
         [](const FakeDnsQuery& q) { return DnsReplyBuilder(q).questionClass(3).a(q.name, "192.0.2.66").bytes(); },
         "dns: reply does not match the query"},
        {"no question",
         [](const FakeDnsQuery& q) { return DnsReplyBuilder(q).noQuestion().a(q.name, "192.0.2.66").bytes(); },
         "dns: reply does not match the query"},
        {"shorter than a header",
         [](const FakeDnsQuery& q) {
             // The two ID bytes are correct, so it is the length that gets reported and not an ID
             // mismatch.
             return std::vector<std::uint8_t>{static_cast<std::uint8_t>(q.id >> 8), static_cast<std::uint8_t>(q.id), 0x81};
         },
         "dns: reply shorter than a message header"},
    };
    return all;
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(DNSResolverUDP, RepliesToAnotherQuestionAreSkipped) {
    FakeDnsServer fake([](const FakeDnsQuery& q) {
        Sends sends;
        // The wrong messages have a shorter delay than the real answer, so the resolver has to
        // read past them to reach it.
        for (const auto& f : forgeries()) sends.push_back({f.bytes(q), 5ms});
        // The real answer echoes the name in capitals, as servers may.
        sends.push_back({DnsReplyBuilder(q.id, upper(q.name), q.type).a(q.name, "192.0.2.1").bytes(), 20ms});
        return sends;
    });
    auto a = runTask(resolverFor(fake.address(), fake.port(), false)->lookupA(Context::withTimeout(10s), "x.test"));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(texts(*a), std::vector<std::string>{"192.0.2.1"});
}

TEST(DNSResolverUDP, OnlyRepliesToAnotherQuestionEndInATimeout) {
    FakeDnsServer fake([](const FakeDnsQuery& q) {
        Sends sends;
        for (const auto& f : forgeries()) sends.push_back({f.bytes(q), 5ms});
        return sends;
    });
    // None of the skipped messages may surface as the result, not even the one with a failing
    // response code. The lookup keeps waiting until its read times out.
    auto a = runTask(resolverFor(fake.address(), fake.port(), false)->lookupA(Context::withTimeout(10s), "x.test"));
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().text().find("i/o timeout"), std::string::npos) << a.error().text();
}

TEST(DNSResolverUDP, ATruncatedReplyIsUsedWithTheAnswersItHolds) {
    FakeDnsServer fake([](const FakeDnsQuery& q) {
        auto b = DnsReplyBuilder(q).truncated().a(q.name, "192.0.2.1").a(q.name, "192.0.2.2").a(q.name, "192.0.2.3");
        auto bytes = b.bytes();
        // Six bytes are the 4 of the address and the 2 of its length field, so the third record is
        // incomplete and the two before it are whole.
        bytes.resize(bytes.size() - 6);  // the third record is cut short
        return Sends{{bytes, 0ms}};
    });
    auto a = runTask(resolverFor(fake.address(), fake.port(), false)->lookupA(Context::withTimeout(10s), "x.test"));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(texts(*a), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    auto qs = fake.queries();
    ASSERT_EQ(qs.size(), 1u);  // not repeated over TCP
    EXPECT_FALSE(qs[0].tcp);
}

TEST(DNSResolverUDP, RepliesAreReadIntoA512ByteBuffer) {
    FakeDnsServer fake([](const FakeDnsQuery& q) {
        DnsReplyBuilder b(q);
        // Forty records of 22 bytes make a message of 904 bytes with the truncation flag clear. A
        // 512-byte buffer holds 22 whole records, as 488 / 22 is 22 with a remainder, and the cut
        // one after them is left out.
        for (int i = 1; i <= 40; ++i) b.a(q.name, "192.0.2." + std::to_string(i));
        return reply(b);
    });
    auto a = runTask(resolverFor(fake.address(), fake.port(), false)->lookupA(Context::withTimeout(10s), "x.test"));
    ASSERT_TRUE(a) << a.error().text();
    // Header and question take 12 + 12 bytes, each record 8 + 10 + 4.
    EXPECT_EQ(a->size(), (512u - 24u) / 22u);
    EXPECT_EQ(ipText(a->front()), "192.0.2.1");
}

TEST_P(DNSResolverTest, AMatchingReplyWithABadRecordIsAnError) {
    // ID and question match, so even over UDP this counts as the answer and is reported, not
    // skipped. The three bytes cannot be an IPv4 address.
    FakeDnsServer fake([](const FakeDnsQuery& q) { return reply(DnsReplyBuilder(q).record(q.name, 1, {1, 2, 3})); });
    auto a = runTask(resolver(fake)->lookupA(ctx(), "x.test"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "dns: bad A record: rdata length mismatch");
}

// On its own connection the server is the only writer: a reply to another
// question is a broken server, and the exchange fails at once.
TEST(DNSResolverTCP, AReplyToAnotherQuestionIsAnError) {
    for (const auto& f : forgeries()) {
        SCOPED_TRACE(f.name);
        FakeDnsServer fake([&f](const FakeDnsQuery& q) {
            // A correct answer follows 10 ms later. A resolver that read on, as it does over UDP,
            // would succeed here and fail the test.
            return Sends{{f.bytes(q), 0ms}, {DnsReplyBuilder(q).a(q.name, "192.0.2.1").bytes(), 10ms}};
        });
        auto a = runTask(resolverFor(fake.address(), fake.port(), true)->lookupA(Context::withTimeout(10s), "x.test"));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().text(), f.tcpError);
    }
}

TEST(DNSResolverTCP, AConnectionClosedBeforeTheReplyIsAnError) {
    // The fake closes connections whose query it cannot read; a name query
    // it can read but never answers is covered by the time-out test. Here the
    // server accepts and closes at once.
    asio::io_context io;
    // The listener has an address of its own and a port picked by the system, and it exists before
    // the lookup starts, so connecting succeeds.
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.3.3"), 0));
    const auto port = acc.local_endpoint().port();
    std::thread closer([&] {
        // With the error code overload a failing accept does not throw, which would end the
        // process from inside the thread.
        boost::system::error_code ec;
        // The accepted socket is destroyed when the lambda returns, and that closes the
        // connection.
        auto s = acc.accept(ec);
    });
    auto a = runTask(resolverFor("127.0.3.3", port, true)->lookupA(Context::withTimeout(10s), "x.test"));
    // Joined before the first assertion, because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    closer.join();
    ASSERT_FALSE(a);
    // Both endings are possible: closing a socket with unread data resets the connection, while
    // closing it before the query arrives gives a normal end of stream.
    const std::regex want(R"(read tcp 127\.0\.\d+\.\d+:\d+->127\.0\.3\.3:)" + std::to_string(port) +
                          R"(: (EOF|read: connection reset by peer))");
    EXPECT_TRUE(std::regex_match(a.error().text(), want)) << a.error().text();
}

}  // namespace
}  // namespace strovik
