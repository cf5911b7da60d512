// Temporary-file-and-rename output with removal of the temporary file on every way out.
#include "outputfile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

// The one pending temporary file of the process, kept where a signal handler may read it.
char g_PendingPath[4096];
// volatile sig_atomic_t lets the handler and normal code agree on this flag. g_PendingPath is
// filled before the flag is set to 1 and is read only while the flag is 1.
volatile sig_atomic_t g_HasPending = 0;

void removePending()
{
    if (g_HasPending) {
        // The flag is cleared before unlink, so a later call from atexit or from a handler does
        // not unlink the same name a second time.
        g_HasPending = 0;
        ::unlink(g_PendingPath);
    }
}

void onFatalSignal(int signal)
{
    removePending();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void installCleanup()
{
    static bool installed = false;
    // The static flag makes installation happen once per process, at the first temporary file;
    // later calls return at once.
    if (installed)
        return;
    installed = true;
    std::atexit(removePending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action = {};
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For example, "a/b/c" gives "a/b", "/c" gives "/" and "c" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t newFileMode()
{
    // umask can only be read by setting it, so it is set to 0 and restored at once. With the
    // common mask 022, the mode is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

// An output that was never committed is closed and its temporary file removed.
OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(const std::string& what)
{
    // errno must still hold the failing call's value here. Paths where no system call failed
    // therefore set errno themselves (EISDIR, ENOENT, ENAMETOOLONG, EBADF).
    m_Error = what + ": " + std::strerror(errno);
    discard();
    return false;
}

bool OutputFile::create()
{
    // create may be called again: discard first drops any earlier descriptor and temporary file.
    discard();
    if (!resolveTarget())
        return false;
    return m_InPlace ? openInPlace() : createTemporary();
}

// Decides where the bytes go: through a symbolic link to its target, in place for a device or
// pipe, and with which mode the finished file is left.
bool OutputFile::resolveTarget()
{
    m_InPlace = false;
    m_Mode = newFileMode();
    struct stat target = {};
    if (::stat(m_Path.c_str(), &target) != 0) {
        struct stat link = {};
        // stat follows links. If stat fails with ENOENT but lstat succeeds, the path is a symbolic
        // link to a missing file and is refused. A path that simply does not exist is accepted and
        // gets the umask-derived mode.
        if (errno == ENOENT && ::lstat(m_Path.c_str(), &link) == 0) {
            errno = ENOENT;
            return fail("cannot write " + m_Path + " (a symbolic link to a missing file)");
        }
        return errno == ENOENT ? true : fail("cannot write " + m_Path);
    }
    if (S_ISDIR(target.st_mode)) {
        errno = EISDIR;
        return fail("cannot write " + m_Path);
    }
    // Anything existing that is neither a regular file nor a directory, such as a pipe or a
    // device, is written in place. An existing file keeps its permission bits, so 0755 stays 0755.
    m_InPlace = !S_ISREG(target.st_mode);
    m_Mode = target.st_mode & 0777;
    // realpath resolves links, so the later rename replaces the link's target and not the link
    // itself. If realpath fails, m_Path stays as it was given.
    char* resolved = m_InPlace ? nullptr : ::realpath(m_Path.c_str(), nullptr);
    if (resolved) {
        m_Path = resolved;
        std::free(resolved);
    }
    return true;
}

bool OutputFile::openInPlace()
{
    m_Fd = ::open(m_Path.c_str(), O_WRONLY | O_CLOEXEC);
    if (m_Fd < 0)
        return fail("cannot write " + m_Path);
    m_TempPath = m_Path;
    return true;
}

bool OutputFile::createTemporary()
{
    const std::string directory = directoryOf(m_Path);
    // The temporary sits in the target's directory so that rename stays within one file system;
    // for example, out/app.bin gives out/.app.bin.XXXXXX.
    std::string pattern = directory + "/." + baseNameOf(m_Path) + ".XXXXXX";
    // The name must fit in g_PendingPath together with its terminating zero, hence >=.
    if (pattern.size() >= sizeof(g_PendingPath)) {
        errno = ENAMETOOLONG;
        return fail("cannot create a temporary file for " + m_Path);
    }
    installCleanup();
    // mkstemp replaces the X's in place, so afterwards pattern holds the real name.
    m_Fd = ::mkstemp(&pattern[0]);
    if (m_Fd < 0)
        return fail("cannot create a temporary file in " + directory);
    m_TempPath = pattern;
    std::memcpy(g_PendingPath, pattern.c_str(), pattern.size() + 1);
    // The flag is set only after the full name, zero included, has been copied, so a signal never
    // sees a partly written name.
    g_HasPending = 1;
    return true;
}

bool OutputFile::write(const uint8_t* data, size_t length)
{
    while (length > 0) {
        // The loop is needed because write may write fewer bytes than asked. EINTR is retried; a
        // return of 0 with bytes still left counts as failure.
        const ssize_t written = ::write(m_Fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail("cannot write " + m_Path);
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool OutputFile::commit()
{
    if (m_Fd < 0) {
        errno = EBADF;
        return fail("cannot write " + m_Path);
    }
    if (!m_InPlace) {
        // By name: the engine's writers replace the temporary file rather than write through
        // this descriptor.
        if (::chmod(m_TempPath.c_str(), m_Mode) != 0)
            return fail("cannot write " + m_Path);
        if (::rename(m_TempPath.c_str(), m_Path.c_str()) != 0)
            return fail("cannot create " + m_Path);
        // After the rename the name belongs to the finished output, so it must no longer be
        // removed at exit or on a signal.
        g_HasPending = 0;
    }
    ::close(m_Fd);
    m_Fd = -1;
    m_TempPath.clear();
    return true;
}

void OutputFile::discard()
{
    if (m_Fd >= 0) {
        ::close(m_Fd);
        m_Fd = -1;
    }
    // When writing in place, m_TempPath is the real destination, so it is never unlinked.
    if (!m_TempPath.empty() && !m_InPlace) {
        g_HasPending = 0;
        ::unlink(m_TempPath.c_str());
    }
    m_TempPath.clear();
}

} // namespace cli
