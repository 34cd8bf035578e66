/*
 * qbuf: doubly linked queues of fixed 250000-byte buffers.
 *
 * head.next is the oldest node and head.prev the newest; both are null
 * when the queue is empty. A node is on at most one queue at a time.
 */
#include "transport/qbuf.h"

#include "runtime/logger.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

static const char LOG_UNIT[] = "qbuf";

qbuf_list empty_qbuf_list, send_qbuf_list, recv_qbuf_list;

static void make_empty(qbuf_list *q)
{
    q->head.next = q->head.prev = nullptr;
    q->count = 0;
}

static void link_tail(qbuf_list *q, qbuf *node)
{
    node->next = nullptr;
    node->prev = q->head.prev;
    if (q->head.prev)
        q->head.prev->next = node;
    else
        q->head.next = node;
    q->head.prev = node;
    q->count++;
}

int init_list_member(qbuf_list *queue)
{
    if (pthread_mutex_init(&queue->mutex, nullptr) != 0)
        return -1;
    make_empty(queue);
    queue->queue_create = buf_queue_create;
    queue->queue_destroy = buf_queue_destroy;
    queue->reset_lock = buf_queue_reset_lock;
    queue->get_buf = get_buf;
    queue->append_buf = append_buf;
    queue->node_num = get_qbuf_node_num;
    queue->node_move = qbuf_node_move;
    queue->queue_display = buf_queue_display;
    return 0;
}

int buf_queue_create(qbuf_list *queue, int n)
{
    for (int i = 0; i < n; i++) {
        auto *node = static_cast<qbuf *>(malloc(sizeof(qbuf)));
        if (!node)
            return -1;
        LOG(MOD_SESSION, 4, "malloc qbuf node, size %zu\n", sizeof(qbuf));
        node->data[0] = '\0';
        node->big = nullptr;
        node->big_size = 0;
        node->get_data = qbuf_get_data;
        node->to_data = qbuf_copy_to_data;
        node->from_data = qbuf_copy_from_data;
        link_tail(queue, node);
    }
    return 0;
}

/*
 * Every receive clears its whole buffer and a large answer is serialised
 * into one, so after a few sessions all six buffers (1.5 MB) would stay
 * resident for good. Only whole pages strictly inside data are released;
 * the links and the allocator's own words around them are never touched.
 */
void buf_queue_release_pages(qbuf_list *queue)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    pthread_mutex_lock(&queue->mutex);
    for (qbuf *n = queue->head.next; n; n = n->next) {
        n->data[0] = '\0';
        uintptr_t begin = (reinterpret_cast<uintptr_t>(n->data) + 1 + page - 1) & ~(page - 1);
        uintptr_t end = (reinterpret_cast<uintptr_t>(n->data) + QBUF_DATA_SIZE) & ~(page - 1);
        if (end > begin)
            madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
    }
    pthread_mutex_unlock(&queue->mutex);
}

int buf_queue_destroy(qbuf_list *queue)
{
    pthread_mutex_lock(&queue->mutex);
    for (qbuf *n = queue->head.next; n;) {
        qbuf *next = n->next;
        free(n->big);
        free(n);
        n = next;
    }
    make_empty(queue);
    pthread_mutex_unlock(&queue->mutex);
    pthread_mutex_destroy(&queue->mutex);
    return 0;
}

int buf_queue_reset_lock(qbuf_list *queue)
{
    /* A thread stopped in the previous session may have left the mutex
     * locked; it is replaced rather than waited for. A free mutex is taken
     * and given back first, so only a lock truly left behind is released
     * on the dead thread's behalf. */
    (void)pthread_mutex_trylock(&queue->mutex);
    pthread_mutex_unlock(&queue->mutex);
    pthread_mutex_destroy(&queue->mutex);
    return pthread_mutex_init(&queue->mutex, nullptr) == 0 ? 0 : -1;
}

qbuf *get_buf(qbuf_list *queue)
{
    pthread_mutex_lock(&queue->mutex);
    qbuf *node = queue->head.next;
    if (node) {
        queue->head.next = node->next;
        if (node->next)
            node->next->prev = nullptr;
        else
            queue->head.prev = nullptr;
        queue->count--;
        node->next = node->prev = nullptr;
    }
    pthread_mutex_unlock(&queue->mutex);
    return node;
}

void append_buf(qbuf_list *queue, qbuf *node)
{
    /* A buffer coming back empty has done its work: a block of its own
     * goes back to the system at once, outside the queue's lock. */
    if (queue == &empty_qbuf_list && node->big)
        qbuf_room(node, 0);
    pthread_mutex_lock(&queue->mutex);
    link_tail(queue, node);
    pthread_mutex_unlock(&queue->mutex);
}

int get_qbuf_node_num(qbuf_list *queue)
{
    pthread_mutex_lock(&queue->mutex);
    int n = queue->count;
    pthread_mutex_unlock(&queue->mutex);
    return n;
}

int qbuf_node_move(qbuf_list *from, qbuf_list *to)
{
    qbuf *node = from->get_buf(from);
    if (!node)
        return -1;
    to->append_buf(to, node);
    return 0;
}

void buf_queue_display(qbuf_list *queue)
{
    int n = 0;
    for (qbuf *p = queue->head.next; p; p = p->next)
        n++;
    LOG(MOD_RES, 4, "==========\n");
    LOG(MOD_RES, 4, "node count : %d\n", n);
    LOG(MOD_RES, 4, "==========\n");
}

char *qbuf_get_data(qbuf *node)
{
    return node->big ? node->big : node->data;
}

char *qbuf_room(qbuf *node, size_t size)
{
    free(node->big);
    node->big = nullptr;
    node->big_size = 0;
    if (size <= QBUF_DATA_SIZE)
        return node->data;
    node->big = static_cast<char *>(malloc(size));
    if (!node->big) {
        LOG(MOD_SESSION, 1, "no memory for a message of %zu bytes\n", size);
        return nullptr;
    }
    node->big_size = size;
    node->big[0] = '\0';
    return node->big;
}

char *qbuf_reserve(qbuf *node, size_t size)
{
    size_t have = node->big ? node->big_size : QBUF_DATA_SIZE;
    if (size <= have)
        return qbuf_get_data(node);
    size_t room = have * 2 > size ? have * 2 : size;
    auto *block = static_cast<char *>(malloc(room));
    if (!block) {
        LOG(MOD_SESSION, 1, "no memory for a message of %zu bytes\n", size);
        return nullptr;
    }
    const char *text = qbuf_get_data(node);
    size_t len = strnlen(text, have);
    memcpy(block, text, len);
    block[len < room ? len : room - 1] = '\0';
    free(node->big);
    node->big = block;
    node->big_size = room;
    return block;
}

size_t qbuf_max_message()
{
    const char *env = getenv("ORVANE_MAX_MESSAGE");
    if (!env || !*env)
        return QBUF_MAX_MESSAGE_DEFAULT;
    char *end = nullptr;
    unsigned long long v = strtoull(env, &end, 10);
    if (*end != '\0' || env[0] == '-')
        return QBUF_MAX_MESSAGE_DEFAULT;
    if (v < QBUF_DATA_SIZE)
        return QBUF_DATA_SIZE;
    return v > QBUF_MAX_MESSAGE_LIMIT ? QBUF_MAX_MESSAGE_LIMIT : static_cast<size_t>(v);
}

void qbuf_copy_to_data(qbuf *node, const char *text)
{
    qbuf_room(node, 0);
    size_t n = strnlen(text, QBUF_DATA_SIZE - 1);
    memcpy(node->data, text, n);
    node->data[n] = '\0';
}

void qbuf_copy_from_data(const char *text, char *destination)
{
    strcpy(destination, text);
}
