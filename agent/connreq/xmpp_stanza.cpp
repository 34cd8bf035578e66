/*
 * xmpp_stanza: the stream reader. Markup is taken one whole tag at a time
 * from the bytes fed so far; a tag or a run of text that has not fully
 * arrived waits for more, bounded by the stanza limit, so a peer that
 * drips or floods cannot make the buffer grow past it.
 */
#include "connreq/xmpp_stanza.h"

#include <cstring>

// Turns the bytes of an XMPP stream into a header, whole stanzas as trees, and an end. xmpp_feed
// appends to pending, and xmpp_next consumes it from the front until it has an item or needs more
// bytes. Three pieces of state move together: depth counts open elements including the stream,
// open holds those of the current stanza, and scope holds the namespace bindings in force. The
// first error is kept and stops both functions until xmpp_parser_reset.
static const char NS_XML[] = "http://www.w3.org/XML/1998/namespace";

// Unread bytes in pending are dropped too, so nothing received before a restart is read as part of
// the new stream.
void xmpp_parser_reset(xmpp_parser *p)
{
    *p = xmpp_parser{};
}

static bool fail(xmpp_parser *p, const char *why)
{
    // Only the first reason is kept, since later ones would be consequences of it. The result is
    // always false, so callers can return it directly.
    if (p->error.empty())
        p->error = why;
    return false;
}

bool xmpp_feed(xmpp_parser *p, const char *data, size_t len)
{
    if (!p->error.empty())
        return false;
    // The limit is 32768 bytes: with 30000 waiting, 2768 more are taken and 2769 end the stream.
    // The caller therefore has to drain xmpp_next between feeds.
    if (p->pending.size() + len > 2 * XMPP_STANZA_MAX)
        return fail(p, "too much data waiting");
    p->pending.append(data, len);
    return true;
}

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Expects a code point that xml_char has accepted, as it makes no range check itself. 0x20AC takes
// the three-byte branch and gives E2 82 AC.
static void put_utf8(std::string &out, unsigned long cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Leaves out NUL, most control characters, the surrogates D800 to DFFF, and FFFE and FFFF.
static bool xml_char(unsigned long cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

/* Character data or an attribute value with its references decoded. */
static bool decode(xmpp_parser *p, const char *s, size_t len, std::string &out)
{
    // Decoded text is appended to out, so character data split by child elements gathers in one
    // string. On failure out may hold a partial value.
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        if (c == '<')
            return fail(p, "'<' in a value");
        if (c != '&') {
            out += c;
            continue;
        }
        // The semicolon may be at most 10 bytes after the ampersand, which fits the longest needed
        // reference: in "&#x10FFFF;" it is at offset 9.
        const char *semi = static_cast<const char *>(memchr(s + i, ';', len - i));
        if (!semi || semi - (s + i) > 10)
            return fail(p, "unterminated reference");
        std::string ref(s + i + 1, semi);
        // i now rests on the semicolon, and the loop's increment steps past it.
        i = static_cast<size_t>(semi - s);
        if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "amp")
            out += '&';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            bool hex = ref[1] == 'x';
            const char *digits = ref.c_str() + (hex ? 2 : 1);
            if (!*digits)
                return fail(p, "empty character reference");
            unsigned long cp = 0;
            for (const char *d = digits; *d; d++) {
                int v;
                if (*d >= '0' && *d <= '9')
                    v = *d - '0';
                else if (hex && *d >= 'a' && *d <= 'f')
                    v = *d - 'a' + 10;
                else if (hex && *d >= 'A' && *d <= 'F')
                    v = *d - 'A' + 10;
                else
                    return fail(p, "bad character reference");
                cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
                // Tested after each digit, so cp is at most 0x10FFFF before the next
                // multiplication and cannot overflow.
                if (cp > 0x10FFFF)
                    return fail(p, "bad character reference");
            }
            // The range test above still lets through values such as "&#0;" or a surrogate, which
            // are refused here.
            if (!xml_char(cp))
                return fail(p, "character reference to a forbidden character");
            put_utf8(out, cp);
        } else {
            return fail(p, "entity other than the predefined ones");
        }
    }
    return true;
}

/* End of the tag that starts at pending[0] ('<'), quotes respected; npos
 * while it has not fully arrived. */
static size_t tag_end(const std::string &s)
{
    // A '>' inside a quoted value does not end the tag: for <a b="x>y"> the result is 10, not 7.
    // The scan starts again from the front on each call, so no quote state is kept between feeds.
    char quote = 0;
    for (size_t i = 1; i < s.size(); i++) {
        char c = s[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string::npos;
}

static bool resolve(const xmpp_parser *p, const std::string &prefix, std::string *uri)
{
    if (prefix == "xml") {
        *uri = NS_XML;
        return true;
    }
    // Searched from the newest binding back, so an inner declaration hides an outer one with the
    // same prefix.
    for (size_t i = p->scope.size(); i-- > 0;) {
        if (p->scope[i].prefix == prefix) {
            *uri = p->scope[i].uri;
            return true;
        }
    }
    // An undeclared default namespace is legal and means no namespace, whereas an undeclared
    // prefix is an error.
    if (prefix.empty()) {
        uri->clear();
        return true;
    }
    return false;
}

static void split_qname(const std::string &q, std::string *prefix, std::string *local)
{
    // Only the first colon splits, so "a:b:c" gives prefix "a" and local name "b:c".
    size_t colon = q.find(':');
    if (colon == std::string::npos) {
        prefix->clear();
        *local = q;
    } else {
        *prefix = q.substr(0, colon);
        *local = q.substr(colon + 1);
    }
}

static bool name_char(char c)
{
    return c && !is_space(c) && c != '/' && c != '>' && c != '=' && c != '"' && c != '\'' &&
           c != '<' && c != '&';
}

/* A start tag's text between '<' and '>' (exclusive) into its qualified
 * name, attributes and whether it closes itself. */
static bool parse_start(xmpp_parser *p, const std::string &tag, std::string *qname,
                        std::vector<std::pair<std::string, std::string>> *attrs, bool *empty)
{
    size_t i = 0, n = tag.size();
    *empty = n > 0 && tag[n - 1] == '/';
    // The closing slash is cut off here so that the attribute loop never sees it.
    if (*empty)
        n--;
    while (i < n && name_char(tag[i]))
        i++;
    if (i == 0)
        return fail(p, "element without a name");
    *qname = tag.substr(0, i);
    for (;;) {
        // If no white space was skipped and text remains, two parts touch, as in <a b='1'c='2'>,
        // and the tag is refused.
        size_t before = i;
        while (i < n && is_space(tag[i]))
            i++;
        if (i >= n)
            break;
        if (i == before)
            return fail(p, "attributes not separated");
        size_t start = i;
        while (i < n && name_char(tag[i]))
            i++;
        if (i == start)
            return fail(p, "bad attribute");
        std::string name = tag.substr(start, i - start);
        while (i < n && is_space(tag[i]))
            i++;
        if (i >= n || tag[i] != '=')
            return fail(p, "attribute without a value");
        i++;
        while (i < n && is_space(tag[i]))
            i++;
        if (i >= n || (tag[i] != '"' && tag[i] != '\''))
            return fail(p, "attribute value not quoted");
        // Only the same quote character ends the value, so the other kind may appear inside it.
        char quote = tag[i++];
        size_t vstart = i;
        while (i < n && tag[i] != quote)
            i++;
        if (i >= n)
            return fail(p, "attribute value not closed");
        std::string value;
        if (!decode(p, tag.data() + vstart, i - vstart, value))
            return false;
        i++;
        // Names are compared as written, prefix included.
        for (auto &a : *attrs)
            if (a.first == name)
                return fail(p, "attribute given twice");
        // Namespace declarations count as well, because they are sorted out only later in
        // xmpp_next. The 33rd attribute is refused.
        if (attrs->size() >= XMPP_ATTRS_MAX)
            return fail(p, "too many attributes");
        attrs->emplace_back(std::move(name), std::move(value));
    }
    return true;
}

/* The element that closes at the current depth leaves the scope. */
static void leave_scope(xmpp_parser *p, int depth)
{
    // Bindings are pushed in order of depth, so those of the closing element and anything deeper
    // are at the back. Closing depth 3 keeps what depths 1 and 2 declared.
    while (!p->scope.empty() && p->scope.back().depth >= depth)
        p->scope.pop_back();
}

static xmpp_item_kind malformed(xmpp_parser *p, const char *why)
{
    fail(p, why);
    return XMPP_MALFORMED;
}

// Each pass consumes one tag or one run of text. Between stanzas, <iq><ping/></iq> takes three: iq
// is pushed and depth becomes 2, ping is added to its children, and the end tag returns the tree.
// stanza_bytes goes 4, 11, 16 and then back to 0.
xmpp_item_kind xmpp_next(xmpp_parser *p, xmpp_node *node)
{
    for (;;) {
        if (!p->error.empty())
            return XMPP_MALFORMED;
        // Once the stream has closed, further bytes are left unread and no item follows.
        if (p->closed || p->pending.empty())
            return XMPP_NEED_MORE;
        std::string &s = p->pending;
        if (s[0] != '<') {
            size_t lt = s.find('<');
            size_t len = lt == std::string::npos ? s.size() : lt;
            if (p->depth <= 1) {
                /* between stanzas only white space (the keep-alives) */
                for (size_t i = 0; i < len; i++)
                    if (!is_space(s[i]))
                        return malformed(p, "text outside a stanza");
                s.erase(0, len);
                continue;
            }
            if (lt == std::string::npos) {
                // Waiting text is tested against the limit but not yet added to stanza_bytes; it
                // is counted once, when it is consumed below.
                if (p->stanza_bytes + s.size() > XMPP_STANZA_MAX)
                    return malformed(p, "stanza too large");
                return XMPP_NEED_MORE; /* a reference may still be cut */
            }
            p->stanza_bytes += len;
            if (p->stanza_bytes > XMPP_STANZA_MAX)
                return malformed(p, "stanza too large");
            if (!decode(p, s.data(), len, p->open.back().text))
                return XMPP_MALFORMED;
            s.erase(0, len);
            continue;
        }
        size_t end = tag_end(s);
        if (end == std::string::npos) {
            // Between stanzas stanza_bytes is 0, so there this bounds the single tag; inside a
            // stanza it bounds the stanza with the unfinished tag.
            if (p->stanza_bytes + s.size() > XMPP_STANZA_MAX)
                return malformed(p, "tag too large");
            return XMPP_NEED_MORE;
        }
        // Tags inside a stanza add to its total. One that opens a stanza is only measured here,
        // and the count starts with it further down.
        if (p->depth > 1) {
            p->stanza_bytes += end + 1;
            if (p->stanza_bytes > XMPP_STANZA_MAX)
                return malformed(p, "stanza too large");
        } else if (end + 1 > XMPP_STANZA_MAX) {
            return malformed(p, "tag too large");
        }
        // Copied before the erase, which would otherwise take the text away. For "<>" the copy is
        // empty, tag[0] reads the terminating NUL, and parse_start refuses it for having no name.
        std::string tag = s.substr(1, end - 1);
        s.erase(0, end + 1);

        if (tag[0] == '?') {
            /* only the XML declaration, and only before the stream */
            if (p->opened || p->depth != 0 || tag.compare(0, 4, "?xml") != 0 ||
                (tag.size() > 4 && !is_space(tag[4]) && tag[4] != '?'))
                return malformed(p, "processing instruction");
            continue;
        }
        if (tag[0] == '!')
            return malformed(p, "DOCTYPE, comment or CDATA section");

        if (tag[0] == '/') {
            std::string qname = tag.substr(1);
            while (!qname.empty() && is_space(qname.back()))
                qname.pop_back();
            std::string prefix, local, uri;
            split_qname(qname, &prefix, &local);
            // Resolved before leave_scope runs, because the end tag may use a prefix that its own
            // start tag declared.
            if (!resolve(p, prefix, &uri))
                return malformed(p, "undeclared prefix");
            // At depth 1 no stanza is open, so only the end of the stream itself can be valid.
            if (p->depth == 1) {
                if (uri != XMPP_NS_STREAMS || local != "stream")
                    return malformed(p, "end tag without its element");
                p->closed = true;
                p->depth = 0;
                return XMPP_STREAM_CLOSE;
            }
            if (p->depth < 1 || p->open.empty())
                return malformed(p, "end tag without its element");
            xmpp_node &top = p->open.back();
            if (top.ns != uri || top.name != local)
                return malformed(p, "end tag does not match");
            leave_scope(p, p->depth);
            p->depth--;
            // top refers into open, so the node is moved out before pop_back destroys that slot.
            xmpp_node done = std::move(top);
            p->open.pop_back();
            if (p->open.empty()) {
                *node = std::move(done);
                p->stanza_bytes = 0;
                return XMPP_STANZA;
            }
            // Children are attached when they close, which keeps them in document order.
            p->open.back().children.push_back(std::move(done));
            continue;
        }

        std::string qname;
        std::vector<std::pair<std::string, std::string>> attrs;
        bool empty = false;
        if (!parse_start(p, tag, &qname, &attrs, &empty))
            return XMPP_MALFORMED;
        // The stream header has depth 1 and a stanza's outermost element depth 2, so the limit of
        // 16 leaves a stanza 15 levels.
        int depth = p->depth + 1;
        if (depth > XMPP_DEPTH_MAX)
            return malformed(p, "nested too deep");
        xmpp_node n;
        // Bindings enter the scope before the name is resolved, since an element's own
        // declarations apply to its own name. They are not copied to n.attrs, so xmpp_attr does
        // not find them.
        for (auto &a : attrs) {
            if (a.first == "xmlns")
                p->scope.push_back({"", a.second, depth});
            else if (a.first.compare(0, 6, "xmlns:") == 0)
                p->scope.push_back({a.first.substr(6), a.second, depth});
            else
                n.attrs.push_back(std::move(a));
        }
        std::string prefix;
        split_qname(qname, &prefix, &n.name);
        if (!resolve(p, prefix, &n.ns))
            return malformed(p, "undeclared prefix");
        // The header is handed out at once and never pushed on open, which therefore holds depth -
        // 1 elements. Its bindings stay in scope for the stanzas that follow.
        if (p->depth == 0) {
            if (p->opened || n.ns != XMPP_NS_STREAMS || n.name != "stream" || empty)
                return malformed(p, "no stream header");
            p->opened = true;
            p->depth = 1;
            *node = std::move(n);
            return XMPP_STREAM_OPEN;
        }
        // A new stanza starts its count with its own first tag; deeper tags were already added
        // above.
        if (p->depth == 1)
            p->stanza_bytes = end + 1;
        if (empty) {
            // A self-closing element never raises p->depth, so its bindings are dropped using the
            // local depth.
            leave_scope(p, depth);
            if (p->depth == 1) {
                *node = std::move(n);
                p->stanza_bytes = 0;
                return XMPP_STANZA;
            }
            p->open.back().children.push_back(std::move(n));
            continue;
        }
        p->open.push_back(std::move(n));
        p->depth = depth;
    }
}

// Looks at direct children only. The pointer refers into n and lasts only while n and its children
// stay unchanged.
const xmpp_node *xmpp_child(const xmpp_node &n, const char *ns, const char *name)
{
    for (const xmpp_node &c : n.children)
        if (c.ns == ns && c.name == name)
            return &c;
    return nullptr;
}

// Matches the name as written, so a prefixed attribute needs its prefix, as in "xml:lang". An
// empty value gives an empty string rather than nullptr, and the pointer belongs to n.
const char *xmpp_attr(const xmpp_node &n, const char *name)
{
    for (const auto &a : n.attrs)
        if (a.first == name)
            return a.second.c_str();
    return nullptr;
}
