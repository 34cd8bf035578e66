/*
 * soaparser: incoming SOAP. The message is parsed from a work copy, so the
 * receive buffer stays as it arrived. Text nodes are opaque (one node per
 * text between two tags); indentation (white space between tags that is
 * not an element's value) is filtered out first so handlers see element
 * children only. Values are kept exactly as sent.
 */
#include "soaparser.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "soapgen.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

static const char LOG_UNIT[] = "soaparser";

mxml_node_t *xmltop;
struct head_method p[2];
short hold_req_val;
int cpe_env_num;

static const char XML_DECL[] = "<?xml version=\"1.0\" ?>";

const char SOAP_NS_UNDECLARED[] = "(undeclared)";

struct method_entry {
    const char *name;
    method_handler handler;
    bool tree_lock; /* runs with tree_lock held */
    bool counts;    /* a success adds one response to cpe_env_num */
};

/* In the order methods are compared. Handlers are wired by their units. */
static method_entry method_table[] = {
    {"InformResponse", nullptr, false, false},
    {"Download", nullptr, false, true},
    {"SetParameterValues", nullptr, true, true},
    {"GetParameterValues", nullptr, true, true},
    {"Reboot", nullptr, false, true},
    {"GetRPCMethods", nullptr, false, true},
    {"GetParameterNames", nullptr, true, true},
    {"SetParameterAttributes", nullptr, true, true},
    {"GetParameterAttributes", nullptr, true, true},
    {"AddObject", nullptr, true, true},
    {"DeleteObject", nullptr, true, true},
    {"TransferCompleteResponse", nullptr, false, false},
    {"Upload", nullptr, false, true},
    {"FactoryReset", nullptr, false, false},
    {"ScheduleInform", nullptr, false, true},
    {"GetQueuedTransfers", nullptr, false, true},
    {"GetAllQueuedTransfers", nullptr, false, true},
    {"Fault", nullptr, false, false},
};

int set_method_handler(const char *name, method_handler fn)
{
    for (auto &m : method_table) {
        if (strcmp(m.name, name) == 0) {
            m.handler = fn;
            return 0;
        }
    }
    return -1;
}

method_handler get_method_handler(const char *name)
{
    for (auto &m : method_table)
        if (strcmp(m.name, name) == 0)
            return m.handler;
    return nullptr;
}

mxml_node_t *xml_search_element(mxml_node_t *top, const char *text)
{
    for (mxml_node_t *n = mxmlWalkNext(top, top, MXML_DESCEND); n;
         n = mxmlWalkNext(n, top, MXML_DESCEND)) {
        const char *name = mxmlGetElement(n);
        if (mxmlGetType(n) == MXML_ELEMENT && name && strstr(name, text))
            return n;
    }
    return nullptr;
}

const char *xml_search_attr(mxml_node_t *node, const char *text)
{
    int count = mxmlElementGetAttrCount(node);
    for (int i = 0; i < count; i++) {
        const char *name = nullptr;
        const char *value = mxmlElementGetAttrByIndex(node, i, &name);
        if (name && strstr(name, text))
            return value;
    }
    return nullptr;
}

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

static bool all_space(const char *from, const char *to)
{
    for (; from < to; from++)
        if (!is_space(*from))
            return false;
    return true;
}

/* White space between a start tag and an end tag is an element's value
 * (kept as sent); anywhere else it is indentation. from is the beginning
 * of the text, text its first character, lt the "<" that ends it. */
static bool is_leaf_value(const char *from, const char *text, const char *lt, const char *end)
{
    if (text == from || text[-1] != '>' || lt + 1 >= end || lt[1] != '/')
        return false;
    const char *open = text - 1;
    while (open > from && *open != '<')
        open--;
    return *open == '<' && open[1] != '/' && open[1] != '?' && open[1] != '!' && text[-2] != '/';
}

void delete_wiped(mxml_node_t *tree)
{
    for (mxml_node_t *n = tree; n; n = mxmlWalkNext(n, tree, MXML_DESCEND)) {
        const char *text = mxmlGetType(n) == MXML_OPAQUE ? mxmlGetOpaque(n) : nullptr;
        if (text)
            explicit_bzero(const_cast<char *>(text), strlen(text));
    }
    mxmlDelete(tree);
}

int filter(char *text)
{
    char *first = strchr(text, '<');
    char *last = strrchr(text, '>');
    if (!first) {
        text[0] = '\0';
        return 0;
    }
    if (!last || last < first)
        return -1;
    /* Walk tags and the texts between them; a text is the run from the
     * end of a tag to the next "<". */
    char *out = text;
    char *r = first;
    char *end = last + 1;
    while (r < end) {
        if (*r == '<') {
            char *close = static_cast<char *>(memchr(r, '>', static_cast<size_t>(end - r)));
            size_t n = static_cast<size_t>(close - r) + 1; /* close exists: last > r */
            memmove(out, r, n);
            out += n;
            r += n;
        } else {
            char *lt = static_cast<char *>(memchr(r, '<', static_cast<size_t>(end - r)));
            char *stop = lt ? lt : end;
            size_t n = static_cast<size_t>(stop - r);
            if (!all_space(r, stop) || (lt && is_leaf_value(first, r, lt, end))) {
                memmove(out, r, n);
                out += n;
            }
            r = stop;
        }
    }
    *out = '\0';
    return 0;
}

static void xml_error(const char *message)
{
    LOG(MOD_SESSION, 2, "%s\n", message);
}

int get_head_method(const char *text)
{
    memset(p, 0, sizeof(p));
    const char *lt = text ? strchr(text, '<') : nullptr;
    if (!lt) {
        LOG(MOD_SESSION, 1, "XML FORMAT ERROR: Can't Find <?xml>\n");
        return -1;
    }
    /* A "<" without any ">" after it cannot be filtered: malformed. The
     * check is made before a declaration is put in front. */
    if (!strchr(lt, '>')) {
        LOG(MOD_SESSION, 1, "XML FORMAT ERROR: no closing >\n");
        return -1;
    }
    bool has_decl = strstr(text, "<?xml") != nullptr;
    const char *from = has_decl ? text : lt;
    size_t len = strlen(from);
    size_t prefix = has_decl ? 0 : sizeof(XML_DECL) - 1;
    char *work = static_cast<char *>(malloc(prefix + len + 1));
    if (!work) {
        LOG(MOD_SESSION, 1, "get_head_method: out of memory\n");
        return -1;
    }
    memcpy(work, XML_DECL, prefix);
    memcpy(work + prefix, from, len + 1);
    if (filter(work) != 0) {
        LOG(MOD_SESSION, 1, "XML FORMAT ERROR: no closing >\n");
        explicit_bzero(work, prefix + len + 1);
        free(work);
        return -1;
    }
    mxmlSetErrorCallback(xml_error);
    /* Loaded below a node of our own: on malformed text Mini-XML gives up
     * without freeing the nodes it made at the top level, while every node
     * hangs below a given top and goes with it. */
    xmltop = mxmlNewElement(MXML_NO_PARENT, "document");
    if (!xmltop || !mxmlLoadString(xmltop, work, MXML_OPAQUE_CALLBACK)) {
        explicit_bzero(work, prefix + len + 1);
        free(work);
        if (xmltop)
            delete_wiped(xmltop);
        xmltop = nullptr;
        LOG(MOD_SESSION, 1, "mxmlloadstring: unable get enough memory\n");
        return -1;
    }
    /* The message may carry passwords (a Download's, an Upload's, a
     * SetParameterValues of credentials): no copy outlives its use. */
    explicit_bzero(work, prefix + len + 1);
    free(work);
    /* Elements are known by their namespace and local name, whatever
     * prefix (or default namespace) the ACS chose. */
    mxml_node_t *env = nullptr;
    for (mxml_node_t *n = mxmlWalkNext(xmltop, xmltop, MXML_DESCEND); n && !env;
         n = mxmlWalkNext(n, xmltop, MXML_DESCEND))
        if (soap_element_is(n, SOAP_ENV_NS, "Envelope"))
            env = n;
    if (!env)
        return 0;
    for (mxml_node_t *n = mxmlGetFirstChild(env); n; n = mxmlGetNextSibling(n)) {
        if (soap_element_is(n, SOAP_ENV_NS, "Header") && !p[0].header) {
            p[0].header = n;
        } else if (soap_element_is(n, SOAP_ENV_NS, "Body")) {
            /* The method is the Body's first element. */
            for (mxml_node_t *m = mxmlGetFirstChild(n); m; m = mxmlGetNextSibling(m))
                if (mxmlGetType(m) == MXML_ELEMENT) {
                    p[0].method = m;
                    break;
                }
            break;
        }
    }
    return 0;
}

const char *soap_local_name(mxml_node_t *element)
{
    const char *name =
        element && mxmlGetType(element) == MXML_ELEMENT ? mxmlGetElement(element) : nullptr;
    if (!name)
        return nullptr;
    const char *colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

const char *soap_namespace(mxml_node_t *element)
{
    const char *name =
        element && mxmlGetType(element) == MXML_ELEMENT ? mxmlGetElement(element) : nullptr;
    if (!name)
        return nullptr;
    const char *colon = strchr(name, ':');
    char attr[80] = "xmlns";
    if (colon) {
        size_t len = static_cast<size_t>(colon - name);
        if (len + 7 > sizeof(attr))
            return nullptr;
        attr[5] = ':';
        memcpy(attr + 6, name, len);
        attr[6 + len] = '\0';
    }
    for (mxml_node_t *n = element; n; n = mxmlGetParent(n)) {
        if (mxmlGetType(n) != MXML_ELEMENT)
            continue;
        if (const char *uri = mxmlElementGetAttr(n, attr))
            return uri;
    }
    /* No declaration: a prefix nobody declared is taken at its word, an
     * unprefixed element is in no namespace. */
    return colon ? SOAP_NS_UNDECLARED : "";
}

bool soap_element_is(mxml_node_t *element, const char *ns, const char *local)
{
    const char *name = soap_local_name(element);
    if (!name || strcmp(name, local) != 0)
        return false;
    const char *uri = soap_namespace(element);
    return uri == SOAP_NS_UNDECLARED || (uri && strcmp(uri, ns) == 0);
}

bool soap_is_cwmp(mxml_node_t *element)
{
    const char *uri = soap_namespace(element);
    /* CWMP 1.0 and the later versions an ACS may write. */
    return uri == SOAP_NS_UNDECLARED ||
           (uri && strncmp(uri, CWMP_NS_BASE, sizeof(CWMP_NS_BASE) - 1) == 0);
}

/* HoldRequests is an xsd:boolean: "true" or "1" (blanks around allowed)
 * holds, anything else does not. */
static bool holds_requests(const char *value)
{
    while (*value == ' ' || *value == '\t' || *value == '\r' || *value == '\n')
        value++;
    size_t len = strlen(value);
    while (len && (value[len - 1] == ' ' || value[len - 1] == '\t' || value[len - 1] == '\r' ||
                   value[len - 1] == '\n'))
        len--;
    return (len == 1 && value[0] == '1') || (len == 4 && strncmp(value, "true", 4) == 0);
}

void process_soap_head(mxml_node_t *header)
{
    have_soap_head = 0;
    header_id_val[0] = '\0';
    hold_req_val = 0;
    if (!header)
        return;
    have_soap_head = 1;
    for (mxml_node_t *c = mxmlGetFirstChild(header); c; c = mxmlGetNextSibling(c)) {
        const char *name = mxmlGetType(c) == MXML_ELEMENT ? mxmlGetElement(c) : nullptr;
        const char *value = name ? mxmlGetOpaque(c) : nullptr;
        if (!value)
            continue;
        if (!soap_is_cwmp(c))
            continue;
        const char *local = soap_local_name(c);
        if (strcmp(local, "ID") == 0)
            COPY_FIELD(header_id_val, value);
        else if (strcmp(local, "HoldRequests") == 0)
            hold_req_val = holds_requests(value) ? 1 : 0;
        /* NoMoreRequests is read and has no effect. */
    }
}

int process_method(mxml_node_t *method)
{
    const char *name = soap_local_name(method);
    if (!name) {
        LOG(MOD_SESSION, 1, "no method to process\n");
        return -1;
    }
    /* A SOAP Fault is the envelope's own; every other method is CWMP's. */
    bool known_ns = strcmp(name, "Fault") == 0 ? soap_element_is(method, SOAP_ENV_NS, "Fault")
                                               : soap_is_cwmp(method);
    for (const auto &m : method_table) {
        if (!known_ns)
            break;
        if (strcmp(m.name, name) != 0 || !m.handler)
            continue;
        if (m.tree_lock)
            pthread_mutex_lock(&tree_lock);
        int rc = m.handler(method);
        if (m.tree_lock)
            pthread_mutex_unlock(&tree_lock);
        if (rc != 0) {
            LOG(MOD_SESSION, 1, "%s handler failed\n", m.name);
            return -1;
        }
        if (m.counts)
            cpe_env_num++;
        return 0;
    }
    LOG(MOD_SESSION, 4, "method %s not supported\n", name);
    if (!gen_method_fault(xmlroot, name, 9000))
        return -1;
    cpe_env_num++;
    return 0;
}

bool xsd_unsigned_int(const char *text, uint32_t *out)
{
    if (!text || !*text)
        return false;
    uint64_t v = 0;
    for (const char *t = text; *t; t++) {
        if (*t < '0' || *t > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*t - '0');
        if (v > UINT32_MAX)
            return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}
