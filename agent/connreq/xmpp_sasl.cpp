/*
 * xmpp_sasl: SCRAM-SHA-1 and PLAIN for the XMPP client.
 */
#include "connreq/xmpp_sasl.h"

#include "transport/base64.h"

#include <cstdlib>
#include <cstring>
#include <sys/random.h>

// Builds the client's SASL messages and checks the server's last one. For SCRAM-SHA-1 the order is
// fixed: scram_client_first fills the state with the nonce and its bare message,
// scram_client_final needs both to compute the proof and stores the signature expected from the
// server, and scram_verify_server compares against that. scram_wipe clears the state, and
// scram_client_first calls it before starting anew. Temporary keys go through wipe, whose volatile
// writes the compiler may not drop as dead stores.
static void wipe(void *p, size_t n)
{
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = 0;
}

void wipe_string(std::string *s)
{
    if (!s->empty())
        wipe(&(*s)[0], s->size());
    s->clear();
}

/* saslname (RFC 5802 5.1): "=" and "," written as =3D and =2C. */
static std::string saslname(const char *user)
{
    // A comma separates SCRAM attributes, so one left in the name would end it early: "a=b,c"
    // becomes "a=3Db=2Cc".
    std::string out;
    for (const char *p = user; *p; p++) {
        if (*p == '=')
            out += "=3D";
        else if (*p == ',')
            out += "=2C";
        else
            out += *p;
    }
    return out;
}

int scram_client_first(scram_state *s, const char *user, const char *nonce, std::string *out)
{
    scram_wipe(s);
    if (nonce) {
        s->nonce = nonce;
    } else {
        // 18 bytes encode to 24 Base64 characters without padding, and that alphabet has no comma
        // to break the r= attribute. A short read counts as a failure.
        unsigned char raw[18];
        if (getrandom(raw, sizeof(raw), 0) != static_cast<ssize_t>(sizeof(raw)))
            return -1;
        char text[BASE64_ENC_SIZE(sizeof(raw))];
        Base64Enc(text, raw, sizeof(raw));
        s->nonce = text;
    }
    // Kept without the "n,," prefix because the signed text in scram_client_final begins with
    // exactly this part.
    s->client_first_bare = "n=" + saslname(user) + ",r=" + s->nonce;
    *out = "n,," + s->client_first_bare;
    return 0;
}

/* The value of attribute key ("r", "s", "i") of a SCRAM message. */
static bool scram_attr(const std::string &msg, char key, std::string *value)
{
    size_t pos = 0;
    while (pos < msg.size()) {
        size_t comma = msg.find(',', pos);
        if (comma == std::string::npos)
            comma = msg.size();
        if (comma - pos >= 2 && msg[pos] == key && msg[pos + 1] == '=') {
            *value = msg.substr(pos + 2, comma - pos - 2);
            return true;
        }
        pos = comma + 1;
    }
    return false;
}

/* Hi() of RFC 5802: PBKDF2 with HMAC-SHA-1, one block. */
static void salted_password(const char *password, const unsigned char *salt, size_t salt_len,
                            long iterations, unsigned char out[SHA1_DIGEST_LEN])
{
    size_t plen = strlen(password);
    unsigned char first[256 + 4];
    size_t n = salt_len < 256 ? salt_len : 256;
    memcpy(first, salt, n);
    // The block number 1 follows the salt as four big-endian bytes. The HMAC over both counts as
    // the first iteration, so the loop starts at 1: a count of 4096 gives 4095 more rounds.
    memcpy(first + n, "\0\0\0\1", 4);
    unsigned char u[SHA1_DIGEST_LEN];
    hmac_sha1(first, n + 4, password, plen, u);
    memcpy(out, u, SHA1_DIGEST_LEN);
    for (long i = 1; i < iterations; i++) {
        // u is both message and result, so hmac_sha1 has to finish reading its input before it
        // writes the digest.
        hmac_sha1(u, sizeof(u), password, plen, u);
        for (int k = 0; k < SHA1_DIGEST_LEN; k++)
            out[k] ^= u[k];
    }
    wipe(u, sizeof(u));
}

int scram_client_final(scram_state *s, const char *password, const std::string &server_first,
                       std::string *out)
{
    std::string r, salt64, iter;
    if (!scram_attr(server_first, 'r', &r) || !scram_attr(server_first, 's', &salt64) ||
        !scram_attr(server_first, 'i', &iter))
        return -1;
    /* the server's nonce must extend ours, or this is a replay */
    if (r.size() <= s->nonce.size() || r.compare(0, s->nonce.size(), s->nonce) != 0)
        return -1;
    char *end = nullptr;
    // strtol saturates on overflow, so an oversized count lands above the maximum; the test of
    // *end refuses trailing characters, as in "4096x".
    long iterations = strtol(iter.c_str(), &end, 10);
    if (iter.empty() || *end || iterations < SCRAM_ITERATIONS_MIN ||
        iterations > SCRAM_ITERATIONS_MAX)
        return -1;
    unsigned char salt[192];
    int salt_len = Base64Dec(salt, sizeof(salt), salt64.c_str(), salt64.size());
    if (salt_len <= 0)
        return -1;

    unsigned char salted[SHA1_DIGEST_LEN], client_key[SHA1_DIGEST_LEN], stored_key[SHA1_DIGEST_LEN],
        signature[SHA1_DIGEST_LEN], server_key[SHA1_DIGEST_LEN];
    salted_password(password, salt, static_cast<size_t>(salt_len), iterations, salted);
    // The stored key is the hash of the client key, and the proof is the client key XORed with a
    // signature made under the stored key. A server holding only the stored key can undo the XOR,
    // hash the result and compare.
    hmac_sha1("Client Key", 10, salted, sizeof(salted), client_key);
    SHA1Context ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, client_key, sizeof(client_key));
    SHA1Final(&ctx, stored_key);

    // "biws" is the Base64 form of the "n,," that opens the first message, so the two must change
    // together.
    std::string without_proof = "c=biws,r=" + r;
    // Both signatures cover this text, so server_first must be passed exactly as received.
    std::string auth_message = s->client_first_bare + "," + server_first + "," + without_proof;
    hmac_sha1(auth_message.data(), auth_message.size(), stored_key, sizeof(stored_key), signature);
    unsigned char proof[SHA1_DIGEST_LEN];
    for (int k = 0; k < SHA1_DIGEST_LEN; k++)
        proof[k] = client_key[k] ^ signature[k];
    hmac_sha1("Server Key", 10, salted, sizeof(salted), server_key);
    hmac_sha1(auth_message.data(), auth_message.size(), server_key, sizeof(server_key),
              s->server_signature);
    s->have_signature = true;

    char proof64[BASE64_ENC_SIZE(SHA1_DIGEST_LEN)];
    Base64Enc(proof64, proof, sizeof(proof));
    *out = without_proof + ",p=" + proof64;
    wipe(salted, sizeof(salted));
    wipe(client_key, sizeof(client_key));
    wipe(stored_key, sizeof(stored_key));
    wipe(signature, sizeof(signature));
    wipe(server_key, sizeof(server_key));
    wipe(proof, sizeof(proof));
    return 0;
}

bool scram_verify_server(const scram_state *s, const std::string &server_final)
{
    std::string v;
    if (!s->have_signature || !scram_attr(server_final, 'v', &v))
        return false;
    unsigned char got[SHA1_DIGEST_LEN + 3];
    if (Base64Dec(got, sizeof(got), v.c_str(), v.size()) != SHA1_DIGEST_LEN)
        return false;
    // Differences are ORed over the whole digest instead of stopping at the first, so the time
    // taken does not tell how many leading bytes matched.
    unsigned char diff = 0;
    for (int k = 0; k < SHA1_DIGEST_LEN; k++)
        diff |= static_cast<unsigned char>(got[k] ^ s->server_signature[k]);
    return diff == 0;
}

void scram_wipe(scram_state *s)
{
    wipe_string(&s->client_first_bare);
    wipe_string(&s->nonce);
    wipe(s->server_signature, sizeof(s->server_signature));
    s->have_signature = false;
}

std::string sasl_plain(const char *user, const char *password)
{
    std::string m;
    // The NULs are appended as single characters because a C string would end at them. Nothing
    // precedes the first, which leaves the authorization identity empty. The result holds the
    // password in clear; wipe_string can clear it.
    m += '\0';
    m += user;
    m += '\0';
    m += password;
    return m;
}
