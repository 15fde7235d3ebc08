// Where a user's pipes live: a directory that only the user can enter, in
// the user's runtime directory where the system keeps one for the user, and
// in the user's home otherwise. A directory that is not the user's alone is
// refused with a code of the layer's own, whose message names the directory
// and what is wrong with it, and then nothing is made anywhere. Whatever the
// umask, the directory, the lock and the socket get the modes that let the
// user, and only the user, in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

namespace fs = std::filesystem;

const fs::path runtimeDirectory = "/run/user/0";
const fs::path elsewhere = "/run/user/elsewhere";

// Every path under the user's home and /run/user.
std::set<fs::path> allFiles()
{
    std::set<fs::path> files;
    for (const fs::path& top : {homeDirectory(0), fs::path("/run/user")})
        for (const auto& entry : fs::recursive_directory_iterator(top))
            files.insert(entry.path());
    return files;
}

bool isThere(const fs::path& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const fs::path& path)
{
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class PipeDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateFiles)
            GTEST_SKIP() << "needs root, for a home and a /run/user of the tests' own";
        clear();
    }
    void TearDown() override
    {
        if (privateFiles)
            clear();
    }

    static void clear()
    {
        fs::remove_all(pipeDirectory());
        ::chmod(homeDirectory(0).c_str(), 0700);
        if (runtimeDirectories)
            for (const fs::path& path : {runtimeDirectory, elsewhere})
                fs::remove_all(path);
    }
};

void makeDirectory(const fs::path& path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

struct RefusedCase {
    const char* name;
    bool inRuntimeDirectory;                       // else in the home
    std::function<void(const fs::path&)> prepare;  // puts what is refused at the pipe directory's path
    const char* said;                              // what the message says is wrong
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

const RefusedCase refusedCases[] = {
    {"mode_0755", false, [](const fs::path& p) { makeDirectory(p, 0755); }, "has mode 0755, not 0700: chmod 0700"},
    {"mode_0701", false, [](const fs::path& p) { makeDirectory(p, 0701); }, "has mode 0701"},
    {"mode_0000", false, [](const fs::path& p) { makeDirectory(p, 0); }, "has mode 0000"},
    {"another_owner", false, [](const fs::path& p) { makeDirectory(p, 0700, nobody); },
     "belongs to user 65534, not to this user (uid 0)"},
    {"symbolic_link_to_a_directory_of_ours", false,
     [](const fs::path& p) {
         makeDirectory(elsewhere, 0700);
         ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
     },
     "is a symbolic link of user 0, not a directory"},
    {"dangling_symbolic_link", false, [](const fs::path& p) { ASSERT_EQ(::symlink("/nonexistent", p.c_str()), 0); },
     "is a symbolic link"},
    {"regular_file", false,
     [](const fs::path& p) {
         std::FILE* file = std::fopen(p.c_str(), "w");
         ASSERT_TRUE(file);
         std::fclose(file);
     },
     "is a regular file of user 0"},
    {"fifo_of_another_user", false,
     [](const fs::path& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         ASSERT_EQ(::lchown(p.c_str(), nobody, nobody), 0);
     },
     "is a fifo of user 65534"},
    {"runtime_mode_0750", true, [](const fs::path& p) { makeDirectory(p, 0750); }, "has mode 0750"},
};

class RefusedDirectory : public PipeDirectory, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedDirectory, IsNamedWithWhatIsWrongAndNothingIsMade)
{
    const RefusedCase& c = GetParam();
    fs::path directory = pipeDirectory();
    if (c.inRuntimeDirectory) {
        if (!runtimeDirectories)
            GTEST_SKIP() << "this machine has no /run/user to hold a runtime directory of the tests' own";
        makeDirectory(runtimeDirectory, 0700);
        directory = runtimeDirectory / "winpipe";
    }
    c.prepare(directory);
    ASSERT_FALSE(HasFatalFailure());
    std::set<fs::path> before = allFiles();
    std::string name = uniqueName("refused");
    // A code of the layer's own (bit 29, which the platform leaves to
    // applications), the same for both ends.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(createServer(name), INVALID_HANDLE_VALUE);
    DWORD expected = GetLastError();
    EXPECT_EQ(expected & 0xF0000000, 0x20000000u) << std::hex << expected;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(openClient(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), expected) << std::hex << GetLastError();
    EXPECT_EQ(allFiles(), before) << "a file was made";

    boost::system::error_code error = winpipe::win32_error(expected);
    std::string message = error.message();
    EXPECT_EQ(message.find("The pipe directory " + directory.string() + ' '), 0u) << message;
    EXPECT_NE(message.find(c.said), std::string::npos) << message;
    EXPECT_EQ(error.default_error_condition(), boost::system::errc::permission_denied);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedDirectory, ::testing::ValuesIn(refusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

// The place depends on the system alone: a runtime directory of the user's
// (0700) holds the pipes; one that is not the user's alone is passed over
// for the home.
struct PlaceCase {
    const char* name;
    mode_t runtimeMode;  // 0: no runtime directory
    uid_t runtimeOwner;
    bool inRuntimeDirectory;
};

void PrintTo(const PlaceCase& c, std::ostream* os)
{
    *os << c.name;
}

const PlaceCase placeCases[] = {
    {"no_runtime_directory", 0, 0, false},
    {"runtime_directory_of_ours", 0700, 0, true},
    {"runtime_directory_open_to_others", 0755, 0, false},
    {"runtime_directory_of_another_user", 0700, nobody, false},
};

class PipePlace : public PipeDirectory, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(PipePlace, IsTheUsersOwnDirectoryWhateverTheUmask)
{
    const PlaceCase& c = GetParam();
    if (c.runtimeMode != 0) {
        if (!runtimeDirectories)
            GTEST_SKIP() << "this machine has no /run/user to hold a runtime directory of the tests' own";
        makeDirectory(runtimeDirectory, c.runtimeMode, c.runtimeOwner);
    }
    fs::path expected = c.inRuntimeDirectory ? runtimeDirectory / "winpipe" : pipeDirectory();
    // No umask takes the user's own access away, nor leaves others theirs.
    for (mode_t umask : {0777, 0000}) {
        SCOPED_TRACE(umask);
        fs::remove_all(expected);
        mode_t old = ::umask(umask);
        std::string name = uniqueName("place");
        HANDLE server = createServer(name);
        ::umask(old);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();

        struct stat st;
        ASSERT_EQ(::lstat(expected.c_str(), &st), 0) << expected << " was not made";
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);
        // The first instance of a new name listens at <name>.1, beside the
        // record that the name's instances share.
        fs::path socket = expected / (name.substr(9) + ".1");
        fs::path record = expected / (name.substr(9) + ".lock");
        EXPECT_EQ(modeOf(socket), 0600u) << "the socket file " << socket;
        EXPECT_EQ(modeOf(record), 0600u) << "the record " << record;
        EXPECT_EQ(isThere(pipeDirectory()), expected == pipeDirectory());

        HANDLE client = openClient(name);
        EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_FALSE(isThere(socket)) << "the instance listens on, with its client";
        CloseHandle(client);
        CloseHandle(server);
        EXPECT_FALSE(isThere(record)) << "the record outlived the name's last instance";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PipePlace, ::testing::ValuesIn(placeCases),
                         [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace layer
