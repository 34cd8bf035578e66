/*
 * small_runtime: what the programs change of the C++ runtime they carry on
 * the device (linked statically there: the target's C library comes without
 * one). The runtime's default terminate handler prints an uncaught
 * exception's type, demangled, and brings the whole demangler along (some
 * 50 KB of flash); on the device nobody reads standard error, so an
 * uncaught exception ends the program as abort() does, a core dump or the
 * supervisor's restart telling the rest.
 */
#include <cstdlib>

namespace __gnu_cxx
{
void __verbose_terminate_handler()
{
    std::abort();
}
} // namespace __gnu_cxx
