/*
 * qbuf: the six message buffers and the three queues they circulate on.
 *
 * Buffers are allocated once at start-up and never freed; they only move
 * between empty_qbuf_list, send_qbuf_list and recv_qbuf_list. Each queue
 * has its own mutex; an operation holds at most one queue mutex at a time
 * and calls nothing else while holding it. Callers go through the queue's
 * table of operations.
 */
#ifndef ORVANE_QBUF_H
#define ORVANE_QBUF_H

#include <cstddef>
#include <pthread.h>

#define QBUF_DATA_SIZE 250000
#define QBUF_POOL_SIZE 6

/* conn_flags of a buffer */
#define QBUF_PEER_CLOSED 1 /* received: the connection it names has ended (text empty) */
#define QBUF_REOPEN 2      /* to send: on a new connection, the ACS closed the last one */

struct qbuf {
    char data[QBUF_DATA_SIZE];
    /* A message to send that is larger than data lives here instead, in a
     * block of its own size (big_size bytes); get_data then returns it. The
     * block goes back to the system when the buffer returns to the empty
     * queue, so a large answer costs memory only while it is on its way. */
    char *big;
    size_t big_size;
    /* The ACS connection of the session the bytes came from or must go on
     * (0 the first, counted up at each new one), and the flags above. Set
     * by whoever fills the buffer. */
    unsigned conn_gen;
    int conn_flags;
    qbuf *next, *prev;
    char *(*get_data)(qbuf *node);
    void (*to_data)(qbuf *node, const char *text);
    /* Kept with queue_display: the table is the one every caller goes
     * through, whole; no caller needs these two today. */
    void (*from_data)(const char *text, char *destination);
};

struct qbuf_head {
    qbuf *next, *prev;
};

struct qbuf_list {
    int count;
    qbuf_head head;
    pthread_mutex_t mutex;
    int (*queue_create)(qbuf_list *queue, int n);
    int (*queue_destroy)(qbuf_list *queue);
    int (*reset_lock)(qbuf_list *queue);
    qbuf *(*get_buf)(qbuf_list *queue);
    void (*append_buf)(qbuf_list *queue, qbuf *node);
    int (*node_num)(qbuf_list *queue);
    int (*node_move)(qbuf_list *from, qbuf_list *to);
    void (*queue_display)(qbuf_list *queue);
};

extern qbuf_list empty_qbuf_list, send_qbuf_list, recv_qbuf_list;

int init_list_member(qbuf_list *queue);
int buf_queue_create(qbuf_list *queue, int n);
int buf_queue_destroy(qbuf_list *queue);
int buf_queue_reset_lock(qbuf_list *queue);
qbuf *get_buf(qbuf_list *queue);
void append_buf(qbuf_list *queue, qbuf *node);
int get_qbuf_node_num(qbuf_list *queue);
int qbuf_node_move(qbuf_list *from, qbuf_list *to);
void buf_queue_display(qbuf_list *queue);

/* Gives the memory pages inside the data of every buffer on the queue back
 * to the system (they read as zeroes when next touched). Only for buffers
 * whose content is no longer needed: the empty queue between sessions. */
void buf_queue_release_pages(qbuf_list *queue);

char *qbuf_get_data(qbuf *node);
/* Room for a message of size bytes (its zero included): data when it fits,
 * else a block of that size of its own (nullptr when it cannot be had).
 * Any earlier block is given back first. */
char *qbuf_room(qbuf *node, size_t size);

/* The largest message the agent builds to send, in bytes: a larger answer
 * goes out as fault 9004 (Resources exceeded). The device integrator sets it
 * with ORVANE_MAX_MESSAGE (bytes, at least QBUF_DATA_SIZE, at most
 * QBUF_MAX_MESSAGE_LIMIT); default QBUF_MAX_MESSAGE_DEFAULT. */
#define QBUF_MAX_MESSAGE_DEFAULT (4u * 1024u * 1024u)
#define QBUF_MAX_MESSAGE_LIMIT 9999999u /* seven Content-Length digits */
size_t qbuf_max_message();
/* Room for size bytes in node, the text it holds kept (a message that
 * arrives in more pieces than one buffer holds grows into a block of its
 * own, at most doubling each time); nullptr when memory runs out, the
 * text then left as it was. */
char *qbuf_reserve(qbuf *node, size_t size);
void qbuf_copy_to_data(qbuf *node, const char *text);
void qbuf_copy_from_data(const char *text, char *destination);

#endif
