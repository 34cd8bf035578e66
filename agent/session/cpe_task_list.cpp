/*
 * cpe_task_list: the task list run at session end, its order rules, the
 * big-endian task file and the handlers of the tasks without arguments.
 *
 * The list is a circular doubly linked list headed by cpe_task_list_head;
 * the order from the head is the order of execution. Only one thread uses
 * it at a time (start-up main thread, then the session handler thread), so
 * it has no lock. Every node owns its argument record.
 */
#include "session/cpe_task_list.h"

#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "model/param_attri.h"
#include "runtime/atomic_file.h"
#include "runtime/fr_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/diag_run.h"
#include "session/event.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tavel.h>
#include <unistd.h>

static const char LOG_UNIT[] = "cpe_task_list";

cpe_task_node cpe_task_list_head = {{0}, nullptr, &cpe_task_list_head, &cpe_task_list_head};
int download_at_once_flag;
task_handler handle_download_fn;
task_handler handle_upload_fn;
dl_persist_fn persist_deferred_download;

static const char *const task_kinds[] = {"dev_diagnostic", "trf_download", "dev_reboot",
                                         "trf_upload", "factory_reset"};

static bool known_kind(const char *name)
{
    for (const char *k : task_kinds)
        if (strcmp(k, name) == 0)
            return true;
    return false;
}

static void link_before(cpe_task_node *node, cpe_task_node *at)
{
    node->next = at;
    node->prev = at->prev;
    at->prev->next = node;
    at->prev = node;
}

void remove_task_node(cpe_task_node *node)
{
    if (!node || node == &cpe_task_list_head)
        return;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    free(node->func_param_struct);
    free(node);
}

int init_task_list()
{
    if (cpe_task_list_head.next && cpe_task_list_head.next != &cpe_task_list_head)
        destroy_task_list();
    cpe_task_list_head.next = &cpe_task_list_head;
    cpe_task_list_head.prev = &cpe_task_list_head;
    return 0;
}

int count_task_list(cpe_task_node *head)
{
    int n = 0;
    for (cpe_task_node *t = head->next; t && t != head; t = t->next)
        n++;
    return n;
}

int add_task_list(const char *name, void *args)
{
    if (!name || !known_kind(name)) {
        LOG(MOD_TRF, 1, "Can't add task %s: unknown kind\n", name ? name : "(null)");
        free(args);
        return -1;
    }
    cpe_task_node *reboot = nullptr, *upload = nullptr;
    for (cpe_task_node *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next) {
        if (strcmp(t->name, name) == 0) {
            LOG(MOD_TRF, 3, "Task %s already exists\n", name);
            free(args);
            return 0;
        }
        if (strcmp(t->name, "dev_reboot") == 0)
            reboot = t;
        else if (strcmp(t->name, "trf_upload") == 0)
            upload = t;
    }
    auto *node = static_cast<cpe_task_node *>(calloc(1, sizeof(cpe_task_node)));
    if (!node) {
        LOG(MOD_TRF, 1, "malloc for task %s failed\n", name);
        free(args);
        return -1;
    }
    COPY_FIELD(node->name, name);
    node->func_param_struct = args;

    cpe_task_node *head = &cpe_task_list_head;
    if (!strcmp(name, "dev_reboot")) {
        link_before(node, head);
    } else if (!strcmp(name, "trf_upload")) {
        link_before(node, head->next);
    } else if (!strcmp(name, "trf_download") && download_at_once_flag == 1) {
        link_before(node, upload ? upload->next : head->next);
    } else {
        if (!strcmp(name, "trf_download") &&
            (!persist_deferred_download || persist_deferred_download(args) != 0)) {
            LOG(MOD_TRF, 1, "Write dl to dl_conf failed.\n");
            free(args);
            free(node);
            return -1;
        }
        link_before(node, reboot ? reboot : head);
    }
    LOG(MOD_TRF, 3, "Add task %s to task list\n", name);
    return 0;
}

bool task_queued(const char *name)
{
    for (cpe_task_node *t = cpe_task_list_head.next; t && t != &cpe_task_list_head; t = t->next)
        if (strcmp(t->name, name) == 0)
            return true;
    return false;
}

int destroy_task_list()
{
    if (cpe_task_list_head.next == &cpe_task_list_head)
        return -1;
    while (cpe_task_list_head.next != &cpe_task_list_head)
        remove_task_node(cpe_task_list_head.next);
    return 0;
}

static void release_list()
{
    while (cpe_task_list_head.next != &cpe_task_list_head)
        remove_task_node(cpe_task_list_head.next);
}

static bool read_all(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* The task file is replaced whole (temporary file, fsync, rename): a cut
 * write leaves the old list or the new one, never a torn file. */
static int replace_task_file(const std::string &bytes)
{
    if (replace_file(task_conf_path, bytes.data(), bytes.size(), 0600) != 0) {
        LOG(MOD_TRF, 1, "Can't write %s: %s\n", task_conf_path, strerror(errno));
        return -1;
    }
    return 0;
}

static std::string encode_task_list()
{
    int count = count_task_list(&cpe_task_list_head);
    std::string bytes;
    if (count > 0) {
        uint32_t be = htonl(static_cast<uint32_t>(count));
        bytes.append(reinterpret_cast<const char *>(&be), 4);
    }
    for (cpe_task_node *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next) {
        char rec[TASK_RECORD_LEN] = {};
        memcpy(rec, t->name, strnlen(t->name, TASK_NAME_LEN - 1));
        bytes.append(rec, sizeof(rec));
    }
    return bytes;
}

int write_task_to_file()
{
    int count = count_task_list(&cpe_task_list_head);
    std::string bytes = encode_task_list();
    release_list();
    if (replace_task_file(bytes) != 0)
        return -1;
    if (count == 0) {
        LOG(MOD_TRF, 3, "Task list is empty\n");
        return -1;
    }
    return 0;
}

/* A task that ended in the middle of a run (a transfer reported failed)
 * must not come back after a power cut, yet the tasks behind it still run
 * in this run: the file is rewritten and the list kept. */
int save_task_list()
{
    return replace_task_file(encode_task_list());
}

/* A damaged task file is replaced by an empty one, so that it is never read
 * twice and never stops a start: the tasks in it are lost, and logged. */
static int drop_task_file(int fd, const char *why)
{
    LOG(MOD_TRF, 1, "%s damaged (%s): starting with an empty task list\n", task_conf_path, why);
    release_list();
    close(fd);
    replace_task_file(std::string());
    return 2;
}

int read_task_from_file()
{
    int fd = open(task_conf_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG(MOD_TRF, 3, "Can't open %s\n", task_conf_path);
        if (replace_task_file(std::string()) == 0)
            LOG(MOD_TRF, 3, "Create %s\n", task_conf_path);
        return 2;
    }
    struct stat st = {};
    uint32_t be = 0;
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        LOG(MOD_TRF, 3, "%s holds no task count\n", task_conf_path);
        close(fd);
        return 2;
    }
    if (!read_all(fd, &be, 4))
        return drop_task_file(fd, "shorter than its task count");
    release_list();
    int count = static_cast<int32_t>(ntohl(be));
    if (count < 1) {
        close(fd);
        return 0;
    }
    /* A count the file cannot hold is damage, not a size to trust. */
    if (static_cast<uint64_t>(count) * TASK_RECORD_LEN + 4 > static_cast<uint64_t>(st.st_size))
        return drop_task_file(fd, "count larger than its records");
    for (int i = 0; i < count; i++) {
        unsigned char rec[TASK_RECORD_LEN];
        if (!read_all(fd, rec, sizeof(rec)))
            return drop_task_file(fd, "short task record");
        char name[TASK_NAME_LEN];
        memcpy(name, rec, TASK_NAME_LEN);
        name[TASK_NAME_LEN - 1] = '\0';
        if (!known_kind(name))
            return drop_task_file(fd, "unknown task");
        auto *node = static_cast<cpe_task_node *>(calloc(1, sizeof(cpe_task_node)));
        if (!node) {
            LOG(MOD_TRF, 1, "malloc for task %s failed\n", name);
            release_list();
            close(fd);
            return -1;
        }
        COPY_FIELD(node->name, name);
        link_before(node, &cpe_task_list_head);
    }
    close(fd);
    return 0;
}

int handle_reboot(cpe_task_node *node)
{
    auto fn = reinterpret_cast<dev_void_fn>(dev_lookup(dev_reboot_func));
    remove_task_node(node);
    if (!fn)
        return -1;
    LOG(MOD_TRF, 2, "Reboot the device\n");
    fn();
    return 0;
}

/* Attributes back to their defaults: attri.conf emptied, or removed when
 * it can't be rewritten (a full partition still lets a file go). */
static void reset_attributes()
{
    if (clear_attr_conf() == 0)
        return;
    if (unlink(attri_conf_path) != 0 && errno != ENOENT)
        LOG(MOD_TRF, 1, "Can't remove %s: %s\n", attri_conf_path, strerror(errno));
    else
        LOG(MOD_TRF, 2, "%s removed: every attribute is back at its default\n", attri_conf_path);
}

/* The reset is recorded before anything is removed (under way), so that a
 * cut anywhere is carried out again at the next start; the store is reset
 * in one transaction that also records the reset done. What can't be
 * written is logged and the reset goes on. 0 when the store was reset. */
static int reset_to_factory()
{
    auto fn = reinterpret_cast<dev_void_fn>(dev_lookup(dev_factoryreset_func));
    if (write_fr_conf(fr_conf_path, FR_UNDER_WAY) != 0)
        LOG(MOD_TRF, 1, "The factory reset can't be recorded before it runs\n");
    reset_attributes();
    int h = open_tavel(0, 0);
    bool txn = h >= 0 && tavel_begin(h) == 0;
    int rc = fn ? fn() : -1;
    int done = FR_DONE;
    if (rc == 0 && (h < 0 || write_tavel(h, FR_FLAG_RECORD, &done, 4, 0) != 0))
        rc = -1;
    if (txn) {
        if (rc != 0)
            tavel_abort(h);
        else if (tavel_commit(h) != 0)
            rc = -1;
    }
    close_tavel(h);
    if (rc != 0)
        LOG(MOD_TRF, 1, "The device's factory reset failed: %s\n",
            fn ? "its settings are kept whole" : "no reset function");
    /* The file follows the store's flag (read only when the store holds
     * none); a full directory keeps the older one. */
    if (replace_file(fr_conf_path, "1\0\0\0", 4, 0644) != 0)
        LOG(MOD_TRF, 1, "Can't write %s: %s\n", fr_conf_path, strerror(errno));
    if (rc != 0 && write_fr_conf(fr_conf_path, FR_DONE) != 0)
        LOG(MOD_TRF, 1, "The factory reset can't be recorded as done\n");
    return rc;
}

int handle_factoryreset(cpe_task_node *node)
{
    remove_task_node(node);
    reset_to_factory();
    /* The device restarts from its factory settings whatever could not be
     * written: its next start says so with "0 BOOTSTRAP". */
    write_task_to_file();
    dev_func(dev_reboot_func);
    return 0;
}

int finish_factory_reset()
{
    if (read_fr_conf(fr_conf_path) != FR_UNDER_WAY)
        return 0;
    LOG(MOD_TRF, 1, "A factory reset was cut: it is carried out again\n");
    reset_to_factory();
    if (read_fr_conf(fr_conf_path) == FR_UNDER_WAY) {
        /* Nothing takes the flag: restarting again would only repeat this. */
        LOG(MOD_TRF, 1, "The factory reset can't be recorded as done: start goes on\n");
        return 0;
    }
    /* Start again from the factory settings, as after the reset itself. */
    dev_func(dev_reboot_func);
    return 0;
}

int handle_diagnostic(cpe_task_node *node)
{
    /* The test runs on its own thread: the session ends, and the next ones
     * are served, while it goes on (it reports its end itself). */
    remove_task_node(node);
    return request_diagnostic();
}

/* A transfer task whose handler is not wired: dropped, the run goes on. */
static int run_transfer(task_handler fn, cpe_task_node *node)
{
    if (fn)
        return fn(node);
    LOG(MOD_TRF, 1, "No handler for task %s\n", node->name);
    remove_task_node(node);
    return -1;
}

int exec_task()
{
    int n = count_task_list(&cpe_task_list_head);
    if (n == 0) {
        LOG(MOD_TRF, 4, "Task list is empty\n");
        return 1;
    }
    for (int i = 0; i < n && cpe_task_list_head.next != &cpe_task_list_head; i++) {
        cpe_task_node *t = cpe_task_list_head.next;
        LOG(MOD_TRF, 3, "Execute task %s\n", t->name);
        if (!strcmp(t->name, "dev_diagnostic")) {
            if (handle_diagnostic(t) == 0)
                return 0;
        } else if (!strcmp(t->name, "trf_download")) {
            if (run_transfer(handle_download_fn, t) == 0)
                return 0;
        } else if (!strcmp(t->name, "dev_reboot")) {
            if (handle_reboot(t) == 0)
                return 0;
        } else if (!strcmp(t->name, "trf_upload")) {
            run_transfer(handle_upload_fn, t);
        } else if (!strcmp(t->name, "factory_reset")) {
            if (handle_factoryreset(t) == 0)
                return 0;
        } else {
            remove_task_node(t);
        }
    }
    return 0;
}

int init_unfinished_task()
{
    int rc = read_task_from_file();
    if (rc != 0)
        return rc;
    if (cpe_task_list_head.next == &cpe_task_list_head) {
        /* A file that names no task would otherwise stop every start for
         * good, as reading leaves it as it was. */
        LOG(MOD_TRF, 2, "The cpe_task_list is NULL\n");
        replace_task_file(std::string());
        return 2;
    }
    while (cpe_task_list_head.next != &cpe_task_list_head) {
        cpe_task_node *t = cpe_task_list_head.next;
        LOG(MOD_TRF, 3, "Replay task %s\n", t->name);
        if (!strcmp(t->name, "dev_diagnostic")) {
            /* The file still names the diagnostic: save what is behind it,
             * or the diagnostic would run again at every start. */
            handle_diagnostic(t);
            write_task_to_file();
            return 0;
        } else if (!strcmp(t->name, "trf_download")) {
            /* Every download is taken up by the transfer recovery from the
             * transfer state, which knows how far each got; the replayed
             * task only stands aside. */
            remove_task_node(t);
        } else if (!strcmp(t->name, "factory_reset")) {
            if (handle_factoryreset(t) == 0)
                return 0;
        } else {
            /* The restart has happened; an upload's arguments were not
             * saved. What is still behind stays in the file. */
            remove_task_node(t);
            write_task_to_file();
        }
    }
    return 0;
}
