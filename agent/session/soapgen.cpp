/*
 * soapgen: builders of the outgoing envelope. Each builder adds to the tree
 * it is given and returns the new element, or nothing when Mini-XML cannot
 * create it (logged at level 1 with the element's name); the tree stays
 * owned by its creator either way.
 */
#include "soapgen.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "transport/httpgen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

static const char LOG_UNIT[] = "soapgen";

mxml_node_t *xmlroot;
short have_soap_head;
char header_id_val[257];

const struct fault_entry faultstruct[FAULT_NUM] = {
    {CWMP_METHOD_NOT_SUPPORTED, "Method not supported"},
    {CWMP_REQUEST_DENIED, "Request denied"},
    {CWMP_INTERNAL_ERROR, "Internal error"},
    {CWMP_INVALID_ARGUMENTS, "Invalid arguments"},
    {CWMP_RESOURCES_EXCEEDED, "Resources exceeded"},
    {CWMP_INVALID_PARAMETER_NAME, "Invalid parameter name"},
    {CWMP_INVALID_PARAMETER_TYPE, "Invalid parameter type"},
    {CWMP_INVALID_PARAMETER_VALUE, "Invalid parameter value"},
    {CWMP_NON_WRITABLE_PARAMETER, "Attempt to set non_writable parameter"},
    {CWMP_NOTIFICATION_REJECTED, "notification request rejected"},
    {CWMP_DOWNLOAD_FAILURE, "Download failure"},
    {CWMP_UPLOAD_FAILURE, "Upload failure"},
    {CWMP_TRANSFER_AUTH_FAILURE, "File Transfer server authentication failure"},
    {CWMP_UNSUPPORTED_PROTOCOL, "Unsupported protocol for file transfer"},
    {CWMP_UNKNOWN_METHOD_IN_ENVELOPE, "Unknow method in envelop"},
    {CWMP_TOO_MANY_ENVELOPES, "Too many envelopes"},
    {CWMP_STRING_TOO_LONG, "String too long"},
    {CWMP_INVALID_TIME_ZONE, "Not a valid time zone value"},
};

/* The row of a code: the table is indexed by cwmp_fault_index (the tests
 * check every row against it); -1 for a code it does not hold. */
static int fault_row(int code)
{
    int i = cwmp_fault_index(code);
    if (i < 0 || faultstruct[i].code != code) {
        LOG(MOD_SESSION, 4, "Not find the value you want\n");
        return -1;
    }
    return i;
}

/* The 9000 fault string is built in a 72-byte space: the method name is
 * cut to what fits before " Method not supported". */
#define METHOD_FAULT_SPACE 72

static mxml_node_t *new_element(mxml_node_t *parent, const char *name)
{
    mxml_node_t *n = mxmlNewElement(parent, name);
    if (!n)
        LOG(MOD_SESSION, 1, "create element %s failed\n", name);
    return n;
}

/* An element holding one text child. */
static mxml_node_t *new_text_element(mxml_node_t *parent, const char *name, const char *text)
{
    mxml_node_t *n = new_element(parent, name);
    if (n && !mxmlNewText(n, 0, text)) {
        LOG(MOD_SESSION, 1, "create text of %s failed\n", name);
        return nullptr;
    }
    return n;
}

static mxml_node_t *new_int_element(mxml_node_t *parent, const char *name, int value)
{
    mxml_node_t *n = new_element(parent, name);
    if (n && !mxmlNewInteger(n, value)) {
        LOG(MOD_SESSION, 1, "create integer of %s failed\n", name);
        return nullptr;
    }
    return n;
}

mxml_node_t *gen_xml_header()
{
    mxml_node_t *root = mxmlNewElement(MXML_NO_PARENT, "?xml");
    if (!root) {
        LOG(MOD_SESSION, 1, "gen xml header failed\n");
        return nullptr;
    }
    mxmlElementSetAttr(root, "version", "1.0");
    mxmlElementSetAttr(root, "encoding", "UTF-8");
    xmlroot = root;
    return root;
}

mxml_node_t *gen_env(mxml_node_t *parent)
{
    mxml_node_t *env = new_element(parent, "SOAP-ENV:Envelope");
    if (!env)
        return nullptr;
    mxmlElementSetAttr(env, "xmlns:SOAP-ENV", SOAP_ENV_NS);
    mxmlElementSetAttr(env, "xmlns:SOAP-ENC", SOAP_ENC_NS);
    mxmlElementSetAttr(env, "xmlns:xsi", XSI_NS);
    mxmlElementSetAttr(env, "xmlns:xsd", XSD_NS);
    mxmlElementSetAttr(env, "xmlns:cwmp", CWMP_NS);
    return env;
}

mxml_node_t *gen_soap_header(mxml_node_t *env)
{
    if (!have_soap_head)
        return env;
    mxml_node_t *header = new_element(env, "SOAP-ENV:Header");
    if (!header)
        return nullptr;
    char id[sizeof(header_id_val)];
    COPY_FIELD(id, header_id_val);
    mxml_node_t *idn = new_text_element(header, "cwmp:ID", id);
    if (!idn)
        return nullptr;
    mxmlElementSetAttr(idn, "SOAP-ENV:mustUnderstand", "1");
    return header;
}

mxml_node_t *gen_soap_body(mxml_node_t *env)
{
    mxml_node_t *body = new_element(env, "SOAP-ENV:Body");
    if (body)
        mxmlElementSetAttr(body, "SOAP-ENV:encodingStyle", SOAP_ENC_NS);
    return body;
}

mxml_node_t *gen_method_name(const char *method, mxml_node_t *body)
{
    char name[300];
    snprintf(name, sizeof(name), "cwmp:%s", method ? method : "");
    return new_element(body, name);
}

/* Envelope, header and body below parent; the body or nothing. */
static mxml_node_t *gen_env_body(mxml_node_t *parent)
{
    if (!parent)
        return nullptr;
    mxml_node_t *env = gen_env(parent);
    if (!env || !gen_soap_header(env))
        return nullptr;
    return gen_soap_body(env);
}

mxml_node_t *gen_soap_frame(const char *method)
{
    mxml_node_t *body = gen_env_body(xmlroot);
    if (!body)
        return nullptr;
    mxml_node_t *m = gen_method_name(method, body);
    if (m)
        LOG(MOD_SESSION, 4, "Generate soap frame success\n");
    return m;
}

mxml_node_t *gen_soap_fault(mxml_node_t *body)
{
    mxml_node_t *fault = new_element(body, "SOAP-ENV:Fault");
    if (!fault || !new_text_element(fault, "faultcode", "Client") ||
        !new_text_element(fault, "faultstring", "CWMP fault"))
        return nullptr;
    return new_element(fault, "detail");
}

mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *method)
{
    int idx = fault_row(code);
    if (idx < 0) {
        LOG(MOD_SESSION, 4, "Can't find your fault code value\n");
        return nullptr;
    }
    char text[METHOD_FAULT_SPACE];
    if (code == CWMP_METHOD_NOT_SUPPORTED) {
        const int room =
            METHOD_FAULT_SPACE - 1 - 1 - static_cast<int>(strlen(faultstruct[0].string));
        snprintf(text, sizeof(text), "%.*s %s", room, method ? method : "", faultstruct[0].string);
    } else {
        COPY_FIELD(text, faultstruct[idx].string);
    }
    mxml_node_t *cf = new_element(detail, "cwmp:Fault");
    if (!cf || !new_int_element(cf, "FaultCode", code) ||
        !new_text_element(cf, "FaultString", text))
        return nullptr;
    return cf;
}

mxml_node_t *gen_method_fault(mxml_node_t *parent, const char *method, int code)
{
    mxml_node_t *body = gen_env_body(parent);
    if (!body)
        return nullptr;
    mxml_node_t *detail = gen_soap_fault(body);
    if (!detail)
        return nullptr;
    return gen_cwmp_fault(detail, code, method);
}

mxml_node_t *gen_para_fault(mxml_node_t *cwmp_fault, const char *method, const char *param_name,
                            int code)
{
    if (!method || strcmp(method, "SetParameterValues") != 0)
        return nullptr;
    int idx = fault_row(code);
    if (idx < 0) {
        LOG(MOD_SESSION, 4, "Can't find your fault code: %d\n", code);
        return nullptr;
    }
    mxml_node_t *pf = new_element(cwmp_fault, "SetParameterValuesFault");
    if (!pf || !new_text_element(pf, "ParameterName", param_name ? param_name : "") ||
        !new_int_element(pf, "FaultCode", code) ||
        !new_text_element(pf, "FaultString", faultstruct[idx].string))
        return nullptr;
    return pf;
}

int fault_search(const struct fault_entry *table, int n, int code)
{
    for (int i = 0; i < n; i++) {
        if (table[i].code == code)
            return i;
    }
    LOG(MOD_SESSION, 4, "Not find the value you want\n");
    return -1;
}

int get_fault_string(int code, char *dst)
{
    int idx = fault_row(code);
    if (idx < 0)
        return -1;
    copy_field(dst, FAULT_STRING_LEN, faultstruct[idx].string);
    return 0;
}

int strtimetosec(const char *text)
{
    xsd_datetime t;
    if (!parse_xsd_datetime(text, &t)) {
        LOG(MOD_SESSION, 1, "strptime error\n");
        return -1;
    }
    /* The device's day-count formula; 32-bit wrap-around like the target,
     * computed wide so that no signed overflow occurs on the way. */
    long long y = t.year;
    long long m = t.month - 2;
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    long long days = y / 4 - y / 100 + y / 400 + 367 * m / 12 + t.day + 365 * y - 719499;
    long long secs = ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second - t.offset;
    return static_cast<int>(static_cast<unsigned int>(secs));
}

/* The device's own text for TR-069's unknown time. */
static const char UNKNOWN_TIME_DEVICE[] = "0000-00-00T00:00:00";

int datetime_to_device(const char *text, char dst[20])
{
    xsd_datetime t;
    if (!parse_xsd_datetime(text, &t))
        return -1;
    if (t.year == 1 && t.month == 1 && t.day == 1 && t.hour == 0 && t.minute == 0 &&
        t.second == 0) {
        copy_field(dst, 20, UNKNOWN_TIME_DEVICE);
        return 0;
    }
    /* Calendar arithmetic in 64 bits rather than timegm and gmtime: the
     * target's time_t has 32 bits, and a date past 2038 (or before 1901)
     * would come back as the end of 1969. */
    long long secs = xsd_datetime_seconds(&t);
    long long days = secs / 86400, rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    long long y;
    int mo, d;
    civil_from_days(days, &y, &mo, &d);
    if (y < 0 || y > 9999)
        return -1;
    snprintf(dst, 20, "%04lld-%02d-%02dT%02d:%02d:%02d", y, mo, d, static_cast<int>(rem / 3600),
             static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    return 0;
}

int datetime_as_set(const char *text, char *dst, size_t width)
{
    char device[20];
    xsd_datetime t;
    if (!dst || width == 0 || datetime_to_device(text, device) != 0 ||
        !parse_xsd_datetime(text, &t))
        return -1;
    if (strcmp(device, UNKNOWN_TIME_DEVICE) == 0) {
        copy_field(dst, width, device);
        return 0;
    }
    /* The fraction as written, to the millisecond; any zone names an
     * instant the device form already holds in UTC, so it reads back "Z". */
    t.fraction[3] = '\0';
    int len = snprintf(dst, width, "%s%s%s%s", device, t.fraction[0] ? "." : "", t.fraction,
                       t.zone ? "Z" : "");
    return len > 0 && static_cast<size_t>(len) < width ? 0 : -1;
}

/* Appends text to buf at *pos, counting the length even past the end. */
static void put_n(char *buf, size_t size, size_t *pos, const char *text, size_t len)
{
    if (*pos < size) {
        size_t room = size - 1 - *pos;
        memcpy(buf + *pos, text, len < room ? len : room);
    }
    *pos += len;
}

static void put(char *buf, size_t size, size_t *pos, const char *text)
{
    put_n(buf, size, pos, text, strlen(text));
}

static void destroy_fragment(void *data)
{
    delete static_cast<std::string *>(data);
}

std::string *gen_xml_fragment(mxml_node_t *parent)
{
    auto *text = new (std::nothrow) std::string;
    if (!text)
        return nullptr;
    if (!mxmlNewCustom(parent, text, destroy_fragment)) {
        delete text;
        LOG(MOD_SESSION, 1, "create fragment failed\n");
        return nullptr;
    }
    return text;
}

void drop_empty_fragment(mxml_node_t *parent)
{
    mxml_node_t *c = parent ? mxmlGetFirstChild(parent) : nullptr;
    if (c && mxmlGetType(c) == MXML_CUSTOM && !mxmlGetNextSibling(c) &&
        static_cast<const std::string *>(mxmlGetCustom(c))->empty())
        mxmlDelete(c);
}

void xml_append_escaped(std::string &out, const char *text)
{
    for (const char *run = text;;) {
        const char *p = run;
        while (*p && *p != '&' && *p != '<' && *p != '>' && *p != '"')
            p++;
        out.append(run, static_cast<size_t>(p - run));
        switch (*p) {
        case '\0':
            return;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += "&quot;";
            break;
        }
        run = p + 1;
    }
}

/* Where a fragment goes, Mini-XML writes this mark instead: a "<" followed
 * by a control character comes neither from a tag nor from text (whose "<"
 * is always written as an entity). */
static const char FRAGMENT_MARK[] = "<\x01>";

static const std::string *fragment_of(mxml_node_t *element)
{
    mxml_node_t *c = mxmlGetFirstChild(element);
    return c && mxmlGetType(c) == MXML_CUSTOM && !mxmlGetNextSibling(c)
               ? static_cast<const std::string *>(mxmlGetCustom(c))
               : nullptr;
}

static const char *mark_fragment(mxml_node_t *node, int where)
{
    return where == MXML_WS_AFTER_OPEN && mxmlGetType(node) == MXML_ELEMENT && fragment_of(node)
               ? FRAGMENT_MARK
               : nullptr;
}

/* The fragment itself adds nothing where Mini-XML writes it. */
static char *save_nothing(mxml_node_t *)
{
    return strdup("");
}

/* The fragments of a tree, in the order they are written. */
static std::vector<const std::string *> fragments_in(mxml_node_t *root)
{
    std::vector<const std::string *> found;
    for (mxml_node_t *n = root; n; n = mxmlWalkNext(n, root, MXML_DESCEND))
        if (mxmlGetType(n) == MXML_CUSTOM) {
            mxml_node_t *parent = mxmlGetParent(n);
            const std::string *f = parent ? fragment_of(parent) : nullptr;
            if (f)
                found.push_back(f);
        }
    return found;
}

int save_soap_string(mxml_node_t *root, char *buf, size_t size)
{
    if (!root || !buf || size == 0)
        return -1;
    /* Start tags stay on one line however long (some ACS parsers read the
     * envelope's namespaces line by line). The margin is per thread. */
    mxmlSetWrapMargin(0);
    size_t pos = 0;
    mxml_node_t *first = root;
    const char *name = mxmlGetElement(root);
    if (name && name[0] == '?') {
        /* Mini-XML writes a declaration element without its closing "?"
         * and line feed; the declaration is written here instead. */
        put(buf, size, &pos, "<");
        put(buf, size, &pos, name);
        int count = mxmlElementGetAttrCount(root);
        for (int i = 0; i < count; i++) {
            const char *aname = nullptr;
            const char *value = mxmlElementGetAttrByIndex(root, i, &aname);
            put(buf, size, &pos, " ");
            put(buf, size, &pos, aname ? aname : "");
            put(buf, size, &pos, "=\"");
            put(buf, size, &pos, value ? value : "");
            put(buf, size, &pos, "\"");
        }
        put(buf, size, &pos, "?>\n");
        first = mxmlGetFirstChild(root);
        if (!first) {
            buf[pos < size ? pos : size - 1] = '\0';
            return static_cast<int>(pos);
        }
    }
    std::vector<const std::string *> fragments = fragments_in(root);
    if (!fragments.empty()) {
        /* The tree around the fragments is small: written with marks where
         * they go, then put together with them. */
        mxmlSetCustomHandlers(nullptr, save_nothing);
        std::string frame;
        for (mxml_node_t *n = first; n; n = (n == root ? nullptr : mxmlGetNextSibling(n))) {
            char *text = mxmlSaveAllocString(n, mark_fragment);
            if (!text) {
                buf[pos < size ? pos : size - 1] = '\0';
                return -1;
            }
            frame += text;
            free(text);
        }
        size_t from = 0;
        for (const std::string *f : fragments) {
            size_t at = frame.find(FRAGMENT_MARK, from);
            if (at == std::string::npos) {
                buf[pos < size ? pos : size - 1] = '\0';
                return -1;
            }
            put_n(buf, size, &pos, frame.data() + from, at - from);
            put_n(buf, size, &pos, f->data(), f->size());
            from = at + sizeof(FRAGMENT_MARK) - 1;
        }
        put(buf, size, &pos, frame.c_str() + from);
        buf[pos < size ? pos : size - 1] = '\0';
        return static_cast<int>(pos);
    }
    for (mxml_node_t *n = first; n; n = (n == root ? nullptr : mxmlGetNextSibling(n))) {
        char scratch[1];
        char *dst = pos + 1 < size ? buf + pos : scratch;
        int room = pos + 1 < size ? static_cast<int>(size - pos) : 1;
        int len = mxmlSaveString(n, dst, room, MXML_NO_CALLBACK);
        if (len < 0) {
            buf[pos < size ? pos : size - 1] = '\0';
            return -1;
        }
        pos += static_cast<size_t>(len);
    }
    buf[pos < size ? pos : size - 1] = '\0';
    return static_cast<int>(pos);
}

/* The fault envelope of a body that cannot be sent, on a tree of its own:
 * a different current tree of the caller's stays current. */
static mxml_node_t *fault_envelope(int code)
{
    mxml_node_t *current = xmlroot;
    mxml_node_t *fault = gen_xml_header();
    xmlroot = current;
    if (fault && !gen_method_fault(fault, "", code)) {
        mxmlDelete(fault);
        return nullptr;
    }
    return fault;
}

static void forget_tree(mxml_node_t *tree)
{
    if (xmlroot == tree)
        xmlroot = nullptr;
}

void install_soap_writer()
{
    set_soap_writer({save_soap_string, fault_envelope, forget_tree});
}
