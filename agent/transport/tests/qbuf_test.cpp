// The buffer pool: order, emptiness, moves and the lock reset between
// sessions.
#include "transport/qbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace
{

// Exercises the queue through its function pointers, which take the list itself as first argument.
// Each test works on two lists that must be initialised before use and are destroyed at the end of
// the scope. Buffers are created on one list, taken out with get_buf and put back with append_buf,
// or passed on with node_move. A buffer taken out is on no list, so tests return it before the
// lists are destroyed.
struct Queues {
    qbuf_list a{}, b{};
    Queues()
    {
        init_list_member(&a);
        init_list_member(&b);
    }
    ~Queues()
    {
        a.queue_destroy(&a);
        b.queue_destroy(&b);
    }
};

TEST(Qbuf, PoolHandsOutSixBuffersInAppendOrder)
{
    Queues q;
    // An initialised list is empty until queue_create; taking from it gives null and does not
    // wait.
    EXPECT_EQ(q.a.get_buf(&q.a), nullptr);
    EXPECT_EQ(q.a.node_num(&q.a), 0);
    ASSERT_EQ(q.a.queue_create(&q.a, QBUF_POOL_SIZE), 0);
    EXPECT_EQ(q.a.node_num(&q.a), 6);

    std::vector<qbuf *> got;
    for (int i = 0; i < 6; i++) {
        qbuf *n = q.a.get_buf(&q.a);
        ASSERT_NE(n, nullptr);
        EXPECT_STREQ(n->get_data(n), "");
        got.push_back(n);
    }
    EXPECT_EQ(q.a.get_buf(&q.a), nullptr);
    EXPECT_EQ(q.a.node_num(&q.a), 0);

    // Oldest first, whatever order they are handed back in.
    for (int i : {3, 0, 5, 1, 4, 2}) {
        got[static_cast<size_t>(i)]->to_data(got[static_cast<size_t>(i)],
                                             std::to_string(i).c_str());
        q.b.append_buf(&q.b, got[static_cast<size_t>(i)]);
    }
    // The other list returns them in the order they were appended, not in the order of creation.
    for (const char *expect : {"3", "0", "5", "1", "4", "2"}) {
        qbuf *n = q.b.get_buf(&q.b);
        ASSERT_NE(n, nullptr);
        EXPECT_STREQ(n->get_data(n), expect);
        q.a.append_buf(&q.a, n);
    }
}

TEST(Qbuf, MoveFromEmptyChangesNothing)
{
    Queues q;
    q.b.queue_create(&q.b, 2);
    EXPECT_EQ(q.a.node_move(&q.a, &q.b), -1);
    EXPECT_EQ(q.a.node_num(&q.a), 0);
    EXPECT_EQ(q.b.node_num(&q.b), 2);
    // The first list is the source, and one call moves one buffer.
    EXPECT_EQ(q.b.node_move(&q.b, &q.a), 0);
    EXPECT_EQ(q.a.node_num(&q.a), 1);
    EXPECT_EQ(q.b.node_num(&q.b), 1);
}

TEST(Qbuf, ResetLockRecoversAQueueLeftLocked)
{
    Queues q;
    q.a.queue_create(&q.a, 3);
    qbuf *first = q.a.head.next;
    // A thread that died holding the mutex.
    std::thread([&] { pthread_mutex_lock(&q.a.mutex); }).join();
    ASSERT_EQ(q.a.reset_lock(&q.a), 0);
    EXPECT_EQ(q.a.node_num(&q.a), 3);
    EXPECT_EQ(q.a.get_buf(&q.a), first);
    q.a.append_buf(&q.a, first);
}

TEST(Qbuf, CopyIntoDataIsBounded)
{
    Queues q;
    q.a.queue_create(&q.a, 1);
    qbuf *n = q.a.get_buf(&q.a);
    std::string big(QBUF_DATA_SIZE + 100, 'x');
    n->to_data(n, big.c_str());
    // The last byte is kept for the terminating zero.
    EXPECT_EQ(strlen(n->get_data(n)), static_cast<size_t>(QBUF_DATA_SIZE - 1));
    q.a.append_buf(&q.a, n);
}

TEST(Qbuf, ConcurrentProducersAndConsumersLoseNoBuffer)
{
    Queues q;
    q.a.queue_create(&q.a, QBUF_POOL_SIZE);
    auto worker = [&](qbuf_list *from, qbuf_list *to) {
        for (int i = 0; i < 20000; i++)
            from->node_move(from, to);
    };
    // Moves from an empty list fail and are ignored, so the final split varies between runs; only
    // the sum is fixed.
    std::thread t1(worker, &q.a, &q.b), t2(worker, &q.b, &q.a), t3(worker, &q.a, &q.b);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(q.a.node_num(&q.a) + q.b.node_num(&q.b), QBUF_POOL_SIZE);
}

} // namespace
