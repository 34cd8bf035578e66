/*
 * SOAP envelopes of the test ACS: generation as text, reading with Mini-XML.
 *
 * Every parse builds its own tree and deletes it before returning (the
 * tree_ptr guard); nothing is kept between calls.
 */
#include "acs_soap.h"

#include <cstdlib>
#include <memory>
#include <mxml.h>

namespace acs_sim::detail
{

// The array is declared extern in the header, which this file includes. That declaration gives
// this namespace-scope const external linkage; without it the name would stay local to this file.
const char CWMP_NS[] = "urn:dslforum-org:cwmp-1-0";
const char SOAP_ENV_NS[] = "http://schemas.xmlsoap.org/soap/envelope/";

namespace
{

struct tree_deleter {
    void operator()(mxml_node_t *n) const { mxmlDelete(n); }
};
using tree_ptr = std::unique_ptr<mxml_node_t, tree_deleter>;

// Stands in for Mini-XML's default error handler, which prints to stderr. Callers learn of bad
// input from the empty tree instead.
void quiet(const char *) {}

// Loads all character data as opaque nodes, so text arrives unsplit with its whitespace kept;
// text_of() relies on that node type. An empty result means the text did not parse.
tree_ptr load(const std::string &text)
{
    mxmlSetErrorCallback(quiet);
    return tree_ptr(mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK));
}

// Rejects null, text nodes, and the declarations and comments that Mini-XML stores as elements
// whose names start with '?' or '!'. Passing this test also means the name is not null, which
// local_name() and namespace_of() need because they build a std::string from it directly.
bool is_element(mxml_node_t *n)
{
    if (!n || mxmlGetType(n) != MXML_ELEMENT)
        return false;
    const char *name = mxmlGetElement(n);
    return name && name[0] != '?' && name[0] != '!';
}

// Cuts after the first colon: "cwmp:Inform" has it at index 4 and yields "Inform". A name without
// a colon is returned whole.
std::string local_name(mxml_node_t *n)
{
    std::string name = mxmlGetElement(n);
    size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Resolves the element's own prefix by climbing from it towards the root, so the nearest
// declaration wins. "cwmp:Inform" looks for the attribute "xmlns:cwmp", an unprefixed name for
// "xmlns". An undeclared prefix gives an empty string, not an error.
std::string namespace_of(mxml_node_t *n)
{
    std::string name = mxmlGetElement(n);
    size_t colon = name.find(':');
    std::string attr = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    for (mxml_node_t *p = n; p; p = mxmlGetParent(p)) {
        if (!is_element(p))
            continue;
        if (const char *v = mxmlElementGetAttr(p, attr.c_str()))
            return v;
    }
    return "";
}

// Joins the direct text children only; text inside nested elements is left out. Surrounding
// whitespace stays, so callers that compare the result must trim it.
std::string text_of(mxml_node_t *n)
{
    std::string s;
    for (mxml_node_t *c = mxmlGetFirstChild(n); c; c = mxmlGetNextSibling(c))
        if (mxmlGetType(c) == MXML_OPAQUE && mxmlGetOpaque(c))
            s += mxmlGetOpaque(c);
    return s;
}

// Skips the whitespace and comments that an indented Body holds before its method element.
mxml_node_t *first_child_element(mxml_node_t *n)
{
    for (mxml_node_t *c = mxmlGetFirstChild(n); c; c = mxmlGetNextSibling(c))
        if (is_element(c))
            return c;
    return nullptr;
}

// Looks at direct children only, unlike find(), so an equally named element deeper down cannot be
// picked up by mistake.
mxml_node_t *child(mxml_node_t *n, const char *local)
{
    for (mxml_node_t *c = mxmlGetFirstChild(n); c; c = mxmlGetNextSibling(c))
        if (is_element(c) && local_name(c) == local)
            return c;
    return nullptr;
}

/* First descendant element of that local name, in document order. */
mxml_node_t *find(mxml_node_t *top, const char *local)
{
    // Starting the walk at top moves straight to its first child, so top itself is never returned.
    // The Fault handling in parse_soap() depends on this.
    for (mxml_node_t *n = mxmlWalkNext(top, top, MXML_DESCEND); n;
         n = mxmlWalkNext(n, top, MXML_DESCEND))
        if (is_element(n) && local_name(n) == local)
            return n;
    return nullptr;
}

// A null parent, a missing child and an empty child all give an empty string, so optional elements
// need no checks in the callers.
std::string child_text(mxml_node_t *n, const char *local)
{
    mxml_node_t *c = n ? child(n, local) : nullptr;
    return c ? text_of(c) : std::string();
}

// The whole string must be a decimal number: "12" gives 12, while "", "abc" and "12 " give the
// fallback because something other than the terminator follows the digits.
int to_int(const std::string &s, int fallback)
{
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    return (s.empty() || *end) ? fallback : static_cast<int>(v);
}

// Accepts "type" bare or under any prefix: in "xsi:type" the last five characters are ":type". The
// size test demands at least one character before that colon. The value is returned as written,
// including any prefix of its own.
std::string type_attr(mxml_node_t *n)
{
    int count = mxmlElementGetAttrCount(n);
    for (int i = 0; i < count; i++) {
        const char *name = nullptr;
        const char *v = mxmlElementGetAttrByIndex(n, i, &name);
        std::string nm = name ? name : "";
        if (nm == "type" || (nm.size() > 5 && nm.compare(nm.size() - 5, 5, ":type") == 0))
            return v ? v : "";
    }
    return "";
}

// Reads the fixed fields only; the parameters of an Inform are gathered by read_lists()
// afterwards. A missing DeviceId passes null on to child_text() and leaves the four identity
// strings empty.
void read_inform(mxml_node_t *m, soap_in &out)
{
    mxml_node_t *id = child(m, "DeviceId");
    out.manufacturer = child_text(id, "Manufacturer");
    out.oui = child_text(id, "OUI");
    out.product_class = child_text(id, "ProductClass");
    out.serial_number = child_text(id, "SerialNumber");
    if (mxml_node_t *ev = child(m, "Event"))
        for (mxml_node_t *c = mxmlGetFirstChild(ev); c; c = mxmlGetNextSibling(c))
            if (is_element(c) && local_name(c) == "EventStruct")
                out.events.push_back({child_text(c, "EventCode"), child_text(c, "CommandKey")});
    // -1 marks a missing or non-numeric value, which keeps it distinct from a transmitted 0.
    out.max_envelopes = to_int(child_text(m, "MaxEnvelopes"), -1);
    out.current_time = child_text(m, "CurrentTime");
    out.retry_count = to_int(child_text(m, "RetryCount"), -1);
}

void read_lists(mxml_node_t *m, soap_in &out)
{
    // Walks the whole method subtree, so the entries are found whatever list element wraps them,
    // and they are appended in document order.
    for (mxml_node_t *n = mxmlWalkNext(m, m, MXML_DESCEND); n;
         n = mxmlWalkNext(n, m, MXML_DESCEND)) {
        if (!is_element(n))
            continue;
        std::string ln = local_name(n);
        if (ln == "ParameterValueStruct") {
            // A struct without Value still yields an entry, with empty type and text, so the
            // number of entries matches the number of structs.
            mxml_node_t *v = child(n, "Value");
            out.values.push_back(
                {child_text(n, "Name"), v ? type_attr(v) : "", v ? text_of(v) : ""});
        } else if (ln == "ParameterInfoStruct" || ln == "ParameterAttributeStruct") {
            out.names.push_back(child_text(n, "Name"));
        } else if (ln == "string" && mxmlGetParent(n) &&
                   local_name(mxmlGetParent(n)) == "MethodList") {
            out.names.push_back(text_of(n));
        }
    }
}

bool trim_eq_one(const std::string &s)
{
    std::string t = s;
    // The cast matters because isspace() is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    while (!t.empty() && isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    size_t a = 0;
    while (a < t.size() && isspace(static_cast<unsigned char>(t[a])))
        a++;
    t = t.substr(a);
    return t == "1" || t == "true";
}

} // namespace

// On false, error is set, but fields read before the failure, such as id, stay filled. A fault
// message is a successful parse with method "Fault".
bool parse_soap(const std::string &body, soap_in &out)
{
    // Clears everything first, because events, values and names are appended to and a reused
    // record would otherwise keep the previous message's entries.
    out = soap_in{};
    tree_ptr tree = load(body);
    if (!tree) {
        out.error = "not well-formed XML";
        return false;
    }
    // With an XML declaration the tree's top is the declaration node and the Envelope lies beneath
    // it. Without one the Envelope is the top, which the fallback covers.
    mxml_node_t *env = find(tree.get(), "Envelope");
    if (!env) {
        /* mxmlWalkNext from the top skips the top itself */
        if (is_element(tree.get()) && local_name(tree.get()) == "Envelope")
            env = tree.get();
    }
    if (!env) {
        out.error = "no SOAP Envelope";
        return false;
    }
    out.envelope_ns = namespace_of(env);
    // The Header is optional; without it id stays empty and hold_requests false.
    if (mxml_node_t *hdr = child(env, "Header")) {
        out.id = child_text(hdr, "ID");
        out.hold_requests = trim_eq_one(child_text(hdr, "HoldRequests"));
    }
    mxml_node_t *body_el = child(env, "Body");
    mxml_node_t *m = body_el ? first_child_element(body_el) : nullptr;
    if (!m) {
        out.error = "no method element in the SOAP Body";
        return false;
    }
    out.method = local_name(m);
    out.method_ns = namespace_of(m);
    if (out.method == "Fault") {
        // m is the SOAP Fault and find() skips its starting node, so a match here is the inner
        // one. If there is none, the code stays 0 and only the general faultstring is kept.
        if (mxml_node_t *f = find(m, "Fault")) { /* detail/cwmp:Fault */
            out.fault_code = to_int(child_text(f, "FaultCode"), 0);
            out.fault_string = child_text(f, "FaultString");
        } else {
            out.fault_string = child_text(m, "faultstring");
        }
    } else if (out.method == "Inform") {
        read_inform(m, out);
    }
    // Runs for every method, not just Inform; a message without these structures simply adds
    // nothing.
    read_lists(m, out);
    return true;
}

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again:
// a<b&c becomes a&lt;b&amp;c. Apostrophes pass through, so attribute values built with it need
// double quotes.
std::string xml_escape(const std::string &s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&':
            o += "&amp;";
            break;
        case '<':
            o += "&lt;";
            break;
        case '>':
            o += "&gt;";
            break;
        case '"':
            o += "&quot;";
            break;
        default:
            o += c;
        }
    }
    return o;
}

// method_element is inserted verbatim: the caller must have escaped its text already and may use
// the prefixes declared on the Envelope.
std::string envelope(const std::string &id, const std::string &method_element, bool hold_requests)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<SOAP-ENV:Envelope"
                    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
                    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
                    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                    " xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n";
    // Either condition opens the Header, so hold_requests with an empty id gives a Header
    // containing HoldRequests alone.
    if (!id.empty() || hold_requests) {
        s += "<SOAP-ENV:Header>\n";
        if (!id.empty())
            s += "<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">" + xml_escape(id) + "</cwmp:ID>\n";
        if (hold_requests)
            s += "<cwmp:HoldRequests SOAP-ENV:mustUnderstand=\"1\">true</cwmp:HoldRequests>\n";
        s += "</SOAP-ENV:Header>\n";
    }
    s += "<SOAP-ENV:Body>\n" + method_element + "\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
    return s;
}

// Returns a fragment whose SOAP-ENV and cwmp prefixes are declared only by envelope(), so it is
// meant to be passed there as the method element.
std::string cwmp_fault(int code, const std::string &text)
{
    return "<SOAP-ENV:Fault>\n<faultcode>Server</faultcode>\n<faultstring>CWMP "
           "fault</faultstring>\n"
           "<detail>\n<cwmp:Fault>\n<FaultCode>" +
           std::to_string(code) + "</FaultCode>\n<FaultString>" + xml_escape(text) +
           "</FaultString>\n</cwmp:Fault>\n</detail>\n</SOAP-ENV:Fault>";
}

// On false, *local is left untouched.
bool well_formed(const std::string &xml, std::string *local)
{
    tree_ptr tree = load(xml);
    if (!tree)
        return false;
    mxml_node_t *top = tree.get();
    if (!is_element(top))
        top = mxmlWalkNext(top, tree.get(), MXML_DESCEND);
    // Moves past text and comments to the first real element. Text that parses but contains no
    // element counts as not well formed.
    while (top && !is_element(top))
        top = mxmlWalkNext(top, tree.get(), MXML_DESCEND);
    if (!top)
        return false;
    if (local)
        *local = local_name(top);
    return true;
}

// Scans the text tag by tag without building a tree, so it also handles messages that do not
// parse. Each round copies up to the end of one tag and then decides whether the content behind it
// is replaced.
std::string mask_secrets(const std::string &text)
{
    std::string out;
    size_t i = 0;
    bool name_is_password = false; /* the last <Name> ended in "Password" */
    while (i < text.size()) {
        size_t lt = text.find('<', i);
        if (lt == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        size_t gt = text.find('>', lt);
        if (gt == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, gt + 1 - i);
        i = gt + 1;
        // Only opening tags with content count. Skipping closing tags here also keeps
        // name_is_password alive across the </Name> that stands between a name and its Value.
        char first = lt + 1 < text.size() ? text[lt + 1] : '/';
        if (first == '/' || first == '?' || first == '!' || text[gt - 1] == '/')
            continue;
        // Stops at whitespace too, so a tag with attributes such as <Value xsi:type="xsd:string">
        // still gives "Value".
        size_t name_end = text.find_first_of(" \t\r\n/>", lt + 1);
        std::string name = text.substr(lt + 1, name_end - lt - 1);
        std::string local =
            name.substr(name.find(':') == std::string::npos ? 0 : name.find(':') + 1);
        size_t next = text.find('<', i);
        std::string content =
            text.substr(i, next == std::string::npos ? std::string::npos : next - i);
        bool mask =
            local.find("Password") != std::string::npos || (local == "Value" && name_is_password);
        // The test is a case-sensitive suffix match: a content of "X.Password" arms the flag for
        // the next Value, "X.PasswordHint" clears it.
        if (local == "Name") {
            const std::string suffix = "Password";
            name_is_password =
                content.size() >= suffix.size() &&
                content.compare(content.size() - suffix.size(), suffix.size(), suffix) == 0;
        } else if (local != "Value") {
            // Any other opening tag ends the pairing, so a later Value without its own Name is not
            // masked.
            name_is_password = false;
        }
        // The fixed replacement hides the length as well. Empty content stays empty, so the log
        // still shows that no password was given.
        if (mask && !content.empty()) {
            out += "***";
            i += content.size();
        }
    }
    return out;
}

} // namespace acs_sim::detail
