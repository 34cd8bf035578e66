// The XMPP stream reader, the SASL client messages and the rules the client
// applies to a request's sender: what a server or a hostile peer can send,
// in pieces and whole.
#include "connreq/xmpp.h"
#include "connreq/xmpp_sasl.h"
#include "connreq/xmpp_stanza.h"
#include "transport/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Text goes through run(), which feeds the parser in pieces and returns the kinds of the items in
// order, so a test can compare the whole sequence or just its last entry. Stanzas are put behind
// kHeader because the parser wants the stream's opening tag first; leaving it out is itself a
// refusal case. The SCRAM test makes its calls in order, with one scram_state carrying the
// exchange from the first message to the check of the server. The remaining tests give plain
// values to the Base64, sender and retry-wait functions.
const char kHeader[] = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                       "xmlns:stream='http://etherx.jabber.org/streams' id='s1' version='1.0'>";

// Feeds text in pieces of step bytes and collects every item.
std::vector<xmpp_item_kind> run(xmpp_parser &p, const std::string &text, size_t step,
                                std::vector<xmpp_node> *nodes = nullptr)
{
    std::vector<xmpp_item_kind> kinds;
    for (size_t i = 0; i < text.size(); i += step) {
        if (!xmpp_feed(&p, text.data() + i, std::min(step, text.size() - i))) {
            kinds.push_back(XMPP_MALFORMED);
            return kinds;
        }
        // One piece can complete several items or none, so the parser is emptied before it gets
        // the next.
        for (;;) {
            xmpp_node n;
            xmpp_item_kind k = xmpp_next(&p, &n);
            if (k == XMPP_NEED_MORE)
                break;
            kinds.push_back(k);
            // Pushed along with each kind read from the parser, so nodes[i] belongs to kinds[i]:
            // nodes[0] is the stream's opening and nodes[1] the first stanza.
            if (nodes)
                nodes->push_back(n);
            if (k == XMPP_MALFORMED || k == XMPP_STREAM_CLOSE)
                return kinds;
        }
    }
    return kinds;
}

TEST(XmppStanza, ConnectionRequestReadTheSameWhetherWholeOrOneByteAtATime)
{
    // The references stand for '&', '<' and '>' in named, hexadecimal and decimal form. The blanks
    // put around the stanzas below must yield no item.
    const std::string stanza =
        "<iq from='acs@x.test/a' type='get' id='c&amp;1'>"
        "<cr:connectionRequest xmlns:cr='urn:broadband-forum-org:cwmp:xmppConnReq-1-0'>"
        "<cr:username>u&#x3c;1&#62;</cr:username><cr:password>p w</cr:password>"
        "</cr:connectionRequest></iq>";
    for (size_t step : {size_t(1), size_t(7), size_t(4096)}) {
        xmpp_parser p;
        std::vector<xmpp_node> nodes;
        auto kinds =
            run(p, std::string(kHeader) + " \n" + stanza + " " + stanza + "</stream:stream>", step,
                &nodes);
        ASSERT_EQ(kinds, (std::vector<xmpp_item_kind>{XMPP_STREAM_OPEN, XMPP_STANZA, XMPP_STANZA,
                                                      XMPP_STREAM_CLOSE}))
            << "step " << step << ": " << p.error;
        const xmpp_node &iq = nodes[1];
        EXPECT_EQ(iq.ns, XMPP_NS_CLIENT);
        EXPECT_EQ(iq.name, "iq");
        EXPECT_STREQ(xmpp_attr(iq, "id"), "c&1");
        // the same element under another prefix is found by its namespace
        const xmpp_node *cr = xmpp_child(iq, XMPP_NS_CONNREQ, "connectionRequest");
        ASSERT_NE(cr, nullptr);
        ASSERT_NE(xmpp_child(*cr, XMPP_NS_CONNREQ, "username"), nullptr);
        EXPECT_EQ(xmpp_child(*cr, XMPP_NS_CONNREQ, "username")->text, "u<1>");
        EXPECT_EQ(xmpp_child(*cr, XMPP_NS_CONNREQ, "password")->text, "p w");
    }
}

TEST(XmppStanza, RefusesWhatAClientStreamNeverCarries)
{
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"doctype", "<!DOCTYPE x [<!ENTITY a 'aaaa'>]><stream:stream/>"},
        {"entity", std::string(kHeader) + "<message>&a;</message>"},
        {"comment", std::string(kHeader) + "<!-- x --><iq/>"},
        {"cdata", std::string(kHeader) + "<message><![CDATA[x]]></message>"},
        {"instruction", std::string(kHeader) + "<?php x?>"},
        {"text between stanzas", std::string(kHeader) + "hello<iq/>"},
        {"undeclared prefix", std::string(kHeader) + "<x:iq/>"},
        {"mismatched end", std::string(kHeader) + "<iq><query></iq>"},
        {"unquoted attribute", std::string(kHeader) + "<iq id=1/>"},
        {"duplicate attribute", std::string(kHeader) + "<iq id='1' id='2'/>"},
        {"NUL by reference", std::string(kHeader) + "<message>&#0;</message>"},
        {"no stream first", "<iq/>"},
        {"wrong stream namespace", "<stream:stream xmlns:stream='urn:x'>"},
    };
    // Rows whose header is accepted yield XMPP_STREAM_OPEN first, so only the last kind is
    // checked.
    for (auto &c : cases) {
        xmpp_parser p;
        auto kinds = run(p, c.second, 3);
        ASSERT_FALSE(kinds.empty()) << c.first;
        EXPECT_EQ(kinds.back(), XMPP_MALFORMED) << c.first;
        EXPECT_FALSE(p.error.empty()) << c.first;
    }
}

TEST(XmppStanza, SizeAndDepthBoundedWhileTheStanzaArrives)
{
    {
        xmpp_parser p;
        std::string big = std::string(kHeader) + "<message><body>" +
                          std::string(XMPP_STANZA_MAX, 'a') + "</body></message>";
        auto kinds = run(p, big, 1000);
        EXPECT_EQ(kinds.back(), XMPP_MALFORMED);
        // the buffer never held more than the limit allows
        EXPECT_LE(p.pending.size(), size_t(2 * XMPP_STANZA_MAX));
    }
    {
        xmpp_parser p;
        std::string deep = kHeader;
        for (int i = 0; i < XMPP_DEPTH_MAX + 2; i++)
            deep += "<a>";
        EXPECT_EQ(run(p, deep, 64).back(), XMPP_MALFORMED);
    }
    {
        // a tag that never ends
        xmpp_parser p;
        // Neither the quote nor the tag is closed, so the limit must also hold for input that
        // never becomes an item.
        std::string open =
            std::string(kHeader) + "<iq id='" + std::string(3 * XMPP_STANZA_MAX, 'x');
        EXPECT_EQ(run(p, open, 512).back(), XMPP_MALFORMED);
    }
    {
        // just under the limit passes
        xmpp_parser p;
        // The tags take 15 + 17 = 32 of the 64 characters left free, so the stanza is 32 short of
        // XMPP_STANZA_MAX.
        std::string ok = std::string(kHeader) + "<message><body>" +
                         std::string(XMPP_STANZA_MAX - 64, 'a') + "</body></message>";
        EXPECT_EQ(run(p, ok, 999).back(), XMPP_STANZA) << p.error;
    }
}

TEST(XmppSasl, ScramSha1MatchesTheWorkedExampleAndChecksTheServer)
{
    // The exchange of the SCRAM-SHA-1 RFC's worked example.
    scram_state s{};
    std::string first, final_msg;
    ASSERT_EQ(scram_client_first(&s, "user", "fyko+d2lbbFgONRv9qkxdawL", &first), 0);
    EXPECT_EQ(first, "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL");
    const std::string server_first =
        "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";
    ASSERT_EQ(scram_client_final(&s, "pencil", server_first, &final_msg), 0);
    EXPECT_EQ(final_msg,
              "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=");
    EXPECT_TRUE(scram_verify_server(&s, "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="));
    // Only the last letter differs, which changes the final byte from 0xA4 to 0xA0; a near match
    // must fail.
    EXPECT_FALSE(scram_verify_server(&s, "v=rmF9pqV8S7suAoZWja4dJRkFsKA="));
    EXPECT_FALSE(scram_verify_server(&s, "e=invalid-proof"));
    scram_wipe(&s);
    // The signature accepted above must fail once the state is wiped.
    EXPECT_FALSE(scram_verify_server(&s, "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="));

    // A server nonce that does not extend ours, or a cost out of bounds.
    for (const char *bad :
         {"r=other3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
          "r=fyko+d2lbbFgONRv9qkxdawL,s=QSXCR+Q6sek8bf92,i=4096",
          "r=fyko+d2lbbFgONRv9qkxdawLx,s=QSXCR+Q6sek8bf92,i=100000000",
          "r=fyko+d2lbbFgONRv9qkxdawLx,s=QSXCR+Q6sek8bf92,i=1",
          "r=fyko+d2lbbFgONRv9qkxdawLx,s=!!!,i=4096", "r=fyko+d2lbbFgONRv9qkxdawLx,i=4096"}) {
        // A fresh state for each row, so one failed exchange can't influence the next. The second
        // row only repeats the client's nonce, and the last two have an undecodable salt and none
        // at all.
        scram_state t{};
        ASSERT_EQ(scram_client_first(&t, "user", "fyko+d2lbbFgONRv9qkxdawL", &first), 0);
        EXPECT_NE(scram_client_final(&t, "pencil", bad, &final_msg), 0) << bad;
    }
    // user names with the two characters SCRAM escapes
    scram_state u{};
    // A bare comma would end the name field, so '=' is sent as =3D and ',' as =2C.
    ASSERT_EQ(scram_client_first(&u, "a=b,c", "n", &first), 0);
    EXPECT_EQ(first, "n,,n=a=3Db=2Cc,r=n");
}

TEST(XmppSasl, Base64DecodeRoundTripsAndRefusesJunk)
{
    const std::string data = std::string("\0\x01\xfe\xff", 4) + "abcde";
    // Lengths 0 to 9 cover every remainder by three, so encodings with no, one and two padding
    // characters all occur.
    for (size_t len = 0; len <= data.size(); len++) {
        char enc[BASE64_ENC_SIZE(16)];
        int n = Base64Enc(enc, data.data(), len);
        unsigned char out[16];
        ASSERT_EQ(Base64Dec(out, sizeof(out), enc, size_t(n)), int(len));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), data.substr(0, len));
    }
    unsigned char out[4];
    // "abcdefgh" is valid but decodes to 6 bytes, too many for the 4 of out; the others break the
    // length, padding or alphabet rule.
    for (const char *bad : {"abc", "ab=c", "a===", "ab*d", "abcdefgh"})
        EXPECT_EQ(Base64Dec(out, sizeof(out), bad, strlen(bad)), -1) << bad;
}

TEST(XmppRules, AllowedSendersAsTheModelDescribesThem)
{
    const char *list = "ACS1@tr069.example.com, ACS2@tr069.example.com/resource1";
    // An entry without a resource admits any resource of that address; one with a resource admits
    // only that.
    EXPECT_TRUE(xmpp_jid_allowed(list, "ACS1@tr069.example.com/resource1"));
    EXPECT_TRUE(xmpp_jid_allowed(list, "ACS1@tr069.example.com/resource2"));
    EXPECT_TRUE(xmpp_jid_allowed(list, "ACS2@tr069.example.com/resource1"));
    EXPECT_FALSE(xmpp_jid_allowed(list, "ACS2@tr069.example.com/resource2"));
    EXPECT_FALSE(xmpp_jid_allowed(list, "ACS@tr069.example.com/resource"));
    // The address begins with a listed entry, so a plain prefix match would let it in.
    EXPECT_FALSE(xmpp_jid_allowed(list, "ACS1@tr069.example.com.evil/r"));
    EXPECT_TRUE(xmpp_jid_allowed("", "anyone@anywhere/x"));
}

TEST(XmppRules, RetryWaitsGrowWithinTheirRangesUpToTheMaximum)
{
    xmpp_settings s{};
    s.retry_initial_s = 60;
    // The multiplier counts in thousandths, so 2000 doubles: retry 0 waits 60 to 120 and retry 1
    // waits 120 to 240.
    s.retry_multiplier = 2000;
    s.retry_max_s = 1000;
    for (int round = 0; round < 50; round++) {
        unsigned w0 = xmpp_retry_wait(&s, 0), w1 = xmpp_retry_wait(&s, 1),
                 w9 = xmpp_retry_wait(&s, 9);
        EXPECT_GE(w0, 60u);
        EXPECT_LE(w0, 120u);
        EXPECT_GE(w1, 120u);
        EXPECT_LE(w1, 240u);
        // 60 doubled nine times is 30720, so both ends of the range lie above 1000 and the wait is
        // exactly the maximum.
        EXPECT_EQ(w9, 1000u);
    }
}

} // namespace
