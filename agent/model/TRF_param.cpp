/*
 * TRF_param: builds the parameter tree from param.xml, resolves paths and
 * adds or removes instances.
 *
 * Ownership: `root` is static; every other TRFObject and TRFParam is
 * allocated here (calloc) and owned by the object that links it. The parsed
 * document lives only inside init_object_tree. The tree is guarded by
 * `tree_lock`, taken by the callers; the build runs before other threads.
 */
#include "model/TRF_param.h"
#include "model/name_index.h"

#include "model/dev_func.h"
#include "model/param_attri.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <mxml.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

// Turns param.xml into a linked tree of objects and parameters, resolves dotted paths in it and
// adds or removes table instances. init_object_tree loads the cleaned text, builds the tree, fills
// the device function settings, enumerates table instances and last applies stored attributes. In
// the tree, next links siblings and next_layer leads to the first child; a table's first child is
// the template "0", from which add_object_tree copies instances. Lookups go through the name
// index, so the functions that change links also call name_index_reset.
static const char LOG_UNIT[] = "TRF_param";

TRFObject root;

// These settings are filled by get_attr_value and emptied by clear_dev_func_settings, both of
// which assume a buffer of DEV_FUNC_NAME_LEN bytes. A new setting needs that same size and an
// entry in dev_func_table.
char dev_lib_path[DEV_FUNC_NAME_LEN];
char first_install_func[DEV_FUNC_NAME_LEN];
char manu_dev_func[DEV_FUNC_NAME_LEN];
char oui_dev_func[DEV_FUNC_NAME_LEN];
char class_dev_func[DEV_FUNC_NAME_LEN];
char serial_dev_func[DEV_FUNC_NAME_LEN];
char pk_dev_func[DEV_FUNC_NAME_LEN];
char get_upfig[DEV_FUNC_NAME_LEN];
char get_uplog[DEV_FUNC_NAME_LEN];
char dev_sysflashsizeget_func[DEV_FUNC_NAME_LEN];
char dev_killallapps_func[DEV_FUNC_NAME_LEN];
char dev_parseimagedata_func[DEV_FUNC_NAME_LEN];
char dev_writestreamtoflash_func[DEV_FUNC_NAME_LEN];
char dev_writestreamtoflash_web_func[DEV_FUNC_NAME_LEN];
char dev_flashimage_func[DEV_FUNC_NAME_LEN];
char dev_reboot_func[DEV_FUNC_NAME_LEN];
char ca_cert_path[DEV_FUNC_NAME_LEN];
char client_cert_path[DEV_FUNC_NAME_LEN];
char client_key_path[DEV_FUNC_NAME_LEN];
char wan_dev_func[DEV_FUNC_NAME_LEN];
char dev_sys_cmd[DEV_FUNC_NAME_LEN];
char dev_factoryreset_func[DEV_FUNC_NAME_LEN];
char dev_diagnostic_func[DEV_FUNC_NAME_LEN];
char transfer_deadline_setting[DEV_FUNC_NAME_LEN];
char transfer_min_rate_setting[DEV_FUNC_NAME_LEN];
char upload_limit_setting[DEV_FUNC_NAME_LEN];
char upload_method_setting[DEV_FUNC_NAME_LEN];

namespace
{

/* The device function list: element name and the setting it fills. */
struct dev_func_entry {
    // Compared with the whole element name in get_dev_func_name, unlike the containment match that
    // find_element uses.
    const char *element;
    char *setting;
};

const dev_func_entry dev_func_table[] = {
    {"lib", dev_lib_path},
    {"install", first_install_func},
    {"manu", manu_dev_func},
    {"oui", oui_dev_func},
    {"class", class_dev_func},
    {"serial", serial_dev_func},
    {"paramkey", pk_dev_func},
    {"upfig", get_upfig},
    {"uplog", get_uplog},
    {"downsys", dev_sysflashsizeget_func},
    {"downkil", dev_killallapps_func},
    {"downpar", dev_parseimagedata_func},
    {"taskwst", dev_writestreamtoflash_func},
    {"taskweb", dev_writestreamtoflash_web_func},
    {"taskfla", dev_flashimage_func},
    {"taskreb", dev_reboot_func},
    {"ca_cert", ca_cert_path},
    {"cl_cert", client_cert_path},
    {"cl_key", client_key_path},
    {"wandev", wan_dev_func},
    {"trcmd", dev_sys_cmd},
    {"factory_reset", dev_factoryreset_func},
    {"diagnostic", dev_diagnostic_func},
    {"transfer_deadline", transfer_deadline_setting},
    {"transfer_min_rate", transfer_min_rate_setting},
    {"upload_limit", upload_limit_setting},
    {"upload_method", upload_method_setting},
};

const char PARAM_MARK[] = "<!--Param.xml";
const char PARAM_END[] = "</TR069>";

/* Decimal with the leading-digits rule; text that is no number gives 0. */
int parse_int(const char *text)
{
    if (!text)
        return 0;
    long v = strtol(text, nullptr, 10);
    // Clamping matters where long is wider than int: a plain cast would turn 4294967297 into 1.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

/* param.xml elements and attributes are matched by containment of the
 * searched text in the name, the first in document order winning. */
mxml_node_t *find_element(mxml_node_t *top, const char *text)
{
    // Visits the descendants of top in document order, but not top itself.
    for (mxml_node_t *n = mxmlGetFirstChild(top); n; n = mxmlWalkNext(n, top, MXML_DESCEND)) {
        const char *name = mxmlGetType(n) == MXML_ELEMENT ? mxmlGetElement(n) : nullptr;
        if (name && strstr(name, text))
            return n;
    }
    return nullptr;
}

const char *get_attr(mxml_node_t *element, const char *key)
{
    // Since a key matches any name that contains it, the attribute order in param.xml matters:
    // "rw" is also found in "noti_rw", and "name" in any longer name with that text.
    int count = mxmlElementGetAttrCount(element);
    for (int i = 0; i < count; i++) {
        const char *name = nullptr;
        const char *value = mxmlElementGetAttrByIndex(element, i, &name);
        if (name && strstr(name, key))
            return value;
    }
    return nullptr;
}

mxml_node_t *next_element(mxml_node_t *n)
{
    for (n = mxmlGetNextSibling(n); n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT)
            return n;
    return nullptr;
}

mxml_node_t *first_element(mxml_node_t *n)
{
    // The first child may be a comment or another node that is no element; next_element then moves
    // on to the first real one, or gives null.
    n = mxmlGetFirstChild(n);
    if (n && mxmlGetType(n) != MXML_ELEMENT)
        n = next_element(n);
    return n;
}

/* Writes number into the first free slot of locate; a fifth level is dropped. */
void locate_push(int *locate, int number)
{
    // A 0 marks a free slot, so pushing the template's number 0 changes nothing. Pushing 3 onto a
    // locate that starts 1, 0 gives 1, 3.
    for (int i = 0; i < LOCATE_NUM; i++) {
        if (locate[i] == 0) {
            locate[i] = number;
            return;
        }
    }
}

TRFObject *new_object()
{
    // calloc leaves links null and locate all zero, which locate_push and the free functions
    // depend on.
    auto *obj = static_cast<TRFObject *>(calloc(1, sizeof(TRFObject)));
    if (!obj)
        LOG(MOD_TRF, 1, "malloc memory obj_tmp fail!\n");
    return obj;
}

TRFParam *new_param()
{
    auto *p = static_cast<TRFParam *>(calloc(1, sizeof(TRFParam)));
    if (!p)
        LOG(MOD_TRF, 1, "malloc memory param_tmp fail!\n");
    return p;
}

void free_params(TRFParam *p)
{
    // Frees the whole chain from p onwards and does not mend any link that still points to it.
    while (p) {
        TRFParam *next = p->next;
        free(p);
        p = next;
    }
}

/*
 * Reads param.xml whole, keeps the part from the leading "<!--Param.xml"
 * comment to the end of "</TR069>", drops every run of characters between
 * ">" and "<" and parses the rest. The document is returned under a
 * container element that the caller deletes.
 */
mxml_node_t *Loadfile_to_memory(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) {
        LOG(MOD_TRF, 1, "get parameter xml file size fail!\n");
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    /* One byte more than the file: the copy may be the whole file plus NUL. */
    char *chars = static_cast<char *>(malloc(size + 1));
    if (!chars) {
        LOG(MOD_TRF, 1, "malloc chars space fail!\n");
        return nullptr;
    }
    size_t got = fread(chars, 1, size, f);
    // Terminates after the bytes actually read, which may be fewer than fstat reported.
    chars[got] = '\0';
    // The filtered text is never longer than the file, so the same size is enough.
    char *str = static_cast<char *>(malloc(size + 1));
    if (!str) {
        LOG(MOD_TRF, 1, "malloc str space fail!\n");
        free(chars);
        return nullptr;
    }
    mxml_node_t *doc = nullptr;
    const char *begin = strstr(chars, PARAM_MARK);
    const char *end = begin ? strstr(begin, PARAM_END) : nullptr;
    if (!begin || !end) {
        LOG(MOD_TRF, 1, "param.xml has no \"%s\" ... \"%s\" body\n", PARAM_MARK, PARAM_END);
    } else {
        end += strlen(PARAM_END);
        size_t n = 0;
        bool between = false;
        // The ">" is copied before the flag is set and "<" clears the flag before copying, so both
        // brackets survive: "<a> x </a>" becomes "<a></a>". Indentation therefore leaves no text
        // nodes between the elements.
        for (const char *p = begin; p < end; p++) {
            if (*p == '<')
                between = false;
            if (!between)
                str[n++] = *p;
            if (*p == '>')
                between = true;
        }
        str[n] = '\0';
        doc = mxmlNewElement(MXML_NO_PARENT, "param_document");
        if (doc && !mxmlLoadString(doc, str, MXML_NO_CALLBACK)) {
            LOG(MOD_TRF, 1, "load string to xml tree fail!\n");
            mxmlDelete(doc);
            doc = nullptr;
        }
    }
    free(str);
    free(chars);
    return doc;
}

// Fills one object and goes on after a fault so that further faults are logged too. obj->parent
// must already be set, because locate is derived from it.
int populateTRFObject(TRFObject *obj, mxml_node_t *element)
{
    int rc = 0;
    // A missing max gives 0, and dev_object_func then enumerates nothing for this table.
    obj->max = parse_int(get_attr(element, "max"));
    const char *rw = get_attr(element, "rw");
    if (!rw) {
        LOG(MOD_TRF, 1, "parameter config file doesn't have writable content!\n");
        rc = -1;
    } else {
        obj->rw = parse_int(rw);
    }
    const char *name = get_attr(element, "name");
    if (!name) {
        LOG(MOD_TRF, 1, "parameter configfile lose object name!\n");
        rc = -1;
    } else if (strlen(name) > OBJ_NAME_LEN - 1) {
        if (tr181)
            LOG(MOD_TRF, 1, "tr181 Object name length must <= %d object name %s!\n",
                OBJ_NAME_LEN - 1, name);
        else
            LOG(MOD_TRF, 1, "Object name length must <= %d object name %s!\n", OBJ_NAME_LEN - 1,
                name);
        rc = -1;
    } else {
        COPY_FIELD(obj->name, name);
    }
    // An object inherits its parent's instance numbers. Names starting with a capital letter are
    // fixed objects and add nothing; any other name is read as an instance number and appended.
    // The root has no parent and keeps an empty locate.
    if (obj->parent) {
        memcpy(obj->locate, obj->parent->locate, sizeof(obj->locate));
        if (!(obj->name[0] >= 'A' && obj->name[0] <= 'Z'))
            locate_push(obj->locate, parse_int(obj->name));
    }
    const char *add = get_attr(element, "obj_dev_func");
    if (add && strlen(add) > OBJ_FUNC_LEN - 1) {
        LOG(MOD_TRF, 1, "Add Object dev func name length must <= %d object name %s!\n",
            OBJ_FUNC_LEN - 1, obj->name);
        rc = -1;
    } else if (add) {
        COPY_FIELD(obj->obj_dev_func, add);
    }
    const char *inst = get_attr(element, "obj_instance_func");
    if (inst && strlen(inst) > OBJ_FUNC_LEN - 1) {
        LOG(MOD_TRF, 1, "Get Object dev func name length must <= %d object name %s!\n",
            OBJ_FUNC_LEN - 1, obj->name);
        rc = -1;
    } else if (inst) {
        COPY_FIELD(obj->obj_instance_func, inst);
    }
    return rc;
}

int populateTRFparam(TRFParam *p, mxml_node_t *element)
{
    int rc = 0;
    const char *name = get_attr(element, "name");
    if (!name) {
        LOG(MOD_TRF, 1, "paramter configfile lose parameter name!\n");
        rc = -1;
    } else if (strlen(name) > PARAM_NAME_LEN - 1) {
        LOG(MOD_TRF, 1, "Parameter name length must <= %d parameter name %s!\n", PARAM_NAME_LEN - 1,
            name);
        rc = -1;
    } else {
        COPY_FIELD(p->name, name);
    }
    const char *type = get_attr(element, "type");
    if (!type) {
        LOG(MOD_TRF, 1, "paramter configfile lose parameter type!\n");
        rc = -1;
    } else {
        p->type = type[0];
    }
    const char *rw = get_attr(element, "rw");
    if (!rw) {
        LOG(MOD_TRF, 1, "paramter configfile lose parameter writable!\n");
        rc = -1;
    } else {
        p->rw = parse_int(rw);
    }
    const char *func = get_attr(element, "dev_func");
    if (!func) {
        LOG(MOD_TRF, 1, "paramter configfile lose parameter dev_func!\n");
        rc = -1;
    } else if (strlen(func) > PARAM_FUNC_LEN - 1) {
        LOG(MOD_TRF, 1, "Param dev_funv name length must <= %d parameter name %s!\n",
            PARAM_FUNC_LEN - 1, p->name);
        rc = -1;
    } else {
        COPY_FIELD(p->dev_func, func);
    }
    const char *noti = get_attr(element, "noti");
    p->noti = noti ? parse_int(noti) : 0;
    const char *noti_rw = get_attr(element, "noti_rw");
    p->noti_rw = noti_rw ? parse_int(noti_rw) : 1;
    const char *inform = get_attr(element, "inform");
    p->forced_inform = inform ? parse_int(inform) != 0 : 0;
    if (rc != 0)
        LOG(MOD_TRF, 1, "Populate TRF parameter fault!\n");
    return rc;
}

/*
 * Builds obj from element and, in turn, every following sibling element as
 * a sibling object. Faults are logged and remembered while the walk goes
 * on, so one pass reports every fault of the file.
 */
int create_param_tree(TRFObject *obj, mxml_node_t *element)
{
    // Siblings are handled by this loop and only nested levels recurse, so the stack depth follows
    // the depth of the tree and not the length of a table.
    int rc = 0;
    for (;;) {
        if (populateTRFObject(obj, element) != 0) {
            LOG(MOD_TRF, 1, "Populate TRF object fault!\n");
            rc = -1;
        }
        for (mxml_node_t *child = first_element(element); child; child = next_element(child)) {
            const char *cname = mxmlGetElement(child);
            if (!strcmp(cname, "param")) {
                TRFParam *p = new_param();
                if (!p) {
                    rc = -1;
                    continue;
                }
                if (populateTRFparam(p, child) != 0)
                    rc = -1;
                COPY_FIELD(p->access_list, DEFAULT_ACCESS_LIST);
                p->parent = obj;
                insert_param(obj, p);
            } else if (!strcmp(cname, "obj")) {
                TRFObject *sub = new_object();
                if (!sub) {
                    rc = -1;
                    break;
                }
                sub->parent = obj;
                // The child is linked before it is filled, so even a failed build leaves every
                // node reachable for free_object_tree.
                obj->next_layer = sub;
                if (create_param_tree(sub, child) != 0)
                    rc = -1;
                // The recursive call has already taken this obj and all its later siblings, so the
                // loop must end. For the same reason a param element has to stand ahead of the
                // nested objects of its parent.
                break;
            } else {
                break;
            }
        }
        mxml_node_t *sibling = next_element(element);
        if (!sibling)
            return rc;
        TRFObject *next = new_object();
        if (!next)
            return -1;
        // A sibling shares the parent, and this has to be set before the next pass calls
        // populateTRFObject.
        next->parent = obj->parent;
        obj->next = next;
        obj = next;
        element = sibling;
    }
}

int get_attr_value(mxml_node_t *element, char *setting)
{
    const char *value = get_attr(element, "name");
    if (!value) {
        LOG(MOD_TRF, 1, "Find Name node in the xml tree fail\n");
        return -1;
    }
    // An overlong value is refused, not cut; the longest one accepted is DEV_FUNC_NAME_LEN - 1
    // characters.
    if (strlen(value) >= DEV_FUNC_NAME_LEN) {
        LOG(MOD_TRF, 1, "Input func name characters number must < %d\n", DEV_FUNC_NAME_LEN);
        return -1;
    }
    copy_field(setting, DEV_FUNC_NAME_LEN, value);
    return 0;
}

int get_dev_func_name(mxml_node_t *doc)
{
    // Reading starts at the first element whose name contains "lib" and covers it and its later
    // siblings; elements ahead of it are not looked at.
    mxml_node_t *lib = find_element(doc, "lib");
    if (!lib) {
        LOG(MOD_TRF, 1, "Find Lib node in the xml tree fail\n");
        return -1;
    }
    for (mxml_node_t *e = lib; e; e = next_element(e)) {
        const char *name = mxmlGetElement(e);
        const dev_func_entry *entry = nullptr;
        for (const dev_func_entry &d : dev_func_table)
            if (!strcmp(d.element, name))
                entry = &d;
        // An unknown element fails the whole build, so a new setting in param.xml needs its table
        // entry first.
        if (!entry) {
            LOG(MOD_TRF, 1, "name %s is wrong!\n", name);
            return -1;
        }
        if (get_attr_value(e, entry->setting) != 0) {
            LOG(MOD_TRF, 1, "get attr value fail\n");
            return -1;
        }
    }
    return 0;
}

/* Instance numbers of an enumerated table, from its obj_instance_func. */
int dev_object_func(TRFObject *object)
{
    if (object->max <= 0)
        return 0; /* no room for any instance */
    // The buffer has max entries, all zero at first. The device function writes instance numbers
    // into it, and entries that stay 0 are skipped below.
    int *buf = static_cast<int *>(calloc(static_cast<size_t>(object->max), sizeof(int)));
    if (!buf) {
        LOG(MOD_TRF, 1, "malloc memory obj_tmp fail!\n");
        return -1;
    }
    int rc = 0;
    auto fn = reinterpret_cast<dev_instance_fn>(dev_lookup(object->obj_instance_func));
    if (!fn || fn(buf, object->locate, object->max) != 0) {
        LOG(MOD_TRF, 1, "get instance_num fail!\n");
        rc = -1;
    }
    for (int i = 0; i < object->max; i++) {
        // A number listed twice makes add_object_tree fail the second time, which turns the result
        // into -1 while the remaining numbers are still added.
        if (buf[i] != 0 && add_object_tree(buf[i], object) != 0) {
            LOG(MOD_TRF, 1, "add object %d fail!\n", buf[i]);
            rc = -1;
        }
    }
    free(buf);
    return rc;
}

/*
 * Copies source (and, unless it is a template, its following siblings)
 * into copy below parent; n, when not 0, is the new instance's number.
 * Instances that follow a nested template are never copied.
 */
int add_sub_object(const TRFObject *source, TRFObject *copy, TRFObject *parent, int n)
{
    for (;;) {
        // The plain copy brings over name, flags and function names, but also the source's links.
        // Those are cleared before anything can fail; otherwise two objects would own the same
        // children and parameters, and the cleanup in add_object_tree would free the template's.
        memcpy(copy, source, sizeof(TRFObject));
        memcpy(copy->locate, parent->locate, sizeof(copy->locate));
        copy->parent = parent;
        copy->next = nullptr;
        copy->next_layer = nullptr;
        copy->params = nullptr;
        // With a parent locate starting 2, 0 and n = 5 the copy gets 2, 5. Nested objects are
        // called with n = 0 and inherit both numbers through their parent.
        if (n != 0)
            locate_push(copy->locate, n);
        for (const TRFParam *sp = source->params; sp; sp = sp->next) {
            TRFParam *p = new_param();
            if (!p)
                return -1;
            // Instances take over the template's current attributes, such as noti and access_list,
            // along with the names.
            memcpy(p, sp, sizeof(TRFParam));
            p->next = nullptr;
            p->parent = copy;
            insert_param(copy, p);
        }
        if (source->next_layer) {
            TRFObject *sub = new_object();
            if (!sub)
                return -1;
            // Linked before the recursion so that a partly built branch is still found by
            // tr_free_obj.
            copy->next_layer = sub;
            if (add_sub_object(source->next_layer, sub, copy, 0) != 0) {
                LOG(MOD_TRF, 1, "add sub object fail!\n");
                return -1;
            }
        }
        // The outermost call starts at a template and so stops here after one object, leaving the
        // table's existing instances out of the copy.
        if (source->name[0] == '0' || !source->next)
            return 0;
        TRFObject *next = new_object();
        if (!next) {
            LOG(MOD_TRF, 1, "malloc memory trobj_tmp fail!\n");
            return -1;
        }
        copy->next = next;
        copy = next;
        source = source->next;
        // Only the first object of a call may carry the new number.
        n = 0;
    }
}

void clear_dev_func_settings()
{
    for (const dev_func_entry &d : dev_func_table)
        memset(d.setting, 0, DEV_FUNC_NAME_LEN);
}

} // namespace

void insert_param(TRFObject *object, TRFParam *param)
{
    // param_search finds parameters through the name index, so the index is reset whenever a list
    // changes.
    name_index_reset();
    if (!object->params) {
        param->next = nullptr;
        object->params = param;
        return;
    }
    // The first parameter stays in front and each later one goes directly behind it: inserting A,
    // B, C, D gives A, D, C, B. Copying that list in add_sub_object yields A, B, C, D again.
    param->next = object->params->next;
    object->params->next = param;
}

int object_instance_number(const TRFObject *object)
{
    // Gives 0 both for named objects and for the template "0", so a result above 0 means a real
    // instance.
    return isdigit(static_cast<unsigned char>(object->name[0])) ? parse_int(object->name) : 0;
}

bool object_writable(const TRFObject *object)
{
    if (!object)
        return false;
    if (object_instance_number(object) > 0)
        return object->parent && obj_rw_acs(object->parent->rw);
    return obj_rw_acs(object->rw);
}

// Frees object together with all its following siblings and everything below them. To remove a
// single instance use del_object, which does not follow next.
void tr_free_obj(TRFObject *object)
{
    name_index_reset();
    while (object) {
        TRFObject *next = object->next;
        tr_free_obj(object->next_layer);
        free_params(object->params);
        free(object);
        object = next;
    }
}

void free_object_tree()
{
    name_index_reset();
    // root is static, so its branches are freed and the record itself is only zeroed, ready for
    // another init_object_tree.
    tr_free_obj(root.next_layer);
    tr_free_obj(root.next);
    free_params(root.params);
    memset(&root, 0, sizeof(root));
    clear_dev_func_settings();
}

// The steps depend on each other: instances are copied from templates, so the tree must be
// complete before init_multi_obj runs. On failure, whatever was built stays linked under root,
// where free_object_tree can release it.
int init_object_tree()
{
    name_index_reset();
    FILE *f = fopen(param_conf_path, "r");
    if (!f) {
        LOG(MOD_TRF, 1, "open param.xml file failed\n");
        return -1;
    }
    mxml_node_t *node = Loadfile_to_memory(f);
    fclose(f);
    if (!node) {
        LOG(MOD_TRF, 1, "load param.xml file failed\n");
        return -1;
    }
    LOG(MOD_TRF, 4, "param.xml %s loaded\n", param_conf_path);
    mxml_node_t *top = find_element(node, "obj");
    if (!top) {
        LOG(MOD_TRF, 1, "Find OBJ node in the xml tree fail\n");
        mxmlDelete(node);
        return -1;
    }
    int rc = 0;
    if (create_param_tree(&root, top) != 0) {
        LOG(MOD_TRF, 1, "build object structure failed\n");
        rc = -1;
    }
    if (rc == 0 && get_dev_func_name(node) != 0)
        rc = -1;
    // The records hold copies of all texts taken from the document, so it can go now, whether or
    // not the build succeeded.
    mxmlDelete(node);
#ifdef __GLIBC__
    /* The document's pages lie between the tree's records; hand them back
     * so that only the records stay resident. */
    malloc_trim(0);
#endif
    if (rc != 0)
        return -1;
    if (init_multi_obj(&root) != 0) {
        LOG(MOD_TRF, 1, "init multi object fail!\n");
        return -1;
    }
    /* Attributes the ACS changed earlier override the param.xml defaults. */
    if (apply_attr_conf() != 0)
        return -1;
    LOG(MOD_TRF, 4, "object tree built\n");
    return 0;
}

int init_multi_obj(TRFObject *object)
{
    int rc = 0;
    for (; object; object = object->next) {
        if ((object->rw == OBJ_RW_ENUMERATED || object->rw == OBJ_RW_DEVICE) && object->parent &&
            object->parent->name[0] != '0' &&
            !isdigit(static_cast<unsigned char>(object->name[0]))) {
            if (dev_object_func(object) != 0)
                rc = -1;
        }
        if (init_multi_obj(object->next_layer) != 0)
            rc = -1;
    }
    return rc;
}

// n must not be 0, the template's number; the scan below starts behind the template and would not
// notice the clash. Both callers in the agent's code here filter it out.
int add_object_tree(int n, TRFObject *object)
{
    TRFObject *tmpl = object ? object->next_layer : nullptr;
    if (!tmpl || tmpl->name[0] != '0') {
        LOG(MOD_TRF, 1, "config file fault first name is '0'!\n");
        return -1;
    }
    // The scan looks for a duplicate and also finds the tail, so instances stand in the order they
    // were added, not sorted by number.
    TRFObject *last = tmpl;
    for (TRFObject *c = tmpl->next; c; c = c->next) {
        if (parse_int(c->name) == n) {
            LOG(MOD_TRF, 1, "This instance number is eixst in tree:%d!\n", n);
            return -1;
        }
        last = c;
    }
    TRFObject *copy = new_object();
    if (!copy)
        return -1;
    // The copy is linked only after it is complete. Until then it has no siblings, so tr_free_obj
    // removes just the unfinished instance.
    if (add_sub_object(tmpl, copy, object, n) != 0) {
        LOG(MOD_TRF, 1, "call add sub object fail!\n");
        tr_free_obj(copy);
        return -1;
    }
    // Up to here the copy still bears the template's name "0".
    snprintf(copy->name, sizeof(copy->name), "%d", n);
    last->next = copy;
    name_index_reset();
    LOG(MOD_TRF, 4, "instance %d added under %s\n", n, object->name);
    return 0;
}

// instance must be a child of parent behind the first one: the loop checks only next links, so it
// cannot unlink the first child, which is the template in a table. The pointer is invalid after
// the call.
void del_object(TRFObject *parent, TRFObject *instance)
{
    if (!parent || !instance)
        return;
    name_index_reset();
    // Passing the children and not the instance itself keeps tr_free_obj away from the instance's
    // siblings.
    tr_free_obj(instance->next_layer);
    instance->next_layer = nullptr;
    for (TRFObject *c = parent->next_layer; c; c = c->next) {
        if (c->next == instance) {
            c->next = instance->next;
            break;
        }
    }
    LOG(MOD_TRF, 4, "have deleted object!\n");
    free_params(instance->params);
    free(instance);
}

// Returns a TRFObject for a path ending in a dot and a TRFParam otherwise; the caller must cast
// accordingly, which search_object and search_param take care of. A null path means the root, an
// empty one is an error.
void *param_search(const char *path)
{
    if (!path)
        return &root;
    if (!*path) {
        LOG(MOD_TRF, 1, "Find params failed!\n");
        return nullptr;
    }
    // The longest path accepted is PARAM_PATH_LEN - 1 characters, so the copy below always has
    // room for the NUL.
    size_t len = strnlen(path, PARAM_PATH_LEN);
    if (len >= PARAM_PATH_LEN)
        return nullptr;
    char buf[PARAM_PATH_LEN];
    memcpy(buf, path, len + 1);

    const char *top = tr181 ? "Device" : "InternetGatewayDevice";
    size_t first = strcspn(buf, ".");
    // The lengths are compared as well, so a mere beginning of the top name such as "Dev" does not
    // match.
    if (first != strlen(top) || strncmp(buf, top, first) != 0) {
        if (tr181)
            LOG(MOD_TRF, 2, "tr181 Device is not match string=%s\n", buf);
        else
            LOG(MOD_TRF, 2, "Device is not match  string=%s\n", buf);
        return nullptr;
    }
    if (buf[0] == '.' || strstr(buf, "..")) {
        LOG(MOD_TRF, 2, "wrong parameter path\n");
        return nullptr;
    }
    // "Device.A.1.B" has three dots, so the loop below makes two passes, for "A" and "1", and
    // leaves label at "B". "Device.A.1." makes the same two passes and ends with an empty label,
    // giving the object itself.
    int dots = 0;
    for (const char *p = buf + 1; *p; p++)
        dots += *p == '.';
    bool object_path = buf[len - 1] == '.';
    if (dots == 0)
        return nullptr;

    TRFObject *obj = &root;
    char *label = buf + first + 1;
    // With a single dot the target is the root or one of its own parameters, and there is nothing
    // to walk.
    if (dots > 1) {
        TRFObject *list = root.next_layer;
        for (int i = 0; i < dots - 1; i++) {
            char *dot = strchr(label, '.');
            *dot = '\0';
            TRFObject *found = nullptr;
            // The template is never reachable by path, neither itself nor anything below it.
            if (strcmp(label, "0") != 0)
                found = name_index_child(obj, label);
            if (!found) {
                LOG(MOD_TRF, 2, "layer search parameter path error\n");
                return nullptr;
            }
            obj = found;
            list = found->next_layer;
            label = dot + 1;
            // The object found has no children although more labels follow; for the last label
            // that is fine.
            if (!list && i < dots - 2) {
                LOG(MOD_TRF, 2, "layer search parameter path error\n");
                return nullptr;
            }
        }
    }
    if (object_path) {
        LOG(MOD_TRF, 4, "object search success\n");
        return obj;
    }
    if (TRFParam *p = name_index_param(obj, label)) {
        LOG(MOD_TRF, 4, "parameter in full path has find\n");
        return p;
    }
    LOG(MOD_TRF, 2, "parameter in full path is not found\n");
    return nullptr;
}

TRFObject *search_object(const char *path)
{
    // The final dot is what makes param_search return an object, so this test is needed for the
    // cast below. A null path passes through and yields the root.
    if (path && (!*path || path[strlen(path) - 1] != '.'))
        return nullptr;
    return static_cast<TRFObject *>(param_search(path));
}

TRFParam *search_param(const char *path)
{
    // Here a null path is refused, as param_search would answer it with the root object, which is
    // no TRFParam.
    if (!path || !*path || path[strlen(path) - 1] == '.')
        return nullptr;
    return static_cast<TRFParam *>(param_search(path));
}
