/*
 * orvane-notify: tells the running agent what changed on the gateway, through
 * its local command queue. A command the agent would refuse is refused here,
 * before anything is sent; a missing or full queue is an error.
 */
#include "model/CLI_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

// Turns one command line into one text message for the agent's command queue: the command's digit,
// then each argument after a blank. main looks the name up in COMMANDS, builds the text, has
// cli_check_command judge it, and only then opens the queue and sends. A refusal therefore ends
// with status 2 whether or not an agent is running, while queue trouble ends with 1.
const char USAGE[] =
    "Usage: orvane-notify COMMAND [ARGUMENT...]\n"
    "Tells the running orvane agent about changes it cannot see itself.\n"
    "\n"
    "Commands:\n"
    "  changed NAME...                 the values of these parameters changed (full paths)\n"
    "  bootstrap                       the next Inform is to be a bootstrap (\"0 BOOTSTRAP\")\n"
    "  periodic-interval SECONDS       new periodic inform interval (1 or more)\n"
    "  periodic-enable 0|1             periodic inform off or on\n"
    "  periodic-time TIME              new periodic inform reference time: seconds since\n"
    "                                  1970 or YYYY-MM-DDTHH:MM:SS[Z] in UTC\n"
    "  add-instance TABLE. NUMBER ...  the device created these instances (tree only)\n"
    "  delete-instance INSTANCE. ...   the device deleted these instances (tree only)\n"
    "  max-retries N                   failed sessions after which the retry wait stops growing\n"
    "  log LEVEL MODE SIZE MODULE      new log settings (level 1-4, output 0 stderr,\n"
    "                                  1 cpe.log, 2 both, rotation size in KiB up to\n"
    "                                  ORVANE_LOG_SIZE_MAX (default 64), 0 = all)\n"
    "  -h, --help                      this text\n"
    "\n"
    "The queue is the one the agent opened for the file named by ORVANE_MQ_PATH\n"
    "(default " CLI_KEY_PATH_DEFAULT "); a queue another user made, or one open to\n"
    "others, is not used. Exit status: 0 sent, 1 not sent (no queue, no permission,\n"
    "a queue not the agent's, queue full), 2 refused command.\n";

struct command {
    const char *name;
    char code;
};

// The digit is the first character of the text sent, so it has to agree with what the reader of
// the queue expects; main also tests for '9' to convert times.
const command COMMANDS[] = {
    {"bootstrap", '1'},       {"changed", '2'},           {"log", '3'},
    {"max-retries", '4'},     {"periodic-interval", '5'}, {"add-instance", '6'},
    {"delete-instance", '7'}, {"periodic-enable", '8'},   {"periodic-time", '9'},
};

/* A calendar time in UTC as seconds, or the text unchanged when it is none. */
std::string time_argument(const std::string &arg)
{
    struct tm tm = {};
    const char *end = strptime(arg.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    // Only an empty rest or a single Z passes, so a time with an offset such as +01:00 stays as
    // typed. A plain 86400 fails earlier, since %Y takes 8640 and then finds no dash, and is
    // passed on as seconds.
    if (!end || (*end && strcmp(end, "Z") != 0))
        return arg;
    // timegm ignores the local time zone: 1970-01-02T00:00:00Z becomes 86400. A time before 1970
    // gives a negative number, and the text goes on unchanged.
    time_t t = timegm(&tm);
    return t < 0 ? arg : std::to_string(static_cast<long long>(t));
}

int refused(const char *why)
{
    fprintf(stderr, "orvane-notify: %s\n", why);
    fprintf(stderr, "Try 'orvane-notify --help'.\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return refused("missing command");
    std::string name = argv[1];
    if (name == "-h" || name == "--help") {
        fputs(USAGE, stdout);
        return 0;
    }
    const command *cmd = nullptr;
    for (const command &c : COMMANDS)
        if (name == c.name)
            cmd = &c;
    if (!cmd)
        return refused(("unknown command '" + name + "'").c_str());

    std::string text(1, cmd->code);
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // Blanks separate the arguments in the queue text, so one inside an argument would split
        // it in two and an empty argument would vanish.
        if (arg.empty() || arg.find_first_of(" \t\n") != std::string::npos)
            return refused(("argument '" + arg + "' is empty or holds a blank").c_str());
        text += " " + (cmd->code == '9' ? time_argument(arg) : arg);
    }
    char why[128];
    if (cli_check_command(text.c_str(), why, sizeof(why)) != 0) {
        /* The reasons name the queue's command; the user typed its name. */
        std::string reason = why;
        // Strips "command " (8 characters) and the digit after it, so a reason "command 5 ..." is
        // shown as "'periodic-interval' ..."; other reasons are printed as they are.
        if (reason.compare(0, 8, "command ") == 0 && reason.size() > 9)
            reason = "'" + name + "'" + reason.substr(9);
        return refused(reason.c_str());
    }

    int qid = cli_queue_open(false);
    if (qid < 0) {
        if (errno == EPERM)
            fprintf(stderr,
                    "orvane-notify: the command queue for %s is not the agent's: another user "
                    "made it or may use it; nothing sent\n",
                    cli_key_path());
        else
            fprintf(stderr, "orvane-notify: no command queue for %s: %s%s\n", cli_key_path(),
                    strerror(errno), errno == ENOENT ? " (is the agent running?)" : "");
        return 1;
    }
    // EAGAIN means the queue has no room; the command is not retried here, so the user has to send
    // it again.
    if (cli_queue_send(qid, text.c_str()) != 0) {
        fprintf(stderr, "orvane-notify: cannot write to the command queue: %s\n",
                errno == EAGAIN ? "the queue is full" : strerror(errno));
        return 1;
    }
    return 0;
}
