// STUN client pieces without a network: the Binding Request it builds, the
// parser's acceptance rules, error responses and MESSAGE-INTEGRITY, and the
// settings file. HMACs are checked with OpenSSL as an independent oracle.
#include "connreq/stun_client.h"
#include "connreq/stun_conf.h"

#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "session/event.h"

#include "testdir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<unsigned char>;

// SHA-1 makes n 20, and the string is built with that length because a digest may hold zero bytes.
std::string hmac(const unsigned char *data, size_t len, const std::string &key)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data, len, md, &n);
    return std::string(reinterpret_cast<char *>(md), n);
}

// STUN numbers travel high byte first: port 50001 (0xC351) is appended as C3, 51.
void put16(bytes &b, unsigned v)
{
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

// Assembles a STUN message by hand. The constructor writes the 20-byte header with a zero length,
// attr() and address() append attributes and can be chained, and done() or with_integrity() fills
// in the length last, once the size is known. Nothing is checked on the way, so the tests can also
// build malformed messages.
struct msg_builder {
    bytes b;
    explicit msg_builder(unsigned type, const unsigned char *id = nullptr)
    {
        put16(b, type);
        put16(b, 0);
        // The 16 bytes of the transaction ID. Without an ID they count from 0 to 15, which is
        // enough for parser tests. A message that has to answer a real request gets that request's
        // ID.
        for (int i = 0; i < 16; i++)
            b.push_back(id ? id[i] : (unsigned char)i);
    }
    // The value goes in as given, with no padding to a multiple of 4, so a 15-byte value really
    // produces a length field of 15.
    msg_builder &attr(unsigned type, const bytes &v)
    {
        put16(b, type);
        put16(b, unsigned(v.size()));
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // The 8-byte value of an address attribute: a zero byte, the family, the port and the IPv4
    // address. 0x0A000002 is 10.0.0.2. Family 2 still gets a 4-byte address here, so only the
    // family byte differs from a good attribute.
    msg_builder &address(unsigned type, unsigned port, unsigned a, unsigned family = 1)
    {
        return attr(type, {0, (unsigned char)family, (unsigned char)(port >> 8),
                           (unsigned char)port, (unsigned char)(a >> 24), (unsigned char)(a >> 16),
                           (unsigned char)(a >> 8), (unsigned char)a});
    }
    // The length field leaves out the 20-byte header. One address attribute makes 32 bytes and a
    // length of 12; an adjustment of 4 or -4 then claims 16 or 8 while the datagram keeps its
    // size.
    bytes done(int length_adjust = 0)
    {
        unsigned len = unsigned(b.size() - 20 + length_adjust);
        b[2] = (unsigned char)(len >> 8);
        b[3] = (unsigned char)len;
        return b;
    }
    // RFC 5389 style: length counts the integrity attribute, HMAC over all before it.
    bytes with_integrity(const std::string &key)
    {
        // The 24 bytes still to come (4 of attribute header, 20 of digest) are counted before
        // signing, because the length field is itself covered by the HMAC. With one address
        // attribute the length becomes 12 + 24 = 36.
        unsigned len = unsigned(b.size() - 20 + 24);
        b[2] = (unsigned char)(len >> 8);
        b[3] = (unsigned char)len;
        // Must run before attr() appends: the digest covers what stands in front of its own
        // attribute.
        std::string mac = hmac(b.data(), b.size(), key);
        return attr(0x0008, bytes(mac.begin(), mac.end())).b;
    }
};

// Gives each test its own directory, its own settings paths and a cleared client state, so that no
// test depends on files or flags left by another.
class Stun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        snprintf(conf_dir, PATH_BUF, "%s", dir.path().c_str());
        // File names are joined to the directory without a separator, so the directory path has to
        // end in a slash.
        snprintf(stun_conf_path, PATH_BUF, "%sstun.conf", dir.path().c_str());
        snprintf(agent_conf_path, PATH_BUF, "%sagent.conf", dir.path().c_str());
        agent_conf c = {};
        ASSERT_EQ(set_agent_conf(&c), 0);
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
        // Zeroing comes first because it also clears mark_binding_change and mark_integrity; the
        // defaults then fill in conf.
        memset(&st, 0, sizeof(st));
        stun_conf_defaults(&st.conf);
    }
    // Attributes of a built request: type and value, in order.
    static std::vector<std::pair<unsigned, std::string>> attrs(const unsigned char *m, int len)
    {
        std::vector<std::pair<unsigned, std::string>> out;
        // Starts behind the header and goes on while a whole 4-byte attribute header is left. Each
        // step is 4 plus the value length, without padding, because the client sends only values
        // whose length is a multiple of 4.
        for (int p = 20; p + 4 <= len;) {
            unsigned t = unsigned(m[p] << 8 | m[p + 1]), l = unsigned(m[p + 2] << 8 | m[p + 3]);
            out.push_back({t, std::string(reinterpret_cast<const char *>(m + p + 4), l)});
            p += 4 + int(l);
        }
        return out;
    }
    TempDir dir;
    stun_state st;
};

TEST_F(Stun, BindingRequestCarriesTheTr111AttributesInOrder)
{
    unsigned char m[STUN_DATAGRAM_MAX];
    int len = encode_binding_request_message(&st, m);
    // Header 20, attribute header 4, value 20. The blank at the end of the value below is what
    // brings it to 20 characters, a multiple of 4.
    ASSERT_EQ(len, 20 + 24);
    EXPECT_EQ(m[0] << 8 | m[1], 0x0001);
    EXPECT_EQ(m[2] << 8 | m[3], len - 20);
    // Each byte of the transaction ID has to stay in the 7-bit range.
    for (int i = 4; i < 20; i++)
        EXPECT_LT(m[i], 128) << "transaction ID byte " << i;
    auto a = attrs(m, len);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].first, 0xC001u);
    EXPECT_EQ(a[0].second, "dslforum.org/TR-111 ");

    // With a user name, after a binding change and an integrity demand.
    strcpy(st.conf.username, "user");
    // Eight characters, so the password passes the multiple-of-4 rule that is tested further down.
    strcpy(st.conf.password, "pass1234");
    st.mark_binding_change = true;
    st.mark_integrity = true;
    len = encode_binding_request_message(&st, m);
    a = attrs(m, len);
    // The message is now 20 + 24 + 4 + 8 + 24 = 80 bytes: the binding change attribute is a bare
    // header, and MESSAGE-INTEGRITY comes last.
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[1].first, 0xC002u);
    EXPECT_EQ(a[1].second, "");
    EXPECT_EQ(a[2].first, 0x0006u);
    EXPECT_EQ(a[2].second, "user");
    EXPECT_EQ(a[3].first, 0x0008u);
    EXPECT_EQ(m[2] << 8 | m[3], len - 20) << "the length counts every attribute";
    // The oracle signs the first 80 - 24 = 56 bytes of the finished message, whose length field
    // already says 60. The digests match only if the encoder wrote the final length before it
    // computed the HMAC.
    EXPECT_EQ(a[3].second, hmac(m, size_t(len - 24), "pass1234"));

    // Lengths that are no multiple of 4 leave the attributes out.
    strcpy(st.conf.password, "secret");
    a = attrs(m, len = encode_binding_request_message(&st, m));
    EXPECT_EQ(a.size(), 3u) << "password of 6: no MESSAGE-INTEGRITY";
    strcpy(st.conf.username, "users");
    // The good password is put back so that the user name alone is the reason for what is left
    // out.
    strcpy(st.conf.password, "pass1234");
    a = attrs(m, len = encode_binding_request_message(&st, m));
    EXPECT_EQ(a.size(), 2u) << "user name of 5: neither USERNAME nor MESSAGE-INTEGRITY";
}

TEST_F(Stun, ParserAcceptsWellFormedResponsesOnly)
{
    // The smallest useful response, 32 bytes long. It is returned by value, so each row below
    // extends its own copy.
    auto mapped = [] { return msg_builder(0x0101).address(0x0001, 50001, 0x0A000002); };
    // Each row holds the rule, the datagram and the expected result of parse_msg. The refused rows
    // start from messages that are otherwise well formed where they can, so that one rule decides;
    // keep to that when adding a row.
    struct {
        const char *rule;
        bytes m;
        int rc;
    } cases[] = {
        {"a Binding Response with MAPPED-ADDRESS", mapped().done(), 0},
        {"no attributes at all", msg_builder(0x0101).done(), 0},
        {"every address attribute",
         mapped().address(4, 3478, 1).address(5, 3479, 2).address(0x0B, 1, 1).done(), 0},
        {"stund's echo of USERNAME and its XOR-MAPPED-ADDRESS",
         mapped().attr(0x0006, {'u', 's', 'e', 'r'}).attr(0x0020, bytes(8, 1)).done(), 0},
        {"an optional attribute", mapped().attr(0x8022, bytes(16, 'v')).done(), 0},
        {"MESSAGE-INTEGRITY last", mapped().with_integrity("k"), 0},
        {"an error response 401",
         msg_builder(0x0111).attr(0x0009, {0, 0, 4, 1, 'U', 'n', 'a', 'u'}).done(), 0},
        {"UNKNOWN-ATTRIBUTES",
         msg_builder(0x0111).attr(0x0009, {0, 0, 4, 20}).attr(0x000A, {0, 7, 0, 7}).done(), 0},
        {"shorter than a header", bytes(19, 0), -1},
        {"length field larger than the datagram", mapped().done(4), -1},
        {"length field smaller than the datagram", mapped().done(-4), -1},
        {"a Binding Request", msg_builder(0x0001).done(), -1},
        {"an unknown mandatory attribute", mapped().attr(0x0007, bytes(4, 0)).done(), -1},
        {"an attribute length no multiple of 4", mapped().attr(0x8022, bytes(15, 'v')).done(), -1},
        {"an empty attribute", mapped().attr(0x8022, {}).done(), -1},
        {"an attribute running past the end",
         [&] {
             bytes b = mapped().done();
             // Bytes 22 and 23 are the length of the first attribute. It now claims 12 bytes where
             // 8 are left, while the header length still fits the datagram, so the check on the
             // attribute itself has to catch it.
             b[22] = 0;
             b[23] = 12;
             return b;
         }(),
         -1},
        {"an IPv6 address", msg_builder(0x0101).address(0x0001, 1, 1, 2).done(), -1},
        {"MESSAGE-INTEGRITY not last", mapped().attr(0x0008, bytes(20, 0)).address(4, 1, 1).done(),
         -1},
        {"an error code with non-zero unused bytes",
         msg_builder(0x0111).attr(0x0009, {0, 1, 4, 1}).done(), -1},
        {"a reason of 256 bytes",
         msg_builder(0x0111)
             .attr(0x0009,
                   [] {
                       bytes b{0, 0, 4, 1};
                       // Four fixed bytes and a reason of 256. The total of 260 is a multiple of
                       // 4, so the alignment rule is not what refuses it.
                       b.resize(260, 'r');
                       return b;
                   }())
             .done(),
         -1},
        {"UNKNOWN-ATTRIBUTES over 40 bytes", msg_builder(0x0111).attr(0x000A, bytes(44, 0)).done(),
         -1},
        {"MAPPED-ADDRESS in an error response", msg_builder(0x0111).address(0x0001, 1, 1).done(),
         -1},
        {"a refused UDP connection request", bytes{'G', 'E', 'T', ' ', '/', ' ', 'H'}, -1},
    };
    for (auto &c : cases) {
        // A fresh result for each row keeps one message's fields from showing up in the next.
        stun_message out;
        EXPECT_EQ(parse_msg(c.m.data(), int(c.m.size()), &out), c.rc) << c.rule;
    }
    stun_message out;
    bytes m = mapped().done();
    ASSERT_EQ(parse_msg(m.data(), int(m.size()), &out), 0);
    EXPECT_TRUE(out.has_mapped);
    EXPECT_EQ(out.mapped.port, 50001);
    EXPECT_EQ(out.mapped.addr, 0x0A000002u);
    // The code travels as class 4 and number 32, meaning 432, and the two are kept apart. The
    // reason has no terminator on the wire, so the string comparison below also shows that the
    // parser adds one.
    m = msg_builder(0x0111).attr(0x0009, {0, 0, 4, 32, 'S', 't', 'a', 'l'}).done();
    ASSERT_EQ(parse_msg(m.data(), int(m.size()), &out), 0);
    EXPECT_EQ(out.error_class, 4);
    EXPECT_EQ(out.error_number, 32);
    EXPECT_STREQ(out.reason, "Stal");
}

TEST_F(Stun, ErrorResponsesAndIntegrity)
{
    strcpy(st.conf.username, "user");
    strcpy(st.conf.password, "pass");
    // The settings are stored as well as held in st, because check_HMAC_from_server takes no state
    // argument and st.conf cannot reach it that way.
    ASSERT_EQ(set_stun_conf(&st.conf), 0);
    unsigned char req[STUN_DATAGRAM_MAX];
    // Encodes a new request and copies its transaction ID, found at offset 4, into the response.
    // Each answer belongs to the request encoded last, so it has to be handled before the next one
    // is made.
    auto answer = [&](unsigned type) {
        encode_binding_request_message(&st, req);
        return msg_builder(type, req + 4);
    };
    // Parsing must succeed first, so that the result comes from handle_stun_response. The raw
    // bytes go along because an HMAC can be checked only over the message as received.
    auto handle = [&](const bytes &m) {
        stun_message msg;
        EXPECT_EQ(parse_msg(m.data(), int(m.size()), &msg), 0);
        return handle_stun_response(&st, &msg, m.data(), int(m.size()));
    };
    // Codes 420 and 600 return 1, codes 400 and 431 return -1. None of the four may switch on the
    // integrity demand, which the check after the loop confirms.
    struct {
        int cls, num, rc;
    } errors[] = {{4, 20, 1}, {4, 0, -1}, {4, 31, -1}, {6, 0, 1}};
    for (auto &e : errors)
        EXPECT_EQ(
            handle(
                answer(0x0111).attr(9, {0, 0, (unsigned char)e.cls, (unsigned char)e.num}).done()),
            e.rc)
            << e.cls << e.num;
    EXPECT_FALSE(st.mark_integrity);

    // A response to no request of ours, or a stale one, is refused.
    msg_builder stray(0x0111);
    // The stray response carries the builder's counting ID and a 401. The flag staying off shows
    // that the ID is checked before the error code takes effect.
    EXPECT_EQ(handle(stray.attr(9, {0, 0, 4, 1}).done()), -1);
    EXPECT_FALSE(st.mark_integrity);

    // The same 401 with the right ID turns the demand on, and the next two checks depend on that.
    EXPECT_EQ(handle(answer(0x0111).attr(9, {0, 0, 4, 1}).done()), 1) << "401";
    EXPECT_TRUE(st.mark_integrity);
    EXPECT_EQ(handle(answer(0x0101).address(1, 50001, 0x0A000002).done()), -1)
        << "no MESSAGE-INTEGRITY once demanded";
    EXPECT_EQ(handle(answer(0x0101).address(1, 50001, 0x0A000002).with_integrity("wrong")), -1);

    bytes good = answer(0x0101).address(1, 50001, 0x0A000002).with_integrity("pass");
    EXPECT_EQ(check_HMAC_from_server(good.data(), int(good.size())), 0);
    // Byte 25 is the family byte of MAPPED-ADDRESS: 20 bytes of header, 4 of attribute header,
    // then the second byte of the value. One bit of signed content changes while the digest stays,
    // so the check must now fail.
    good[25] ^= 1;
    EXPECT_EQ(check_HMAC_from_server(good.data(), int(good.size())), -1);
}

// The settings file has one value per line and the position decides the field, so an empty line
// still holds its place. Adding or moving a field changes what existing files mean.
TEST_F(Stun, SettingsFile)
{
    ASSERT_EQ(init_stun_conf(), 0);
    // Fourteen lines. The first is the connection request address, the third the enable flag, the
    // fourth the server address and the last the local port.
    EXPECT_EQ(read_file(stun_conf_path), "\n10\n1\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n");
    struct stat s;
    ASSERT_EQ(stat(stun_conf_path, &s), 0);
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(s.st_mode & 0777, 0600u) << "it holds the STUN password";
    // Only four of the fourteen lines, to show that a short file still loads.
    write_file(stun_conf_path, "1.2.3.4:5\n10\n0\nstun.example\n");
    ASSERT_EQ(init_stun_conf(), 0) << "an existing file is left alone";
    stun_info r;
    ASSERT_EQ(get_stun_conf(&r), 0);
    EXPECT_STREQ(r.udp_conn_req_addr, "1.2.3.4:5");
    EXPECT_EQ(r.stun_enable, 0);
    EXPECT_STREQ(r.server_addr, "stun.example");
    EXPECT_EQ(r.local_port, 0) << "missing lines stay zero";
    // One line more than the format has; the whole file is refused.
    write_file(stun_conf_path, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n");
    EXPECT_EQ(get_stun_conf(&r), -1) << "15 lines";
    unlink(stun_conf_path);
    EXPECT_EQ(get_stun_conf(&r), -1) << "no file";

    // An edit changes its field only.
    ASSERT_EQ(init_stun_conf(), 0);
    // The file was just created again with the defaults, so the port 50001 checked at the end
    // comes from there and shows that the edit kept the other fields.
    auto edit = [](stun_info *rec, void *) {
        strcpy(rec->server_addr, "10.0.0.1");
        return 0;
    };
    ASSERT_EQ(update_stun_conf(edit, nullptr), 0);
    ASSERT_EQ(get_stun_conf(&r), 0);
    EXPECT_STREQ(r.server_addr, "10.0.0.1");
    EXPECT_EQ(r.local_port, 50001);
}

TEST(StunKeepAlive, TheMaximumPeriodCapsTheMinimum)
{
    struct {
        int min, max, period;
    } cases[] = {
        {30, -1, 30},               /* no maximum */
        {30, 60, 30},               /* the minimum is within the maximum */
        {30, 30, 30}, {60, 20, 20}, /* a maximum below the minimum wins: the binding must hold */
        {30, 0, 30},                /* 0 is no period at all */
    };
    for (auto &c : cases) {
        stun_info conf = {};
        conf.keepalive = c.min;
        conf.max_keepalive = c.max;
        EXPECT_EQ(keepalive_period(conf), c.period) << c.min << " " << c.max;
    }
}

TEST(StunKeepAlive, ANewAddressIsReportedAtMostOncePerNotificationLimit)
{
    struct {
        long now, last;
        int limit;
        bool due;
    } cases[] = {
        {5000, -1, 60, true},     /* the first address is reported at once */
        {5000, 1000, 0, true},    /* no limit */
        {5000, 1000, 60, false},  /* 4 s after the last report */
        {60999, 1000, 60, false}, /* a millisecond short */
        {61000, 1000, 60, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(addr_report_due(c.now, c.last, c.limit), c.due) << c.now << " " << c.last;
}

} // namespace
