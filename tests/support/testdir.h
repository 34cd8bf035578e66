// Test helpers: a temporary directory removed at the end of the test, and
// small file utilities.
#ifndef ORVANE_TEST_TESTDIR_H
#define ORVANE_TEST_TESTDIR_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class TempDir
{
  public:
    // In memory where the machine has it (ORVANE_TEST_TMP overrides): the
    // store syncs every write, and dozens of tests syncing to one disk at
    // once can stall a session for seconds.
    TempDir()
    {
        const char *base = getenv("ORVANE_TEST_TMP");
        if (!base || !*base)
            base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/orvane_test.XXXXXX";
        if (mkdtemp(&tmpl[0]))
            path_ = tmpl + "/";
    }
    ~TempDir()
    {
        if (!path_.empty() && !getenv("KEEP_TEST_DIRS")) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0)
                perror("rm");
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Always ends with "/".
    const std::string &path() const { return path_; }
    std::string sub(const std::string &name) const
    {
        std::string p = path_ + name + "/";
        mkdir(p.c_str(), 0755);
        return p;
    }

  private:
    std::string path_;
};

// A missing file reads as "", just like an empty one; file_exists tells them apart.
inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

#endif
