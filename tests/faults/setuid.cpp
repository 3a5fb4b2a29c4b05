// SPDX-License-Identifier: LGPL-2.1-or-later
// What GIO does on its own in a set-user-ID program that loads the library.
#include "faults.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace faults {
namespace {

// Whether another user can reach @path: every directory above it lets others
// through.
bool others_can_reach(const std::string &path)
{
    g_autofree char *first = g_path_get_dirname(path.c_str());
    std::string dir = first;
    for (;;) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        if (dir == "/")
            return true;
        g_autofree char *up = g_path_get_dirname(dir.c_str());
        dir = up;
    }
}

// The caller program lies beside this one, in the build tree as among the
// installed tests; the library is the file this program loaded.
std::string setuid_caller_path()
{
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    g_autofree char *dir = g_path_get_dirname(self != nullptr ? self : ".");
    return std::string(dir) + "/setuid-caller";
}

std::string loaded_library_path()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&virtual_input_number_of_ports), &info) == 0 ||
        info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

bool copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    g_autofree char *bytes = nullptr;
    gsize length = 0;
    return g_file_get_contents(from.c_str(), &bytes, &length, nullptr) &&
           g_file_set_contents(to.c_str(), bytes, static_cast<gssize>(length), nullptr) &&
           chmod(to.c_str(), mode) == 0;
}

struct User {
    uid_t uid;
    gid_t gid;
};

// In the child, before exec: drops root for good.
void become(gpointer data)
{
    const User *user = static_cast<const User *>(data);
    if (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)
        _exit(3);
}

// The copies of the program and the library that another user can run, in a
// fresh directory under TMPDIR, and the test bus's directory opened to them;
// all undone when it goes.
class SetUserIdCopies {
public:
    SetUserIdCopies()
    {
        std::string socket = testbus::address().substr(strlen("unix:path="));
        g_autofree char *bus_dir = g_path_get_dirname(socket.c_str());
        bus_dir_ = bus_dir;
        g_autofree char *dir = g_dir_make_tmp("virtual-input-setuid-XXXXXX", nullptr);
        if (dir == nullptr)
            return;
        dir_ = dir;
        program_ = dir_ + "/setuid-caller";
        library_ = dir_ + "/libvirtualinput.so";
        made_ = chmod(dir_.c_str(), 0755) == 0 && chmod(bus_dir_.c_str(), 0711) == 0 &&
                copy_file(setuid_caller_path(), program_, 0755) &&
                copy_file(loaded_library_path(), library_, 0755);
        reachable_ = others_can_reach(program_) && others_can_reach(socket);
    }
    ~SetUserIdCopies()
    {
        chmod(bus_dir_.c_str(), 0700);
        if (!dir_.empty()) {
            g_unlink(program_.c_str());
            g_unlink(library_.c_str());
            g_rmdir(dir_.c_str());
        }
    }
    bool made() const { return made_; }
    bool reachable() const { return reachable_; }
    bool nosuid() const
    {
        struct statvfs fs;
        return statvfs(dir_.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID);
    }
    bool set_user_id(bool on) const { return chmod(program_.c_str(), on ? 04755 : 0755) == 0; }

    // Runs the program as @user with this process's environment, and
    // returns its wait status and what it printed.
    int run_as(const User &user, std::string &output) const
    {
        const char *argv[] = {program_.c_str(), library_.c_str(), nullptr};
        g_autofree char *out = nullptr;
        int status = -1;
        g_autoptr(GError) error = nullptr;
        if (!g_spawn_sync("/", const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, become,
                          const_cast<User *>(&user), &out, nullptr, &status, &error)) {
            output = error->message;
            return -1;
        }
        output = out ? out : "";
        return status;
    }

private:
    std::string bus_dir_, dir_, program_, library_;
    bool made_ = false, reachable_ = false;
};

class GioBehaviour : public Faults {};

// GIO takes DBUS_SYSTEM_BUS_ADDRESS from the environment only in a program
// that is not secure (AT_SECURE): a set-user-ID program that loads the
// library goes to the system bus's own socket, whatever its caller set.
TEST_F(GioBehaviour, SetUserIdProgramIgnoresTheSystemBusAddressInItsEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a set-user-ID-root copy of a program";
    if (testbus::self_command().size() > 1)
        GTEST_SKIP() << "qemu-user runs a set-user-ID program as an ordinary one";
    const struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody to run the program as";
    const User user{nobody->pw_uid, nobody->pw_gid};
    SetUserIdCopies copies;
    ASSERT_TRUE(copies.made());
    if (!copies.reachable())
        GTEST_SKIP() << "nobody cannot reach TMPDIR (" << g_get_tmp_dir() << ")";
    if (copies.nosuid())
        GTEST_SKIP() << g_get_tmp_dir() << " is mounted nosuid";

    for (bool set_user_id : {true, false}) {
        SCOPED_TRACE(set_user_id ? "set-user-ID root" : "without the bit");
        ASSERT_TRUE(standin::reset());
        ASSERT_TRUE(copies.set_user_id(set_user_id));
        std::string output;
        int status = copies.run_as(user, output);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << ": " << output;
        EXPECT_TRUE(g_str_has_prefix(output.c_str(), set_user_id ? "secure 1\n" : "secure 0\n"))
            << output;
        // It made the call, to whichever bus.
        EXPECT_NE(WEXITSTATUS(status), 2) << output;
        int gets = 0;
        for (const standin::Call &c : standin::calls())
            gets += c.member == "Get";
        if (set_user_id) {
            EXPECT_EQ(gets, 0) << "the test bus's stand-in saw the call: " << output;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << output;
            EXPECT_EQ(output, "secure 0\n8\n");
            EXPECT_EQ(gets, 1);
        }
    }
}

} // namespace
} // namespace faults
