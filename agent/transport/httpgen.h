/*
 * httpgen: the text of every HTTP request the agent sends to the ACS: the
 * SOAP POST (header lines in a fixed order, cookies, authorization, exact
 * Content-Length) and the empty POST.
 *
 * Functions write into a buffer the caller owns (a send buffer of the
 * queues) and never beyond `size` bytes. They run on the session handler
 * thread, which also owns `nonce_count` (reset to 0 at session start).
 * save_to_sendbuf takes ownership of the tree it is given.
 */
#ifndef ORVANE_HTTPGEN_H
#define ORVANE_HTTPGEN_H

#include <mxml.h>

#include <cstddef>

/* A send buffer: the whole request, headers and body, with its zero. */
#define HTTP_SEND_BUF_SIZE 250000
/* Seven blanks stand for the Content-Length until the body is known. */
#define CNT_LEN_PLACEHOLDER "       "

/* What the SOAP layer above lends the request writer: the serialised form
 * of a tree (its length, >= size when it does not fit, -1 on failure), the
 * fault envelope that stands in for one that cannot be sent, and the news
 * that a tree it may still point at was deleted. The SOAP layer installs it
 * at start-up (install_soap_writer); without it no body can be written. */
struct soap_writer {
    int (*serialise)(mxml_node_t *tree, char *buf, size_t size);
    mxml_node_t *(*fault_envelope)(int code);
    void (*released)(mxml_node_t *tree);
};
void set_soap_writer(const soap_writer &writer);

/* Digest requests of this session; the low 16 bits give nc. */
extern unsigned short nonce_count;

/* Request line, Host, User-Agent, Content-Length placeholder, Connection,
 * Content-Type and SOAPAction lines; the length written or -1. */
int gen_http_pkg(char *buf, size_t size, const char *path, const char *host);
/* The cookie lines of the session, appended at buf (size bytes left);
 * the length written (0 without cookies) or -1 when they do not fit. */
int gen_cookie_info(char *buf, size_t size);
/* The serialised tree, or its 9001/9004 fault replacement, into buf; the
 * body length (0 without envelope) or -1. Deletes the tree. */
int xml_to_buf(mxml_node_t *tree, char *buf, size_t size);
/* Puts the body length in place of the seven-blank placeholder; 0 or -1. */
int revise_http_cnt_len(char *text, int body_len);

/* The complete SOAP request for tree into buf (normally HTTP_SEND_BUF_SIZE
 * bytes) for the ACS path and numeric host. Returns the request length or
 * -1. The tree is deleted in every case, a failure included; xmlroot is
 * cleared when it was that tree. */
int save_to_sendbuf(mxml_node_t *tree, char *buf, size_t size, const char *path, const char *host);

/* The same into the send buffer b: the envelope goes into its data when it
 * fits, else into a block of b of the message's exact size as long as the
 * whole request stays within max_message bytes (its zero included); beyond
 * that the ACS gets fault 9004. Returns the request length or -1; the tree
 * is deleted in every case. */
int save_to_qbuf(mxml_node_t *tree, struct qbuf *b, size_t max_message, const char *path,
                 const char *host);

/* The empty POST that says the CPE has nothing more to send; the length
 * or -1 when it does not fit. */
int gen_empty_post(char *buf, size_t size, const char *path, const char *host);

/* The request text again, with a fresh Authorization line (and the
 * session's current cookie lines) in place of the ones it had: the answer
 * to a challenge for that very request. The length, or -1. */
int resend_with_auth(const char *request, char *buf, size_t size);
/* The same, with the request target path and the Host line replaced when
 * they are given (a request the ACS redirected): cookies and the
 * Authorization line are those the session holds for the host it now
 * talks to (none until it sets or asks for them). The length, or -1. */
int resend_to(const char *request, const char *path, const char *host, char *buf, size_t size);

#endif
