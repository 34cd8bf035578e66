// UDP connection request validation: every refusal rule, the replay state
// and its survival across a restart. Signatures are made with OpenSSL's
// HMAC, an oracle independent of the agent's own SHA-1 unit.
#include "connreq/udp.h"

#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "session/event.h"

#include "testdir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace
{

// Whole datagrams are built from a req, whose text() signs them, and passed to check_udp_request;
// the tests then read what it left in time_stamp, udp_last_msg_id, the state file, the event list
// and SEM_INFORM. Those are shared by the whole process, so the fixture points conf_dir at its own
// directory, reloads the replay state and drains events after each test. Within a test the state
// carries on from one request to the next, so a request meant to pass needs a greater timestamp
// and a different ID than the last accepted one. The signature comparison is also tested alone,
// without the fixture.
const char USER[] = "cr-user-name"; // longer than the 9 characters of old devices
const char PASS[] = "cr-secret";

std::string sign(const std::string &text, const std::string &key)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()),
         reinterpret_cast<const unsigned char *>(text.data()), text.size(), md, &len);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A test changes one field and the rest stays valid, because the signature is computed from the
// current fields only when text() runs.
struct req {
    std::string ts, id, un = USER, cn = "a1b2c3d4e5f6", key = PASS;
    std::string method = "GET";
    std::string tail = " HTTP/1.1\r\nHost: cpe\r\n\r\n";
    std::string sig; // empty: the right signature
    bool lower_sig = false;
    bool un_before_id = false;

    std::string text() const
    {
        // The signed text is the bare values with no keys or separators, in the order
        // check_udp_request joins them: ts 5 and id 13 start it with "513".
        std::string s = sig.empty() ? sign(ts + id + un + cn, key) : sig;
        if (lower_sig)
            for (auto &c : s)
                c = char(tolower(c));
        // Only the place in the target changes. The signed order stays, so the refusal comes from
        // paser_oui_path, which looks for &un= only behind &id=.
        std::string target = un_before_id ? "/?ts=" + ts + "&un=" + un + "&id=" + id
                                          : "/?ts=" + ts + "&id=" + id + "&un=" + un;
        return method + " " + target + "&cn=" + cn + "&sig=" + s + tail;
    }
};

class UdpConnReq : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // File names are appended to the path with no separator, so it must end in a slash for
        // them to land inside the directory. conf_dir has to be set before the state is loaded,
        // since udp_replay_path() reads it.
        snprintf(conf_dir, PATH_BUF, "%s", dir.path().c_str());
        snprintf(agent_conf_path, PATH_BUF, "%sagent.conf", dir.path().c_str());
        agent_conf c = {};
        snprintf(c.conn_username, sizeof(c.conn_username), "%s", USER);
        snprintf(c.conn_password, sizeof(c.conn_password), "%s", PASS);
        ASSERT_EQ(set_agent_conf(&c), 0);
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
        // check_udp_request loads the file by itself only once per process. Without this call a
        // later test would start from the state of the one before.
        load_udp_replay_state();
    }
    void TearDown() override
    {
        event_record r[16];
        take_events_for_inform(r, 16);
        modify_event_list();
    }
    static req make(const std::string &ts, const std::string &id)
    {
        req r;
        r.ts = ts;
        r.id = id;
        return r;
    }
    // Counts the posts since the last call and takes them, so a second call returns 0 unless
    // something was raised in between. sem_trywait fails instead of blocking at zero.
    int posts()
    {
        int n = 0;
        while (sem_trywait(&SEM_INFORM) == 0)
            n++;
        return n;
    }
    TempDir dir;
};

TEST_F(UdpConnReq, FirstRequestIsAcceptedWithAnyIdAndRaisesTheEvent)
{
    // ID 0 passes because the empty state holds -1, which no string of digits can give.
    EXPECT_EQ(check_udp_request(make("1700000000", "0").text().c_str()), 0);
    EXPECT_EQ(has_event("6 CONNECTION REQUEST"), 1);
    EXPECT_EQ(posts(), 1);
    EXPECT_STREQ(time_stamp, "1700000000");
    EXPECT_EQ(udp_last_msg_id, 0);
    // A full 32-bit message ID, as an ACS picks at random.
    EXPECT_EQ(check_udp_request(make("1700000001", "4294967295").text().c_str()), 0);
    // This needs the 64-bit field: cut to a signed 32-bit value it would read as -1, the mark for
    // nothing accepted.
    EXPECT_EQ(udp_last_msg_id, 4294967295LL);
}

// GenieACS signs in lower-case hex and sends each request three times:
// the first is taken, its two copies are replays.
TEST_F(UdpConnReq, LowerCaseSignatureSentThreeTimesIsTakenOnce)
{
    for (bool lower : {true, false}) {
        SCOPED_TRACE(lower ? "lower case" : "upper case");
        req r = make(lower ? "1700000300" : "1700000301", lower ? "301" : "302");
        r.lower_sig = lower;
        std::string d = r.text();
        EXPECT_EQ(check_udp_request(d.c_str()), 0);
        // The copies stop at the timestamp check, since an equal value is not greater; the
        // signature is not reached.
        EXPECT_EQ(check_udp_request(d.c_str()), -1);
        EXPECT_EQ(check_udp_request(d.c_str()), -1);
        EXPECT_EQ(posts(), 1);
        EXPECT_EQ(has_event("6 CONNECTION REQUEST"), 1);
        EXPECT_EQ(time_stamp, r.ts);
        event_record drop[4];
        take_events_for_inform(drop, 4);
        modify_event_list();
    }
}

TEST_F(UdpConnReq, EveryRefusalLeavesTheStateAndRaisesNothing)
{
    // Sets the state each row is measured against, 1700000100 and 77. Its own post and event are
    // then drained, so the zero counts at the end speak for the refusals alone.
    ASSERT_EQ(check_udp_request(make("1700000100", "77").text().c_str()), 0);
    posts();
    event_record drop[4];
    take_events_for_inform(drop, 4);
    modify_event_list();

    auto base = [] { return make("1700000200", "78"); };
    std::string long_target = "GET /?ts=1700000200&id=78&un=" + std::string(USER) +
                              "&cn=" + std::string(150, 'c') + "&sig=" + std::string(40, 'A') +
                              " HTTP/1.1\r\n";
    struct {
        const char *rule;
        std::string text;
    } cases[] = {
        {"the accepted datagram again", make("1700000100", "77").text()},
        {"a lower timestamp", make("1700000099", "78").text()},
        {"the same id with a greater timestamp", make("1700000200", "77").text()},
        {"a timestamp greater as text but not as a number", make("999999999", "78").text()},
        {"a timestamp that is no number", make("17000002x0", "78").text()},
        {"a timestamp with a sign", make("+1700000200", "78").text()},
        {"an empty timestamp", make("", "78").text()},
        {"an id with a sign", make("1700000200", "+78").text()},
        {"an id with a letter", make("1700000200", "78a").text()},
        {"an id longer than 10 digits", make("1700000200", "12345678901").text()},
        {"a wrong user",
         [&] {
             auto r = base();
             // Set before text() runs, so the signature is right for this name and only the name
             // comparison can refuse it.
             r.un = "admin";
             return r.text();
         }()},
        {"a user in another case",
         [&] {
             auto r = base();
             r.un = "CR-USER-NAME";
             return r.text();
         }()},
        {"a signature under another key",
         [&] {
             auto r = base();
             r.key = "guess";
             return r.text();
         }()},
        {"a lowercase signature under another key",
         [&] {
             auto r = base();
             r.key = "guess";
             r.lower_sig = true;
             return r.text();
         }()},
        {"a signature with a letter that is no hex digit",
         [&] {
             auto r = base();
             r.sig = sign(r.ts + r.id + r.un + r.cn, PASS);
             // The other 39 characters are right. fold_hex changes only A to F, so G matches no
             // digit.
             r.sig[0] = 'G';
             return r.text();
         }()},
        {"a truncated signature",
         [&] {
             auto r = base();
             r.sig = sign("x", PASS).substr(0, 39);
             return r.text();
         }()},
        {"un before id",
         [&] {
             auto r = base();
             r.un_before_id = true;
             return r.text();
         }()},
        {"a client nonce over 49 characters",
         [&] {
             auto r = base();
             // The target is still only 136 characters, so the limit on this one value decides,
             // not the one on the target.
             r.cn = std::string(50, 'n');
             return r.text();
         }()},
        {"a POST",
         [&] {
             auto r = base();
             r.method = "POST";
             return r.text();
         }()},
        {"no blank after the target",
         [&] {
             auto r = base();
             // The target then runs to the end of the text, and check_http_header wants a blank
             // behind it.
             r.tail = "";
             return r.text();
         }()},
        {"a target of 200 characters or more", long_target},
        {"no sig key", "GET /?ts=1700000200&id=78&un=cr-user-name&cn=abc HTTP/1.1\r\n"},
        {"an empty first line", "\r\nGET / HTTP/1.1\r\n"},
        {"an empty datagram", ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(check_udp_request(c.text.c_str()), -1) << c.rule;
        EXPECT_STREQ(time_stamp, "1700000100") << c.rule;
        EXPECT_EQ(udp_last_msg_id, 77) << c.rule;
    }
    EXPECT_EQ(count_events(), 0);
    EXPECT_EQ(posts(), 0);
    // Shows that the rows made from base() fell to their one change and not to something base()
    // itself lacks.
    EXPECT_EQ(check_udp_request(base().text().c_str()), 0)
        << "the state still takes a good request";
}

TEST_F(UdpConnReq, TimestampsCompareAsNumbers)
{
    // Each request has a new ID, so the timestamp alone decides. As text "10" would sort before
    // "9".
    ASSERT_EQ(check_udp_request(make("9", "1").text().c_str()), 0);
    EXPECT_EQ(check_udp_request(make("10", "2").text().c_str()), 0);
    EXPECT_EQ(check_udp_request(make("9", "3").text().c_str()), -1);
    ASSERT_EQ(check_udp_request(make("1700000002", "4").text().c_str()), 0);
    EXPECT_EQ(check_udp_request(make("999999999", "5").text().c_str()), -1)
        << "greater as text, smaller as a number";
    EXPECT_EQ(check_udp_request(make("01700000002", "6").text().c_str()), -1)
        << "leading zeros do not make it greater";
    EXPECT_EQ(check_udp_request(make("1700000003", "7").text().c_str()), 0);
    EXPECT_STREQ(time_stamp, "1700000003");
    // The largest timestamp the request holds (19 digits) still compares.
    EXPECT_EQ(check_udp_request(make("9999999999999999999", "8").text().c_str()), 0);
    EXPECT_EQ(check_udp_request(make("9999999999999999998", "9").text().c_str()), -1);
}

TEST_F(UdpConnReq, StateFileKeepsItsFormatAndOldTextStateLoads)
{
    ASSERT_EQ(check_udp_request(make("1700000400", "400").text().c_str()), 0);
    EXPECT_EQ(read_file(udp_replay_path()), "1700000400\n400\n");
    // A state whose timestamp is no number (kept by a build that compared
    // texts): the message ID still guards, a numeric timestamp goes on.
    write_file(udp_replay_path(), "abc\n12\n");
    load_udp_replay_state();
    // A stored text that is no number counts as 0, so 5 passes the timestamp check and the equal
    // ID 12 is what refuses it.
    EXPECT_EQ(check_udp_request(make("5", "12").text().c_str()), -1);
    EXPECT_EQ(check_udp_request(make("5", "13").text().c_str()), 0);
    EXPECT_EQ(read_file(udp_replay_path()), "5\n13\n");
}

TEST_F(UdpConnReq, EmptyCredentialsRefuseEveryRequest)
{
    struct {
        const char *rule;
        const char *user, *pass;
    } cases[] = {
        {"no user name", "", PASS},
        {"no password", USER, ""},
        {"neither", "", ""},
    };
    for (auto &c : cases) {
        agent_conf conf = {};
        snprintf(conf.conn_username, sizeof(conf.conn_username), "%s", c.user);
        snprintf(conf.conn_password, sizeof(conf.conn_password), "%s", c.pass);
        ASSERT_EQ(set_agent_conf(&conf), 0);
        req r = make("1700000500", "500");
        r.un = c.user;
        r.key = c.pass; // signed with exactly what is configured
        // Name and signature would both match, so the refusal has to come from get_cr_credentials.
        // The same timestamp and ID serve all rows because none is accepted.
        EXPECT_EQ(check_udp_request(r.text().c_str()), -1) << c.rule;
        EXPECT_EQ(time_stamp[0], '\0') << c.rule;
    }
    EXPECT_EQ(count_events(), 0);
    EXPECT_EQ(posts(), 0);
}

TEST_F(UdpConnReq, ReplayStateOutlivesARestart)
{
    std::string captured = make("1700000300", "300").text();
    ASSERT_EQ(check_udp_request(captured.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(udp_replay_path(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A restart: memory is gone, the file is read again.
    time_stamp[0] = '\0';
    udp_last_msg_id = -1;
    load_udp_replay_state();
    EXPECT_EQ(check_udp_request(captured.c_str()), -1);
    EXPECT_EQ(check_udp_request(make("1700000301", "300").text().c_str()), -1);
    EXPECT_EQ(check_udp_request(make("1700000301", "301").text().c_str()), 0);
    // Without the file the agent starts with nothing accepted.
    ASSERT_EQ(unlink(udp_replay_path()), 0);
    // The load clears both globals before it opens the file, so a missing file can't leave the old
    // values standing.
    load_udp_replay_state();
    EXPECT_EQ(time_stamp[0], '\0');
    EXPECT_EQ(udp_last_msg_id, -1);
}

// The digest in hexadecimal, in upper case (TR-111's examples), lower case
// (GenieACS) or both; nothing else.
TEST(UdpSignature, HexOfTheDigestInEitherCase)
{
    unsigned char d[20];
    // The cast wraps past 255: i = 8 gives 264, kept as 0x08, so the digest also has a byte with a
    // leading zero digit. The values mix digits and letters.
    for (int i = 0; i < 20; i++)
        d[i] = static_cast<unsigned char>(i * 13 + 0xA0);
    std::string upper;
    char b[3];
    for (unsigned char c : d) {
        snprintf(b, sizeof(b), "%02X", c);
        upper += b;
    }
    EXPECT_EQ(check_sig_digest(d, upper.c_str()), 0);
    std::string lower = upper;
    for (auto &c : lower)
        c = char(tolower(c));
    EXPECT_EQ(check_sig_digest(d, lower.c_str()), 0);
    std::string mixed = upper;
    for (size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = char(tolower(mixed[i]));
    EXPECT_EQ(check_sig_digest(d, mixed.c_str()), 0);
    EXPECT_EQ(check_sig_digest(d, (upper + "0").c_str()), -1);
    EXPECT_EQ(check_sig_digest(d, upper.substr(0, 38).c_str()), -1);
    // Characters one case bit away from a digit or letter are not it.
    for (size_t i = 0; i < upper.size(); i++) {
        std::string flipped = upper;
        // '0' is 0x30 and turns into 0x10. Folding case by setting that bit in every character
        // would turn it back into '0' and accept it.
        flipped[i] = char(flipped[i] ^ 0x20);
        if (isxdigit(static_cast<unsigned char>(flipped[i])))
            continue; // a letter in the other case: the same digit
        EXPECT_EQ(check_sig_digest(d, flipped.c_str()), -1) << flipped;
    }
    std::string other = upper;
    // This is the low digit of the third byte, 0xBA, so 'A' becomes 'F': one wrong digit is
    // enough.
    other[5] = other[5] == 'F' ? 'E' : 'F';
    EXPECT_EQ(check_sig_digest(d, other.c_str()), -1);
}

} // namespace
