// Network namespaces in tests: running code inside one the test made.
#ifndef ORVANE_TEST_NETNS_H
#define ORVANE_TEST_NETNS_H

#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

// Runs f on a thread that has entered the namespace; sockets f makes (and
// processes it forks) live there. False when the namespace cannot be entered.
inline bool in_netns(const std::string &ns, const std::function<void()> &f)
{
    bool ok = false;
    std::thread t([&] {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0)
                close(fd);
            return;
        }
        close(fd);
        f();
        ok = true;
    });
    t.join();
    return ok;
}

#endif
