// The body of a file server's answer: each framing, whole or cut, fed in
// one piece and split at every byte (as TCP may deliver it).
#include "transport/http_body.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

// What one run came to: the reader's verdict and a copy of its body, empty when body_take returned
// null.
struct run_result {
    body_result result;
    std::string body;
};

// Feeds head and wire to a reader, split at `split` (0: one piece), then
// the connection's end when the body did not end by itself.
run_result run(const std::string &head, const std::string &wire, size_t limit, size_t split)
{
    body_reader r;
    // The head alone can settle the matter, for instance a length of 0, one over the limit or one
    // that is no number; the wire bytes are then not fed at all.
    body_result b = body_begin(&r, head.data(), head.size(), limit);
    if (b == BODY_MORE) {
        if (split == 0 || split >= wire.size()) {
            b = body_feed(&r, wire.data(), wire.size());
        } else {
            // The second piece follows only if the first left the reader wanting more. With a
            // length of 3, "abcdef" split at 3 is complete after "abc".
            b = body_feed(&r, wire.data(), split);
            if (b == BODY_MORE)
                b = body_feed(&r, wire.data() + split, wire.size() - split);
        }
    }
    // The close decides what an unfinished body was: complete if it runs to the close, short if a
    // length or the last chunk is still outstanding.
    if (b == BODY_MORE)
        b = body_closed(&r);
    size_t len = 0;
    // Ownership of the buffer passes to this function, which frees it; the copy is made by length
    // because a body may contain zero bytes. body_release comes last, for whatever the reader
    // still holds.
    char *d = body_take(&r, &len);
    run_result out{b, d ? std::string(d, len) : std::string()};
    free(d);
    body_release(&r);
    return out;
}

const std::string OK = "HTTP/1.1 200 OK\r\n";

TEST(HttpBody, FramingsWholeCutAndOverLimit)
{
    std::string big(3000, 'b');
    // 7 has no common factor with 256, so the bytes pass through all 256 values, zero and line
    // ends included; code that looked for a terminator or line break in the data would fail.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7);
    // Chunk sizes are hexadecimal: BB8 is 3000, and 65 is 101, one over the limit of 100, which is
    // refused on the size line before any data arrives. Cut bodies expect BODY_SHORT, and their
    // body field is not compared.
    const struct {
        const char *name;
        std::string head, wire;
        size_t limit;
        body_result want;
        std::string body;
    } cases[] = {
        {"length whole", OK + "Content-Length: 5\r\n", "hello", 100, BODY_COMPLETE, "hello"},
        {"length cut", OK + "Content-Length: 341\r\n", std::string(125, 'c'), 1000, BODY_SHORT, ""},
        {"length extra bytes ignored", OK + "content-length:3\r\n", "abcdef", 100, BODY_COMPLETE,
         "abc"},
        {"length over limit", OK + "Content-Length: 101\r\n", "", 100, BODY_TOO_LONG, ""},
        {"length not a number", OK + "Content-Length: 12x\r\n", "", 100, BODY_MALFORMED, ""},
        {"length zero", OK + "Content-Length: 0\r\n", "", 100, BODY_COMPLETE, ""},
        {"binary by length", OK + "Content-Length: 3000\r\n", big, 3000, BODY_COMPLETE, big},
        {"to close", OK + "Connection: close\r\n", "all of it", 100, BODY_COMPLETE, "all of it"},
        {"to close over limit", OK, std::string(101, 'x'), 100, BODY_TOO_LONG, ""},
        {"chunked", OK + "Transfer-Encoding: chunked\r\n",
         "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n", 100, BODY_COMPLETE, "hello, world"},
        {"chunked with trailer", OK + "Transfer-Encoding: Chunked\r\n",
         "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", 100, BODY_COMPLETE, "abc"},
        {"chunked big hex", OK + "Transfer-Encoding: chunked\r\n",
         "BB8\r\n" + big + "\r\n0\r\n\r\n", 3000, BODY_COMPLETE, big},
        {"chunked cut in data", OK + "Transfer-Encoding: chunked\r\n", "5\r\nhel", 100, BODY_SHORT,
         ""},
        {"chunked without last chunk", OK + "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n", 100,
         BODY_SHORT, ""},
        {"chunked over limit", OK + "Transfer-Encoding: chunked\r\n", "65\r\n", 100, BODY_TOO_LONG,
         ""},
        {"chunked bad size", OK + "Transfer-Encoding: chunked\r\n", "zz\r\n", 100, BODY_MALFORMED,
         ""},
        {"chunked data longer than size", OK + "Transfer-Encoding: chunked\r\n",
         "2\r\nabc\r\n0\r\n\r\n", 100, BODY_MALFORMED, ""},
        {"other coding", OK + "Transfer-Encoding: gzip\r\n", "x", 100, BODY_MALFORMED, ""},
    };
    for (auto &c : cases) {
        // Split 0 feeds everything at once, and so does a split at the very end; the values
        // between them put the cut after each byte, inside size lines and between CR and LF too.
        for (size_t split = 0; split <= c.wire.size(); split++) {
            run_result got = run(c.head, c.wire, c.limit, split);
            ASSERT_EQ(got.result, c.want) << c.name << " split " << split;
            if (c.want == BODY_COMPLETE) {
                ASSERT_TRUE(got.body == c.body) << c.name << " split " << split;
            }
            // A wire of about 3000 bytes moves on by roughly 188 a turn, which leaves some 16
            // splits instead of 3000.
            if (c.wire.size() > 64)
                split += c.wire.size() / 16; // a sample of the splits of long bodies
        }
    }
}

TEST(HttpBody, StatusCodeAndHeaders)
{
    // The reason phrase and even the line end may be missing, but the code must be exactly three
    // digits and the version HTTP/1.x.
    const struct {
        std::string head;
        int code;
    } codes[] = {
        {"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/1.0 302 Found\r\n", 302},  {"HTTP/1.1 201\r\n", 201},
        {"HTTP/1.1 2000 OK\r\n", -1}, {"HTTP/2 200 OK\r\n", -1},        {"ICY 200 OK\r\n", -1},
        {"HTTP/1.1 20x OK\r\n", -1},  {"HTTP/1.1 204 No Content", 204},
    };
    for (auto &c : codes)
        EXPECT_EQ(http_status_code(c.head.data(), c.head.size()), c.code) << c.head;
    std::string head = "HTTP/1.1 302 Found\r\nlocation:  http://a/b \r\nX-Location: no\r\n";
    std::string v;
    // The name matches in any case and as a whole, so X-Location is not taken for Location, and
    // the blanks around the value are dropped.
    ASSERT_TRUE(http_header(head.data(), head.size(), "Location", &v));
    EXPECT_EQ(v, "http://a/b");
    EXPECT_FALSE(http_header(head.data(), head.size(), "Content-Length", &v));
}

} // namespace
