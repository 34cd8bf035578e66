/*
 * xmpp_stanza: reads an XMPP stream (RFC 6120) as it arrives: the stream
 * header, then one whole stanza at a time as a small tree, then the end of
 * the stream.
 *
 * The reader takes only what a client stream carries: elements, attributes,
 * character data, the five predefined entities and character references. A
 * DOCTYPE, a comment, a processing instruction (other than the XML
 * declaration before the stream), a CDATA section or any other entity
 * refuses the stream, as does a stanza larger than XMPP_STANZA_MAX bytes,
 * nested deeper than XMPP_DEPTH_MAX or with more than XMPP_ATTRS_MAX
 * attributes on an element. Element names are resolved to their namespace
 * URI, so a stanza is read the same whatever prefixes the sender chose.
 *
 * A parser belongs to one connection; nothing here keeps global state.
 */
#ifndef ORVANE_XMPP_STANZA_H
#define ORVANE_XMPP_STANZA_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#define XMPP_STANZA_MAX 16384
#define XMPP_DEPTH_MAX 16
#define XMPP_ATTRS_MAX 32

#define XMPP_NS_STREAMS "http://etherx.jabber.org/streams"
#define XMPP_NS_CLIENT "jabber:client"
#define XMPP_NS_TLS "urn:ietf:params:xml:ns:xmpp-tls"
#define XMPP_NS_SASL "urn:ietf:params:xml:ns:xmpp-sasl"
#define XMPP_NS_BIND "urn:ietf:params:xml:ns:xmpp-bind"
#define XMPP_NS_SESSION "urn:ietf:params:xml:ns:xmpp-session"
#define XMPP_NS_STANZAS "urn:ietf:params:xml:ns:xmpp-stanzas"
#define XMPP_NS_PING "urn:xmpp:ping"
#define XMPP_NS_CONNREQ "urn:broadband-forum-org:cwmp:xmppConnReq-1-0"

struct xmpp_node {
    std::string ns;   /* namespace URI of the element */
    std::string name; /* local name */
    /* attributes as written (a prefixed one keeps its prefix: "xml:lang") */
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string text; /* character data directly inside, entities decoded */
    std::vector<xmpp_node> children;
};

enum xmpp_item_kind {
    XMPP_NEED_MORE = 0,  /* nothing whole yet: feed more bytes */
    XMPP_STREAM_OPEN,    /* the stream header (attributes in node) */
    XMPP_STANZA,         /* one whole stanza in node */
    XMPP_STREAM_CLOSE,   /* the peer ended the stream */
    XMPP_MALFORMED = -1, /* the stream cannot go on (what failed in error) */
};

struct xmpp_ns_binding {
    std::string prefix; /* "" for the default namespace */
    std::string uri;
    int depth; /* element depth that declared it */
};

struct xmpp_parser {
    std::string pending; /* bytes fed and not yet consumed */
    int depth = 0;       /* 0 before the stream header, 1 between stanzas */
    bool opened = false;
    bool closed = false;
    size_t stanza_bytes = 0; /* bytes of the stanza being read so far */
    std::vector<xmpp_ns_binding> scope;
    std::vector<xmpp_node> open; /* the stanza's open elements, outermost first */
    std::string error;
};

/* Starts over, as after a stream restart (STARTTLS, SASL success). */
void xmpp_parser_reset(xmpp_parser *p);
/* Adds received bytes; false when they cannot be buffered (more than a
 * stanza's worth waiting): the stream is malformed. */
bool xmpp_feed(xmpp_parser *p, const char *data, size_t len);
/* The next item of what was fed; node is filled for XMPP_STREAM_OPEN and
 * XMPP_STANZA. After XMPP_MALFORMED every call returns it again. */
xmpp_item_kind xmpp_next(xmpp_parser *p, xmpp_node *node);

/* The first child of n with namespace ns and local name name, or nullptr. */
const xmpp_node *xmpp_child(const xmpp_node &n, const char *ns, const char *name);
/* The value of attribute name, or nullptr when absent. */
const char *xmpp_attr(const xmpp_node &n, const char *name);

#endif
