/*
 * TRF_param: the parameter tree, read once from param.xml at start-up.
 *
 * The tree holds names, flags and instance numbers, never values: every
 * parameter and every table names a device library function that reads or
 * writes the real thing. `root` is the top object; everything below it is
 * heap-allocated and owned by its parent (children through `next_layer`,
 * siblings through `next`, parameters through `params`).
 *
 * Locking: the build runs before any other thread exists and takes no lock.
 * Afterwards every reader and writer of the tree and of its records holds
 * `tree_lock` (global_res); none of the functions here takes it.
 *
 * Widths are part of the records' behaviour: every copy into a field is
 * bounded by the field's width, and param.xml values longer than a field are
 * refused at load time.
 */
#ifndef ORVANE_TRF_PARAM_H
#define ORVANE_TRF_PARAM_H

#include <string>
#include <utility>
#include <vector>

#define OBJ_NAME_LEN 28      /* TRFObject.name: at most 27 characters */
#define OBJ_FUNC_LEN 30      /* obj_dev_func, obj_instance_func: at most 29 */
#define PARAM_NAME_LEN 60    /* TRFParam.name: at most 59 */
#define PARAM_FUNC_LEN 150   /* TRFParam.dev_func: at most 149 */
#define ACCESS_LIST_LEN 66   /* TRFParam.access_list */
#define LOCATE_NUM 4         /* instance levels recorded in locate */
#define DEV_FUNC_NAME_LEN 50 /* each device function setting: at most 49 */
#define PARAM_PATH_LEN 256   /* a path is at most 255 characters */
#define DEFAULT_ACCESS_LIST "Subscriber"

struct TRFParam;

/* An object's rw: who may add and delete instances of a table. */
enum obj_rw {
    OBJ_RW_FIXED = 0,      /* nobody: a named object or a fixed table */
    OBJ_RW_ACS = 1,        /* the ACS (AddObject, DeleteObject) and the device */
    OBJ_RW_ENUMERATED = 2, /* as OBJ_RW_ACS, the instances read from the device at start */
    OBJ_RW_DEVICE = 3,     /* the device alone (hosts it sees, interfaces it has), the
                            * instances read from it at start; not writable for the ACS */
};
/* Whether the ACS may add to the table (or delete its instances). */
inline bool obj_rw_acs(int rw)
{
    return rw == OBJ_RW_ACS || rw == OBJ_RW_ENUMERATED;
}

struct TRFObject {
    char name[OBJ_NAME_LEN];
    int rw;  /* OBJ_RW_*: who adds and deletes its instances */
    int max; /* most instances; size of the obj_instance_func buffer */
    int locate[LOCATE_NUM];
    TRFParam *params;
    TRFObject *parent;
    TRFObject *next_layer;
    TRFObject *next;
    char obj_dev_func[OBJ_FUNC_LEN];
    char obj_instance_func[OBJ_FUNC_LEN];
};

struct TRFParam {
    char name[PARAM_NAME_LEN];
    char type; /* s u i b d B */
    int rw;    /* 0 read-only, 1 write-only, other read-write */
    int noti;
    int noti_rw;
    char dev_func[PARAM_FUNC_LEN];
    char access_list[ACCESS_LIST_LEN];
    TRFParam *next;
    TRFObject *parent;
    /* From the optional `inform` attribute (after noti_rw): the data model
     * forces the parameter into every Inform. */
    int forced_inform;
};

/* The top object ("InternetGatewayDevice" or "Device"). */
extern TRFObject root;

/* Device function settings from the device function list of param.xml. */
extern char dev_lib_path[DEV_FUNC_NAME_LEN];
extern char first_install_func[DEV_FUNC_NAME_LEN];
extern char manu_dev_func[DEV_FUNC_NAME_LEN];
extern char oui_dev_func[DEV_FUNC_NAME_LEN];
extern char class_dev_func[DEV_FUNC_NAME_LEN];
extern char serial_dev_func[DEV_FUNC_NAME_LEN];
extern char pk_dev_func[DEV_FUNC_NAME_LEN];
extern char get_upfig[DEV_FUNC_NAME_LEN];
extern char get_uplog[DEV_FUNC_NAME_LEN];
extern char dev_sysflashsizeget_func[DEV_FUNC_NAME_LEN];
extern char dev_killallapps_func[DEV_FUNC_NAME_LEN];
extern char dev_parseimagedata_func[DEV_FUNC_NAME_LEN];
extern char dev_writestreamtoflash_func[DEV_FUNC_NAME_LEN];
extern char dev_writestreamtoflash_web_func[DEV_FUNC_NAME_LEN];
extern char dev_flashimage_func[DEV_FUNC_NAME_LEN];
extern char dev_reboot_func[DEV_FUNC_NAME_LEN];
/* Transfer settings of the device function list, as text ("" when not
 * given): overall deadline of a transfer in seconds, minimum rate in bytes
 * per second, upload size limit in bytes, upload method (PUT or POST). */
extern char transfer_deadline_setting[DEV_FUNC_NAME_LEN];
extern char transfer_min_rate_setting[DEV_FUNC_NAME_LEN];
extern char upload_limit_setting[DEV_FUNC_NAME_LEN];
extern char upload_method_setting[DEV_FUNC_NAME_LEN];
extern char ca_cert_path[DEV_FUNC_NAME_LEN];
extern char client_cert_path[DEV_FUNC_NAME_LEN];
extern char client_key_path[DEV_FUNC_NAME_LEN];
extern char wan_dev_func[DEV_FUNC_NAME_LEN];
extern char dev_sys_cmd[DEV_FUNC_NAME_LEN];
extern char dev_factoryreset_func[DEV_FUNC_NAME_LEN];
extern char dev_diagnostic_func[DEV_FUNC_NAME_LEN];

/*
 * Signature of an obj_instance_func: fills `buf` (max ints, zeroed) with the
 * existing instance numbers of the table at `locate`. The agent also passes
 * max as a third argument so that a library can bound its writes; a library
 * that reads only two arguments is called correctly all the same.
 */
typedef int (*dev_instance_fn)(int *buf, int *locate, int max);

/* Builds the tree and the device function settings from param_conf_path.
 * 0, or -1 after every fault of the file has been logged. */
int init_object_tree();

/* Releases the whole tree and clears root and the settings, so that
 * init_object_tree can run again (tests, tools). */
void free_object_tree();

/*
 * Resolves a path: a TRFObject* for a path ending in ".", a TRFParam* for
 * any other path, nullptr when not found; a null path is the root. The two
 * typed forms below check the kind by the path's last character.
 */
void *param_search(const char *path);
TRFObject *search_object(const char *path);
TRFParam *search_param(const char *path);

/* Adds instance n under the multi-instance object (copy of its template). */
int add_object_tree(int n, TRFObject *object);
/* Unlinks instance from parent's child list and releases it. */
void del_object(TRFObject *parent, TRFObject *instance);
/* Releases object, its following siblings and everything below them. */
void tr_free_obj(TRFObject *object);
/* Start-up enumeration of the instances below object through the library. */
int init_multi_obj(TRFObject *object);

/* Parameter list rule: the first becomes the head, each further one goes
 * directly after the head. */
void insert_param(TRFObject *object, TRFParam *param);

/* An instance's number: the decimal value of its name's leading digits
 * (0 for the template "0" and for named objects). */
int object_instance_number(const TRFObject *object);

/* Writable as GetParameterNames reports it. For an object it says whether
 * the ACS may use AddObject (a table) or DeleteObject (an instance) on it:
 * a table or named object by its own rw (obj_rw_acs), an instance by its
 * table's, since DeleteObject of an instance is refused exactly when its
 * table's rw does not let the ACS change it. */
bool object_writable(const TRFObject *object);

/* The walk of a whole-tree answer: the object and its later siblings (a
 * table's template, instance "0", left out), each handed to visit with its
 * full path, then the sub-objects of each, the last sibling's first: the
 * order the answers have always listed them in. The recursion goes only as
 * deep as the tree, not once per sibling. Stops at the first non-zero
 * result of visit and returns it. */
template <typename Visit>
int walk_objects(TRFObject *object, const std::string &prefix, Visit &visit)
{
    std::vector<std::pair<TRFObject *, std::string>> siblings;
    for (;;) {
        if (object && object->name[0] == '0')
            object = object->next;
        if (!object)
            break;
        std::string path = prefix + object->name + ".";
        int rc = visit(object, path);
        if (rc != 0)
            return rc;
        siblings.emplace_back(object, std::move(path));
        object = object->next;
    }
    for (auto s = siblings.rbegin(); s != siblings.rend(); ++s) {
        int rc = walk_objects(s->first->next_layer, s->second, visit);
        if (rc != 0)
            return rc;
    }
    return 0;
}

#endif
