// The agent's local command queue as a test sees it: the queue of one
// agent world (keyed by its param.xml), orvane-notify runs, raw messages
// past the tool's checks, and removal (System V queues outlive processes).
#ifndef ORVANE_TEST_COMMAND_QUEUE_H
#define ORVANE_TEST_COMMAND_QUEUE_H

#include "testdir.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct CommandQueue {
    std::string key;      // the file whose ftok key names the queue
    std::string err_file; // where orvane-notify's standard error goes

    // The environment an agent needs to use this queue (and no fixed port).
    std::vector<std::string> agent_env() const
    {
        return {"ORVANE_MQ_PATH=" + key, "ORVANE_CLI_PORT=0"};
    }
    int id(bool create = false) const
    {
        key_t k = ftok(key.c_str(), 255);
        return msgget(k, create ? (IPC_CREAT | 0600) : 0);
    }
    void remove() const
    {
        int q = id();
        if (q >= 0)
            msgctl(q, IPC_RMID, nullptr);
    }
    // Puts a message on the queue as any sender could; false when it failed.
    bool raw(const std::string &text) const
    {
        struct {
            long type;
            char text[256];
        } m = {1, {}};
        if (text.size() >= sizeof(m.text))
            return false;
        memcpy(m.text, text.c_str(), text.size() + 1);
        return msgsnd(id(true), &m, text.size() + 1, IPC_NOWAIT) == 0;
    }
    // Runs orvane-notify with the arguments; its exit status, its standard
    // error in *err. key_path replaces the queue's file when given.
    int notify(std::vector<std::string> args, std::string *err = nullptr,
               const std::string &key_path = "") const
    {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ORVANE_MQ_PATH", (key_path.empty() ? key : key_path).c_str(), 1);
            int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            std::vector<char *> argv{const_cast<char *>(ORVANE_NOTIFY_BIN)};
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ORVANE_NOTIFY_BIN, argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (err)
            *err = read_file(err_file);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

#endif
