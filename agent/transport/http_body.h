/*
 * http_body: the one reader of an HTTP/1.1 status line and header lines
 * (every path of the agent: the ACS session, file transfers), and the
 * incremental body reader of a file server's answer, taken in as it arrives:
 * Content-Length, chunked, or ended by the connection, into one growing
 * buffer bounded by a limit. A body that ends before its length or before
 * its last chunk is short, never a whole file; a body that would pass the
 * limit is refused before any byte is copied past it.
 */
#ifndef ORVANE_HTTP_BODY_H
#define ORVANE_HTTP_BODY_H

#include <cstddef>
#include <cstdint>
#include <string>

/* The status code of a response head or status line (RFC 9112 4:
 * HTTP-version SP status-code SP [reason-phrase]; "HTTP/1.1 200 OK" and
 * "HTTP/1.1 200 " are 200; the blank before an empty reason may be
 * missing), or -1. */
int http_status_code(const char *head, size_t len);
/* The value of the first header of that name (case-insensitive), without
 * surrounding blanks; false when absent. */
bool http_header(const char *head, size_t len, const char *name, std::string *value);

enum body_result {
    BODY_MORE = 0,      /* go on reading */
    BODY_COMPLETE = 1,  /* the whole body is in */
    BODY_TOO_LONG = -1, /* it would pass the limit */
    BODY_MALFORMED = -2,
    BODY_SHORT = -3, /* the connection ended before the body did */
    BODY_NO_MEMORY = -4,
};

struct body_reader {
    enum { BY_LENGTH, CHUNKED, TO_CLOSE } framing = TO_CLOSE;
    uint64_t content_length = 0; /* BY_LENGTH */
    bool length_known = false;
    /* chunked framing */
    enum { CH_SIZE, CH_DATA, CH_DATA_END, CH_TRAILER, CH_DONE } chunk_state = CH_SIZE;
    uint64_t chunk_left = 0;
    std::string line;
    /* the body so far; malloc'd, taken over with body_take */
    char *data = nullptr;
    size_t len = 0, cap = 0;
    size_t limit = 0;
};

/* Sets the reader up from the response head (header section only). A
 * Content-Length above limit is BODY_TOO_LONG at once; a malformed one or
 * an unknown transfer coding is BODY_MALFORMED; else BODY_MORE, or
 * BODY_COMPLETE for an empty body of known length. */
body_result body_begin(body_reader *r, const char *head, size_t head_len, size_t limit);
/* Takes in n more bytes as received. */
body_result body_feed(body_reader *r, const char *p, size_t n);
/* The connection ended: BODY_COMPLETE only for a close-delimited body. */
body_result body_closed(body_reader *r);
/* Hands the buffer over (free() it); the reader is left empty. */
char *body_take(body_reader *r, size_t *len);
/* Releases what the reader holds. */
void body_release(body_reader *r);

#endif
