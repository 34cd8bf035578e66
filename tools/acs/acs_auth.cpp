/*
 * Basic and Digest authentication for the test ACS, server and client side.
 *
 * The nonce table belongs to the caller and is only touched under its lock;
 * everything else here is a pure function.
 */
#include "acs_auth.h"

#include "acs_http.h"

#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace acs_sim::detail
{

// Builds and verifies HTTP Authorization values on top of small helpers for MD5, random hex and
// base64. On the server side digest_challenge stores the nonce it hands out with its time and
// connection, and check_digest later recomputes the response and looks the nonce up, so both must
// be given the same table. check_basic needs only the header and the expected credentials. On the
// client side answer_challenge reads a challenge and builds the matching header value without
// touching a table.
std::string md5_hex(const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; i++) {
        s += hex[out[i] >> 4];
        s += hex[out[i] & 15];
    }
    return s;
}

// Gives two lower-case hex digits per byte, so random_hex(8) is 16 characters long and can stand
// in a header or cookie without quoting or escaping.
std::string random_hex(size_t bytes)
{
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(bytes));
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : raw) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

static const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const std::string &in)
{
    std::string out;
    size_t i = 0;
    // Testing i + 2 < size keeps the loop to whole groups of three and, unlike size - 2, cannot
    // wrap on short input. Each group is packed into 24 bits and cut into four 6-bit indexes:
    // "Man" is 0x4d616e, giving 19, 22, 5, 46, which is "TWFu".
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += B64[v >> 18];
        out += B64[(v >> 12) & 63];
        out += B64[(v >> 6) & 63];
        out += B64[v & 63];
    }
    // One or two bytes are left. Two give three characters and one '=', one gives two characters
    // and "=="; the missing low bits count as zero.
    if (i < in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size())
            v |= (unsigned char)in[i + 1] << 8;
        out += B64[v >> 18];
        out += B64[(v >> 12) & 63];
        out += i + 1 < in.size() ? B64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict decoding: the length must be a multiple of four, '=' may stand only in the last two
// places, and blanks or line breaks are refused. Empty input succeeds with empty output. After a
// false return, out may hold the bytes decoded so far.
bool base64_decode(const std::string &in, std::string &out)
{
    out.clear();
    if (in.size() % 4 != 0)
        return false;
    unsigned v = 0;
    int bits = 0;
    size_t pad = 0;
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '=') {
            if (i + 2 < in.size())
                return false;
            pad++;
            continue;
        }
        if (pad)
            return false;
        // strchr also matches the terminating NUL of B64, so a zero byte in the input needs its
        // own test or it would count as index 64.
        const char *p = strchr(B64, c);
        if (!p || !c)
            return false;
        // v is not cleared between characters: old bits leave at the top and the mask keeps the
        // wanted eight. "TWE=" brings 18 bits, which give two bytes, and the two bits left over
        // are dropped.
        v = v << 6 | static_cast<unsigned>(p - B64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return true;
}

/* Compares without stopping at the first difference. */
static bool same(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); i++)
        d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

auth_verdict check_basic(const std::string *authorization, const std::string &user,
                         const std::string &password)
{
    if (!authorization)
        return auth_verdict::missing;
    std::string v = trim(*authorization);
    // The prefix includes the blank. As the value was trimmed before, a bare "Basic" has only five
    // characters and is refused here.
    if (v.size() < 6 || !iequals(v.substr(0, 6), "Basic "))
        return auth_verdict::refused;
    std::string decoded;
    if (!base64_decode(trim(v.substr(6)), decoded))
        return auth_verdict::refused;
    // Comparing the joined "user:password" avoids splitting at a colon, so the password may
    // contain colons itself.
    return same(decoded, user + ":" + password) ? auth_verdict::ok : auth_verdict::refused;
}

// The checks go from the shape of the header to the recomputed hash and only then to the nonce
// table. A stale verdict therefore means the credentials were right and only the nonce is too old.
// The nonce count is recorded last, so a request refused earlier does not use up its nc.
auth_verdict check_digest(const digest_check &c, nonce_table &nonces)
{
    if (!c.authorization)
        return auth_verdict::missing;
    std::string v = trim(*c.authorization);
    if (v.size() < 7 || !iequals(v.substr(0, 7), "Digest "))
        return auth_verdict::refused;
    auto p = parse_auth_params(v.substr(7));
    auto get = [&](const char *k) -> std::string {
        auto it = p.find(k);
        return it == p.end() ? std::string() : it->second;
    };
    std::string username = get("username"), realm = get("realm"), nonce = get("nonce");
    std::string uri = get("uri"), response = get("response"), qop = get("qop");
    std::string nc = get("nc"), cnonce = get("cnonce"), algorithm = get("algorithm");
    if (username.empty() || nonce.empty() || uri.empty() || response.empty())
        return auth_verdict::refused;
    /* The answer names the algorithm offered (absent: MD5). */
    if (algorithm.empty() ? !iequals(c.algorithm, "MD5") : !iequals(algorithm, c.algorithm))
        return auth_verdict::refused;
    /* One qop is offered; RFC 7616 then obliges the client to use it. */
    if (qop != c.qop || cnonce.empty() || nc.size() != 8 ||
        nc.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return auth_verdict::refused;
    if (username != c.user || realm != c.realm || get("opaque") != c.opaque)
        return auth_verdict::refused;
    /* The digest-uri must name the resource of the request line. */
    if (uri != c.request_target)
        return auth_verdict::refused;
    std::string ha1 = md5_hex(c.user + ":" + c.realm + ":" + c.password);
    // For MD5-sess the user hash is hashed again with the nonce and cnonce, so ha1 depends on
    // values taken from the client's header.
    if (iequals(c.algorithm, "MD5-sess"))
        ha1 = md5_hex(ha1 + ":" + nonce + ":" + cnonce);
    std::string ha2 = c.qop == "auth-int"
                          ? md5_hex(c.method + ":" + uri + ":" + md5_hex(c.body ? *c.body : ""))
                          : md5_hex(c.method + ":" + uri);
    std::string expect =
        md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    // md5_hex writes lower-case digits, so the client's response is lower-cased before the
    // comparison.
    if (!same(lower(response), expect))
        return auth_verdict::refused;
    auto it = nonces.issued.find(nonce);
    if (it == nonces.issued.end())
        return auth_verdict::refused;
    // The nonce was just found in issued, and digest_challenge fills both maps under the same key,
    // so operator[] finds an existing entry here.
    if (c.bind_to_connection && nonces.connection[nonce] != c.connection)
        return auth_verdict::refused;
    if (c.nonce_lifetime_s > 0 &&
        std::chrono::steady_clock::now() - it->second > std::chrono::seconds(c.nonce_lifetime_s))
        return auth_verdict::stale;
    // nc was checked to be exactly eight hex digits, so stoul cannot throw and the value fits 32
    // bits.
    uint32_t count = static_cast<uint32_t>(std::stoul(nc, nullptr, 16));
    if (c.nc_seen) {
        // A nonce not seen before starts at 0, so its first count must be at least 1. After
        // 00000002 a second 00000002 is refused, while 00000005 passes: gaps are allowed.
        uint32_t &last = (*c.nc_seen)[nonce];
        if (count <= last)
            return auth_verdict::refused; /* replayed on this connection */
        last = count;
    }
    return auth_verdict::ok;
}

std::string digest_challenge(const std::string &realm, const std::string &opaque, bool stale,
                             nonce_table &nonces, int connection, const digest_offer &offer)
{
    std::string nonce = random_hex(16);
    nonces.issued[nonce] = std::chrono::steady_clock::now();
    nonces.connection[nonce] = connection;
    /* Some CPE agents split the challenge at every comma, quoted or not, and
     * read only quoted values: keep every value quoted and comma-free. */
    const char *eq = offer.blanks_around_equals ? " = " : "=";
    std::string s = std::string("Digest realm") + eq + "\"" + realm + "\", qop" + eq + "\"" +
                    offer.qop + "\", nonce" + eq + "\"" + nonce + "\", opaque" + eq + "\"" +
                    opaque + "\", algorithm" + eq + offer.algorithm;
    if (stale)
        s += std::string(", stale") + eq + "true";
    return s;
}

std::string answer_challenge(const std::string &www_authenticate, const std::string &method,
                             const std::string &uri, const std::string &user,
                             const std::string &password, unsigned nc)
{
    std::string v = trim(www_authenticate);
    if (v.size() >= 6 && iequals(v.substr(0, 6), "Basic "))
        return "Basic " + base64_encode(user + ":" + password);
    if (v.size() < 7 || !iequals(v.substr(0, 7), "Digest "))
        return "";
    auto p = parse_auth_params(v.substr(7));
    std::string realm = p["realm"], nonce = p["nonce"], qop_list = p["qop"];
    bool use_qop = false;
    // Walks the comma-separated qop list: "auth-int, auth" is cut into two trimmed entries and the
    // second sets use_qop. Without an "auth" entry the response takes the older form, which hashes
    // neither nc nor cnonce.
    for (size_t i = 0; i < qop_list.size();) {
        size_t e = qop_list.find(',', i);
        if (e == std::string::npos)
            e = qop_list.size();
        if (trim(qop_list.substr(i, e - i)) == "auth")
            use_qop = true;
        i = e + 1;
    }
    // Eight hex digits and the NUL. The same text goes into the hash and the header, because the
    // server hashes nc as it was written.
    char ncs[9];
    snprintf(ncs, sizeof ncs, "%08x", nc);
    std::string cnonce = random_hex(8);
    std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    std::string ha2 = md5_hex(method + ":" + uri);
    std::string resp = use_qop
                           ? md5_hex(ha1 + ":" + nonce + ":" + ncs + ":" + cnonce + ":auth:" + ha2)
                           : md5_hex(ha1 + ":" + nonce + ":" + ha2);
    std::string s = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                    "\", uri=\"" + uri + "\", response=\"" + resp + "\", algorithm=MD5";
    if (use_qop)
        s += std::string(", qop=auth, nc=") + ncs + ", cnonce=\"" + cnonce + "\"";
    if (p.count("opaque"))
        s += ", opaque=\"" + p["opaque"] + "\"";
    return s;
}

} // namespace acs_sim::detail
