/*
 * Checks the DNS wire format code on byte arrays, without sockets. Names are qualified and encoded
 * into queries, replies are decoded into typed answers, and a reply is matched against the
 * question that was asked. Replies come mostly from DnsReplyBuilder, and from hand-written bytes
 * where an offset or a fault matters. The matching tests follow the order a caller needs: encode
 * the query, take its question with dnsQuestion, then hand that question and the ID to isReplyTo
 * or decodeDnsReplyTo.
 */
#include "resolve/dns_message.hpp"

#include "../support/fake_dns.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace strovik {
namespace {

using test::DnsReplyBuilder;
using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order, so literal bytes and generated names can be mixed in one message.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(QualifyName, AppendsADotOnlyWhenTheLastDotIsNotEscaped) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"example.test", "example.test."},
        {"example.test.", "example.test."},
        {"", "."},
        {".", "."},
        {"a\\.", "a\\.."},           // escaped final dot: still relative
        {"a\\\\.", "a\\\\."},        // escaped backslash, then a real dot
        {"a\\\\\\.", "a\\\\\\.."},   // three backslashes: the dot is escaped
        {"Mixed.Case", "Mixed.Case."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The number of backslashes before the final dot decides: an odd count escapes it and
        // another dot is appended, an even count leaves it a real separator. An appended dot
        // follows a dot, not a backslash, so the result counts as fully qualified.
        EXPECT_EQ(qualifyName(c.in), c.out);
        EXPECT_TRUE(isFullyQualified(qualifyName(c.in)));
    }
}

TEST(EncodeDNSQuery, OneQuestionWithRecursionDesiredAndNothingElse) {
    auto q = encodeDnsQuery("mc.example.test.", kDnsTypeSrv, 0xbeef);
    ASSERT_TRUE(q) << q.error().text();
    // The whole message is compared, so an extra record or flag would fail too. It holds 12 header
    // bytes, 17 for the name and 4 for type and class, 33 in all.
    Bytes want = cat({
        {0xbe, 0xef, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // ID, RD, QD=1, no other records
        test::dnsWireName("mc.example.test."),
        {0x00, 0x21, 0x00, 0x01},  // SRV, IN
    });
    EXPECT_EQ(*q, want);
}

TEST(EncodeDNSQuery, NamesInPresentationForm) {
    struct Case {
        const char* name;
        // The expected name in wire form: a length byte before each label and a zero byte at the
        // end. The escape \046 is decimal 46, a dot, so a\046b is one label of three bytes.
        Bytes qname;
    } cases[] = {
        {".", {0}},
        {"a\\..", {2, 'a', '.', 0}},                     // the escaped dot stays inside the label
        {"a\\046b.c.", {3, 'a', '.', 'b', 1, 'c', 0}},   // decimal escape
        {"CaSe.", {4, 'C', 'a', 'S', 'e', 0}},           // case kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = encodeDnsQuery(c.name, kDnsTypeA, 1);
        ASSERT_TRUE(q) << q.error().text();
        // Dropping the 12 header bytes in front and the 4 bytes of type and class behind leaves
        // just the encoded name.
        EXPECT_EQ(Bytes(q->begin() + 12, q->end() - 4), c.qname);
    }
}

TEST(EncodeDNSQuery, NulByteOfANameIsKept) {
    // The explicit length of 4 keeps the zero byte in the string; built from the bare literal it
    // would end after the a.
    const std::string name("a\0b.", 4);
    auto q = encodeDnsQuery(name, kDnsTypeA, 1);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(Bytes(q->begin() + 12, q->end() - 4), (Bytes{3, 'a', 0, 'b', 0}));
}

TEST(EncodeDNSQuery, RefusesNamesThatCannotBeEncoded) {
    // A label may hold at most 63 bytes, because the two top bits of its length byte mark a
    // compression pointer. This one is a single byte too long.
    const std::string longLabel(64, 'x');
    std::string longName;
    // Each round adds a label of 1 + 6 wire bytes, so the name takes 50 * 7 + 1 = 351 bytes, over
    // the limit of 255.
    for (int i = 0; i < 50; ++i) longName += "abcdef.";
    // In order: an empty label, nothing but empty labels, a final dot that is escaped and so
    // leaves the name unqualified, and a decimal escape too large for a byte. The null pointer
    // ends the loop.
    const char* cases[] = {"a..b.", "..", "a\\.", "a\\999.", nullptr};
    for (int i = 0; cases[i]; ++i) {
        SCOPED_TRACE(cases[i]);
        EXPECT_FALSE(encodeDnsQuery(cases[i], kDnsTypeA, 1));
    }
    EXPECT_FALSE(encodeDnsQuery(longLabel + ".", kDnsTypeA, 1));
    EXPECT_FALSE(encodeDnsQuery(longName, kDnsTypeA, 1));
    // The longest label allowed still encodes, which pins the limit from the other side.
    EXPECT_TRUE(encodeDnsQuery(std::string(63, 'x') + ".", kDnsTypeA, 1));
}

TEST(NewMessageID, Varies) {
    std::set<std::uint16_t> ids;
    for (int i = 0; i < 32; ++i) ids.insert(newMessageId());
    // Random IDs may repeat, so the test asks just for two different values among 32 draws.
    EXPECT_GT(ids.size(), 1u);
}

TEST(DecodeDNSReply, KeepsAnswerOrderAndSkipsOtherTypes) {
    // Six records go in and four come out: the types 28 and 16 are dropped without an error, and
    // the rest keep their places. The SRV record with priority 20 stays ahead of the one with 10.
    auto msg = DnsReplyBuilder(0x1234, "x.test.", kDnsTypeA)
                   .srv("x.test.", 20, 5, 25565, "b.test.")
                   .record("x.test.", 28, Bytes(16, 0))  // AAAA
                   .a("x.test.", "192.0.2.7")
                   .record("x.test.", 16, {3, 'a', 'b', 'c'})  // TXT
                   .cname("x.test.", "y.test.")
                   .srv("x.test.", 10, 0, 1, ".")
                   .bytes();
    auto r = decodeDnsReply(msg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, 0x1234);
    EXPECT_EQ(r->rcode, 0);
    ASSERT_EQ(r->answers.size(), 4u);
    EXPECT_EQ(r->answers[0].type, kDnsTypeSrv);
    EXPECT_EQ(r->answers[0].srv.target, "b.test.");
    EXPECT_EQ(r->answers[0].srv.priority, 20);
    EXPECT_EQ(r->answers[0].srv.weight, 5);
    EXPECT_EQ(r->answers[0].srv.port, 25565);
    EXPECT_EQ(r->answers[1].type, kDnsTypeA);
    EXPECT_EQ(r->answers[1].a.to_string(), "192.0.2.7");
    EXPECT_EQ(r->answers[2].type, kDnsTypeCname);
    EXPECT_EQ(r->answers[2].target, "y.test.");
    // A root target is kept as a single dot instead of becoming an empty string.
    EXPECT_EQ(r->answers[3].srv.target, ".");
}

TEST(DecodeDNSReply, ResponseCodeAndTruncationFlag) {
    // A response code other than zero is not a decoding failure. The message decodes, and the
    // caller has to look at rcode and truncated itself.
    auto r = decodeDnsReply(DnsReplyBuilder(7, "x.test.", kDnsTypeA).rcode(3).truncated().bytes());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rcode, 3);
    EXPECT_TRUE(r->truncated);
    EXPECT_TRUE(r->answers.empty());
}

TEST(DecodeDNSReply, NamesComeBackInPresentationForm) {
    // The target has the labels a.b, c\d and test. The dot and the backslash inside labels must
    // come back escaped, or the text would describe a different name.
    auto msg = DnsReplyBuilder(7, "x.test.", kDnsTypeCname).cname("x.test.", "a\\.b.c\\\\d.test.").bytes();
    auto r = decodeDnsReply(msg);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_EQ(r->answers[0].target, "a\\.b.c\\\\d.test.");
    // The text goes back into a query as the same name.
    auto q = encodeDnsQuery(r->answers[0].target, kDnsTypeA, 1);
    ASSERT_TRUE(q);
    EXPECT_EQ(Bytes(q->begin() + 12, q->end() - 4), test::dnsWireName("a\\.b.c\\\\d.test."));
}

TEST(DecodeDNSReply, FollowsCompressionPointers) {
    // Question "x.test." at offset 12; the answer owner and the CNAME target
    // point back into it.
    Bytes msg = {
        0x00, 0x07, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  //
        1, 'x', 4, 't', 'e', 's', 't', 0, 0x00, 0x05, 0x00, 0x01,               // question
        0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04,  // owner -> 12, CNAME, rdlength 4
        1, 'y', 0xc0, 0x0e,                                                      // "y" + pointer to "test."
    };
    auto r = decodeDnsReply(msg);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_EQ(r->answers[0].target, "y.test.");
}

TEST(DecodeDNSReply, ACutOffReplyKeepsItsCompleteAnswers) {
    auto full = DnsReplyBuilder(7, "x.test.", kDnsTypeA)
                    .truncated()
                    .a("x.test.", "192.0.2.1")
                    .a("x.test.", "192.0.2.2")
                    .a("x.test.", "192.0.2.3")
                    .bytes();
    // One record is 8 bytes of owner, 10 of fixed fields and 4 of address, 22 in all.
    const std::size_t oneRecord = 7 + 10 + 4 + 1;  // owner "x.test." is 8 bytes
    // The cuts all fall inside the third record: 1 leaves three address bytes, 5 also removes half
    // of the length field, and 21 leaves a single byte of the owner name. The two records before
    // it must survive each time.
    for (std::size_t cut : {std::size_t{1}, std::size_t{5}, oneRecord - 1}) {
        SCOPED_TRACE(cut);
        Bytes msg(full.begin(), full.end() - static_cast<long>(cut));
        auto r = decodeDnsReply(msg);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(r->answers.size(), 2u);
        EXPECT_EQ(r->answers[1].a.to_string(), "192.0.2.2");
    }
    // A count larger than the records present.
    auto lying = DnsReplyBuilder(7, "x.test.", kDnsTypeA).a("x.test.", "192.0.2.1").answerCount(9).bytes();
    auto r = decodeDnsReply(lying);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->answers.size(), 1u);
}

TEST(DecodeDNSReply, RejectsMalformedMessages) {
    // The flags 81 80 mark a response, and the counts announce one question and one answer.
    const Bytes header = {0x00, 0x07, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    const Bytes question = cat({test::dnsWireName("x.test."), {0x00, 0x01, 0x00, 0x01}});
    // Unlike a record missing its end, a record that is present but contradicts its own length is
    // refused. In the long CNAME case the label claims three bytes and the rdata holds two. An A
    // record follows, so a reader bounded just by the message would run on into it.
    struct Case {
        const char* name;
        Bytes msg;
    } cases[] = {
        {"empty", {}},
        {"short header", Bytes(header.begin(), header.begin() + 11)},
        {"question cut", cat({header, Bytes(question.begin(), question.end() - 2)})},
        {"A rdata of 5 bytes", DnsReplyBuilder(7, "x.test.", 1).record("x.test.", 1, {1, 2, 3, 4, 5}).bytes()},
        {"A rdata of 0 bytes", DnsReplyBuilder(7, "x.test.", 1).record("x.test.", 1, {}).bytes()},
        {"CNAME name longer than its rdata",
         DnsReplyBuilder(7, "x.test.", 5).record("x.test.", 5, {3, 'a', 'b'}).a("x.test.", "192.0.2.1").bytes()},
        {"CNAME rdata with bytes after the name",
         DnsReplyBuilder(7, "x.test.", 5).record("x.test.", 5, {1, 'a', 0, 9}).bytes()},
        {"SRV rdata too short for its fields", DnsReplyBuilder(7, "x.test.", 33).record("x.test.", 33, {0, 1, 0, 2, 0, 3}).bytes()},
        {"pointer loop in a target",
         cat({header, question, {0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x02, 0xc0, 0x24}})},
        {"pointer past the rdata",
         cat({header, question, {0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x02, 0xc0, 0x30, 0, 0}})},
    };
    // In the two pointer cases header and question fill 24 bytes and the record's fixed part
    // another 12, so the rdata begins at offset 36. C0 24 there points at itself, and C0 30 points
    // to offset 48 in a message of 40 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeDnsReply(c.msg);
        EXPECT_FALSE(r);
    }
}

TEST(IsReplyTo, OnlyTheAnswerToTheQuestionAsked) {
    const std::uint16_t id = 0x1234;
    auto query = encodeDnsQuery("Mc.Example.test.", kDnsTypeA, id);
    ASSERT_TRUE(query) << query.error().text();
    auto asked = dnsQuestion(*query);
    ASSERT_TRUE(asked);
    // The question keeps the name in wire form and in the letter case it was sent with.
    EXPECT_EQ(asked->name, test::dnsWireName("Mc.Example.test."));
    EXPECT_EQ(asked->type, kDnsTypeA);
    EXPECT_EQ(asked->qclass, kDnsClassIn);

    // Builds a matching answer by default, so a case below alters just the property it is about.
    auto answer = [&](const char* name = "Mc.Example.test.", std::uint16_t type = kDnsTypeA) {
        return DnsReplyBuilder(id, name, type).a(name, "192.0.2.1");
    };
    Bytes twoQuestions = answer().bytes();
    // Byte 5 is the low byte of the question count.
    twoQuestions[5] = 2;
    const Bytes again = cat({test::dnsWireName("Mc.Example.test."), {0x00, 0x01, 0x00, 0x01}});
    // The copy goes in right behind the first question, so the count and the content agree and the
    // message is refused for having two questions, not for being unreadable.
    twoQuestions.insert(twoQuestions.begin() + 12 + static_cast<long>(again.size()), again.begin(), again.end());
    const Bytes full = answer().bytes();

    // The wrong names include one of equal length that differs in its last letter, one with an
    // extra label in front and one with a label missing, so comparing a prefix or a suffix would
    // not be enough. The cut at 20 bytes falls inside the 17-byte name that starts at offset 12.
    struct Case {
        const char* name;
        Bytes msg;
        bool want;
    } cases[] = {
        {"the answer", full, true},
        {"the name in other letter cases", answer("mC.eXAMPLE.TEST.").bytes(), true},
        {"a failure with the question", DnsReplyBuilder(id, "Mc.Example.test.", kDnsTypeA).rcode(3).bytes(), true},
        {"another ID", answer().id(id ^ 0x0100).bytes(), false},
        {"QR bit clear", answer().response(false).bytes(), false},
        {"the query itself", *query, false},
        {"another name", answer("Mc.Example.tesu.").bytes(), false},
        {"a longer name", answer("x.Mc.Example.test.").bytes(), false},
        {"a shorter name", answer("Example.test.").bytes(), false},
        {"another type", answer("Mc.Example.test.", kDnsTypeCname).bytes(), false},
        {"another class", answer().questionClass(3).bytes(), false},
        {"no question", answer().noQuestion().bytes(), false},
        {"two questions", twoQuestions, false},
        {"cut inside the question", Bytes(full.begin(), full.begin() + 20), false},
        {"header only", Bytes(full.begin(), full.begin() + 12), false},
        {"shorter than a header", Bytes(full.begin(), full.begin() + 3), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isReplyTo(c.msg, id, *asked), c.want);
    }
}

// A reply read from a stream: another ID is named first, then what cannot be
// read, then another question; an accepted reply is decodeDnsReply's.
TEST(DecodeDnsReplyTo, NamesTheFirstFault) {
    const std::uint16_t id = 0x1234;
    auto asked = dnsQuestion(*encodeDnsQuery("x.test.", kDnsTypeA, id));
    ASSERT_TRUE(asked);
    const Bytes badA = {1, 2, 3};
    // Cases with two faults fix the order of the checks. A wrong ID is reported ahead of a bad
    // record, and a bad record ahead of a wrong question.
    struct Case {
        const char* name;
        Bytes msg;
        std::string err;
    } cases[] = {
        {"the answer", DnsReplyBuilder(id, "x.test.", kDnsTypeA).a("x.test.", "192.0.2.1").bytes(), ""},
        {"another ID with a bad record",
         DnsReplyBuilder(id ^ 1, "x.test.", kDnsTypeA).record("x.test.", kDnsTypeA, badA).bytes(), "dns: id mismatch"},
        {"one byte", {0x12}, "dns: reply shorter than a message header"},
        {"another question with a bad record",
         DnsReplyBuilder(id, "y.test.", kDnsTypeA).record("y.test.", kDnsTypeA, badA).bytes(),
         "dns: bad A record: rdata length mismatch"},
        {"another question", DnsReplyBuilder(id, "y.test.", kDnsTypeA).a("y.test.", "192.0.2.1").bytes(),
         "dns: reply does not match the query"},
        {"QR bit clear", DnsReplyBuilder(id, "x.test.", kDnsTypeA).response(false).bytes(),
         "dns: reply does not match the query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeDnsReplyTo(c.msg, id, *asked);
        // An empty expected error marks the case that has to be accepted.
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(r->answers.size(), 1u);
        EXPECT_EQ(r->answers[0].a.to_string(), "192.0.2.1");
    }
}

// '@' and '`' differ in the same bit as 'A' and 'a': only A to Z fold.
TEST(IsReplyTo, FoldsOnlyASCIILetters) {
    auto asked = dnsQuestion(*encodeDnsQuery("a@.test.", kDnsTypeA, 1));
    ASSERT_TRUE(asked);
    // The characters are 40 and 60 in hex, so folding by setting bit 20 everywhere would wrongly
    // make them equal. These replies carry no answers, since matching looks at the header and
    // question alone.
    EXPECT_FALSE(isReplyTo(DnsReplyBuilder(1, "a`.test.", kDnsTypeA).bytes(), 1, *asked));
    EXPECT_TRUE(isReplyTo(DnsReplyBuilder(1, "A@.TEST.", kDnsTypeA).bytes(), 1, *asked));
}

}  // namespace
}  // namespace strovik
