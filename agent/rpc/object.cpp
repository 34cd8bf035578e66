/*
 * object: AddObject and DeleteObject.
 *
 * The device's store records of the change and the ParameterKey go in one
 * store transaction: a later step that fails (the ParameterKey refused, the
 * store full) drops the whole, and a power cut leaves all or nothing. What
 * the device did outside its store is its own; the tree follows what the
 * library reports at the next start (tables with rw 2 are enumerated from
 * it).
 */
#include "rpc/object.h"

#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "model/param_attri.h"
#include "runtime/cwmp_fault.h"
#include "runtime/global_res.h"
#include "runtime/kill_point.h"
#include "runtime/logger.h"
#include "session/soapgen.h"
#include "session/cpe_task_list.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tavel.h>

// Turns an AddObject or DeleteObject request into one call of the table's device function and the
// matching change in the parameter tree. Both handlers parse the two arguments, resolve and check
// the path, call the device, store the ParameterKey and only then build the answer. The checks on
// path, access and room come before the device call because that call is not taken back on a later
// error. The device's result becomes a status of 0 or 1, which goes into the response and also
// tells the key step whether a reboot task is already queued.
static const char LOG_UNIT[] = "object";

namespace
{

int fault(const char *method_name, int code)
{
    // A fault envelope counts as an answer, so the handler returns 0 once it is built and -1 only
    // when it cannot be.
    return gen_method_fault(xmlroot, method_name, code) ? 0 : -1;
}

/* Status 1 asks for a restart after the session: the "dev_reboot" task. */
int status_of_device_result(int result, int *status)
{
    if (result == DEV_OK) {
        *status = 0;
        return 0;
    }
    if (result == DEV_REBOOT) {
        if (add_task_list("dev_reboot", nullptr) != 0) {
            LOG(MOD_SESSION, 1, "add task list error\n");
            return CWMP_INTERNAL_ERROR;
        }
        *status = 1;
        return 0;
    }
    return CWMP_INTERNAL_ERROR;
}

bool is_instance(const TRFObject *object)
{
    // Instances are named by their number, so the first character decides: "3" is an instance,
    // "Hosts" is not.
    return isdigit(static_cast<unsigned char>(object->name[0])) != 0;
}

/* A table (a multi-instance object) is an object whose first child is the
 * template "0". */
bool is_table(const TRFObject *object)
{
    return !is_instance(object) && object->next_layer && strcmp(object->next_layer->name, "0") == 0;
}

} // namespace

int get_argument_val(mxml_node_t *method, char *object_name, char *parameter_key)
{
    if (!mxmlGetFirstChild(method)) {
        LOG(MOD_SESSION, 1, "empty method body\n");
        return -1;
    }
    bool have_name = false, have_key = false;
    // The arguments may come in either order, and elements with other names are passed over.
    for (mxml_node_t *c = mxmlGetFirstChild(method); c && !(have_name && have_key);
         c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        const char *tag = mxmlGetElement(c);
        const char *text = mxmlGetOpaque(c);
        // A substring match also accepts a tag that carries a namespace prefix.
        if (strstr(tag, "ObjectName")) {
            if (!text || !*text) {
                LOG(MOD_SESSION, 1, "argument ObjectName is empty\n");
                return -1;
            }
            // Refused instead of cut, since a shortened path could name a different object. The
            // limit leaves room for the terminator.
            if (strlen(text) >= PARAM_PATH_LEN) {
                LOG(MOD_SESSION, 1, "ObjectName longer than %d\n", PARAM_PATH_LEN - 1);
                return -1;
            }
            copy_field(object_name, PARAM_PATH_LEN, text);
            have_name = true;
        } else if (strstr(tag, "ParameterKey")) {
            // The key, unlike the name, may be empty and is cut to fit its buffer.
            copy_field(parameter_key, OBJECT_KEY_LEN, text ? text : "");
            have_key = true;
        }
    }
    if (!have_name || !have_key) {
        LOG(MOD_SESSION, 1, "Only have one argument or none in ACS request\n");
        return -1;
    }
    return 0;
}

/* One store transaction around the device's part of a request: dropped
 * unless committed. */
struct store_change {
    int h = open_tavel(0, 0);
    bool open = h >= 0 && tavel_begin(h) == 0;
    store_change() = default;
    store_change(const store_change &) = delete;
    store_change &operator=(const store_change &) = delete;
    ~store_change()
    {
        abort();
        close_tavel(h);
    }
    bool commit()
    {
        if (!open)
            return true; /* no transaction: written as it went */
        open = false;
        if (tavel_commit(h) == 0)
            return true;
        LOG(MOD_SESSION, 1, "The store can't take the change: %s\n", strerror(errno));
        return false;
    }
    void abort()
    {
        if (open)
            tavel_abort(h);
        open = false;
    }
};

int set_param_key_device(int status, const char *parameter_key, const char *method_name)
{
    char key[OBJECT_KEY_LEN];
    copy_field(key, sizeof(key), parameter_key ? parameter_key : "");
    int rc = call_dev_func(pk_dev_func, 1, key, nullptr);
    int code = 0;
    if (rc == DEV_OK) {
        return 0;
    } else if (rc == DEV_REBOOT) {
        if (status != 0 || add_task_list("dev_reboot", nullptr) == 0)
            return 0;
        LOG(MOD_SESSION, 1, "add task list error\n");
        code = CWMP_INTERNAL_ERROR;
    } else if (rc == DEV_INVALID) {
        LOG(MOD_SESSION, 1, "set param_key value invalid !\n");
        code = CWMP_INVALID_PARAMETER_VALUE;
    } else {
        LOG(MOD_SESSION, 1, "set param_key unknown error!\n");
        code = CWMP_INTERNAL_ERROR;
    }
    return gen_method_fault(xmlroot, method_name, code) ? 1 : -1;
}

int process_addobj(mxml_node_t *method)
{
    static const char M[] = "AddObject";
    char name[PARAM_PATH_LEN] = "";
    char key[OBJECT_KEY_LEN] = "";
    if (get_argument_val(method, name, key) != 0)
        return fault(M, CWMP_INVALID_PARAMETER_NAME);
    size_t len = strlen(name);
    if (name[len - 1] != '.') {
        LOG(MOD_SESSION, 1, "ObjectName is not a partial name\n");
        return fault(M, CWMP_INVALID_PARAMETER_NAME);
    }
    /* TR-069: an ObjectName that names no multi-instance object is an
     * invalid name (9005); a table the ACS may not add to (fixed, or one
     * whose instances only the device makes) refuses the request (9001). */
    TRFObject *table = search_object(name);
    if (!table || !is_table(table)) {
        LOG(MOD_SESSION, 1, "Object path is invalid!\n");
        return fault(M, CWMP_INVALID_PARAMETER_NAME);
    }
    if (!obj_rw_acs(table->rw))
        return fault(M, CWMP_REQUEST_DENIED);
    TRFObject *tmpl = table->next_layer;
    int count = 0;
    for (TRFObject *c = tmpl->next; c; c = c->next)
        count++;
    if (count >= table->max) {
        LOG(MOD_SESSION, 1,
            "device exist multi object num is equal to or more than max isntance!\n");
        return fault(M, CWMP_RESOURCES_EXCEEDED);
    }
    /* The device's records of the new instance and the ParameterKey are
     * stored together or not at all. */
    store_change change;
    int number = 0;
    int result = call_dev_func(table->obj_dev_func, 0, &number, table->locate);
    int status = 0;
    int code = status_of_device_result(result, &status);
    if (code != 0) {
        LOG(MOD_SESSION, 1, "add object to device fail!\n");
        return fault(M, code);
    }
    /* The template is "0": a library answering 0 (or less) named no instance. */
    if (number <= 0) {
        LOG(MOD_SESSION, 1, "instance %d cannot join the tree\n", number);
        return fault(M, CWMP_INTERNAL_ERROR);
    }
    int rc = set_param_key_device(status, key, M);
    if (rc != 0)
        return rc == 1 ? 0 : -1;
    if (!change.commit())
        return fault(M, CWMP_INTERNAL_ERROR);
    if (add_object_tree(number, table) != 0) {
        LOG(MOD_SESSION, 1, "instance %d cannot join the tree\n", number);
        return fault(M, CWMP_INTERNAL_ERROR);
    }
    mxml_node_t *m = gen_soap_frame("AddObjectResponse");
    mxml_node_t *n = m ? mxmlNewElement(m, "InstanceNumber") : nullptr;
    mxml_node_t *s = n && mxmlNewInteger(n, number) ? mxmlNewElement(m, "Status") : nullptr;
    if (!s || !mxmlNewInteger(s, status))
        return -1;
    LOG(MOD_SESSION, 3, "AddObject %s%d. status %d\n", name, number, status);
    return 0;
}

int process_delobj(mxml_node_t *method)
{
    static const char M[] = "DeleteObject";
    char name[PARAM_PATH_LEN] = "";
    char key[OBJECT_KEY_LEN] = "";
    if (get_argument_val(method, name, key) != 0)
        return fault(M, CWMP_INVALID_PARAMETER_NAME);
    size_t len = strlen(name);
    TRFObject *instance = name[len - 1] == '.' ? search_object(name) : nullptr;
    if (!instance || !is_instance(instance)) {
        LOG(MOD_SESSION, 1, "delete object path is invalid!\n");
        return fault(M, CWMP_INVALID_PARAMETER_NAME);
    }
    int number = atoi(instance->name);
    /* The table: the path without its last segment "N.". */
    std::string table_path(name, len - 1);
    size_t dot = table_path.rfind('.');
    TRFObject *table =
        dot == std::string::npos ? nullptr : search_object(table_path.substr(0, dot + 1).c_str());
    if (!table) {
        LOG(MOD_SESSION, 1, "delete object path is invalid!\n");
        return fault(M, CWMP_INVALID_PARAMETER_NAME);
    }
    if (!obj_rw_acs(table->rw))
        return fault(M, CWMP_REQUEST_DENIED);
    /* The instance's attributes go before the device deletes it: a power
     * cut in between then leaves an instance with default attributes, never
     * attributes naming an instance that is gone. When the device refuses,
     * they are put back. */
    int saved_count = 0;
    TR_param_attr *saved = nullptr;
    if (read_attr_conf(ATTR_OP_RECORDS, &saved_count, &saved) != 0 ||
        del_attri_conf(name, instance) != 0) {
        free(saved);
        LOG(MOD_SESSION, 1, "delete parameter path in attri_conf fail!\n");
        return fault(M, CWMP_INTERNAL_ERROR);
    }
    kill_point("delete-object-attributes-removed");
    /* The device's removal of the instance's records and the ParameterKey
     * are stored together or not at all; when either fails, the
     * attributes are put back. */
    store_change change;
    int result = call_dev_func(table->obj_dev_func, 1, &number, instance->locate);
    int status = 0;
    int code = status_of_device_result(result, &status);
    int rc = 0;
    if (code == 0) {
        rc = set_param_key_device(status, key, M);
        if (rc == 0 && !change.commit())
            code = CWMP_INTERNAL_ERROR;
    } else {
        LOG(MOD_SESSION, 1, "Delete object to device fail\n");
    }
    if (code != 0 || rc != 0) {
        change.abort();
        if (write_attr_conf(ATTR_OP_RECORDS, saved_count, saved) != 0)
            LOG(MOD_SESSION, 1, "attributes of %s not restored\n", name);
        free(saved);
        if (rc != 0)
            return rc == 1 ? 0 : -1;
        return fault(M, code);
    }
    free(saved);
    del_object(table, instance);
    mxml_node_t *m = gen_soap_frame("DeleteObjectResponse");
    mxml_node_t *s = m ? mxmlNewElement(m, "Status") : nullptr;
    if (!s || !mxmlNewInteger(s, status))
        return -1;
    LOG(MOD_SESSION, 3, "DeleteObject %s status %d\n", name, status);
    return 0;
}
