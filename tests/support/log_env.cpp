// Every test of this program logs into a temporary cpe.log, so the logging
// paths run (and are checked by the sanitizers) without cluttering output.
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include "testdir.h"

#include <gtest/gtest.h>

namespace
{

class LogEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        snprintf(log_file_path, PATH_BUF, "%scpe.log", dir_.path().c_str());
        snprintf(log_file_bak, PATH_BUF, "%scpe.log.bak", dir_.path().c_str());
        def_level = 4;
        log_out_mode = 1;
        log_size = 4096;
        log_module = 0;
        init_logger();
    }
    void TearDown() override { exit_logger(); }

  private:
    TempDir dir_;
};

::testing::Environment *const log_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace
