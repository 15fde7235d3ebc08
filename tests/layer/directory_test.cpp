// Where a user's pipes live: a directory that only the user can enter, in
// the user's runtime directory where the system keeps one and under /tmp
// otherwise. A directory that is not the user's alone is refused, and then
// nothing is made anywhere.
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

constexpr uid_t nobody = 65534;
const fs::path tmpDirectory = "/tmp/winpipe-0";
const fs::path runtimeDirectory = "/run/user/0";

// Every path under /tmp and /run/user.
std::set<fs::path> allFiles()
{
    std::set<fs::path> files;
    for (const char* top : {"/tmp", "/run/user"})
        for (const auto& entry : fs::recursive_directory_iterator(top))
            files.insert(entry.path());
    return files;
}

bool isThere(const fs::path& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

class PipeDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateFiles)
            GTEST_SKIP() << "needs root, for /tmp and /run/user of its own";
        clear();
    }
    void TearDown() override
    {
        if (privateFiles)
            clear();
    }

    static void clear()
    {
        for (const fs::path& path : {tmpDirectory, runtimeDirectory, fs::path("/tmp/elsewhere")})
            fs::remove_all(path);
    }
};

struct RefusedCase {
    const char* name;
    std::function<void()> prepare;  // puts something that is not ours alone in the directory's place
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

const RefusedCase refusedCases[] = {
    {"mode_0755", [] { ASSERT_EQ(::mkdir(tmpDirectory.c_str(), 0755), 0); ::chmod(tmpDirectory.c_str(), 0755); }},
    {"mode_0701", [] { ASSERT_EQ(::mkdir(tmpDirectory.c_str(), 0701), 0); ::chmod(tmpDirectory.c_str(), 0701); }},
    {"another_owner",
     [] {
         ASSERT_EQ(::mkdir(tmpDirectory.c_str(), 0700), 0);
         ASSERT_EQ(::chown(tmpDirectory.c_str(), nobody, nobody), 0);
     }},
    {"symbolic_link_to_a_directory_of_ours",
     [] {
         ASSERT_EQ(::mkdir("/tmp/elsewhere", 0700), 0);
         ASSERT_EQ(::symlink("/tmp/elsewhere", tmpDirectory.c_str()), 0);
     }},
    {"regular_file",
     [] {
         std::FILE* file = std::fopen(tmpDirectory.c_str(), "w");
         ASSERT_TRUE(file);
         std::fclose(file);
     }},
};

class RefusedDirectory : public PipeDirectory, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedDirectory, DeniesAccessAndMakesNothing)
{
    GetParam().prepare();
    ASSERT_FALSE(HasFatalFailure());
    std::set<fs::path> before = allFiles();
    std::string name = uniqueName("refused");

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(createServer(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(openClient(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(allFiles(), before) << "a file was made";
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedDirectory, ::testing::ValuesIn(refusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The place depends on the system alone: a runtime directory of the user's
// (0700) holds the pipes; one that is not the user's alone is passed over.
struct PlaceCase {
    const char* name;
    mode_t runtimeMode;  // 0: no runtime directory
    fs::path expected;
};

void PrintTo(const PlaceCase& c, std::ostream* os)
{
    *os << c.name;
}

const PlaceCase placeCases[] = {
    {"no_runtime_directory", 0, tmpDirectory},
    {"runtime_directory_of_ours", 0700, runtimeDirectory / "winpipe"},
    {"runtime_directory_open_to_others", 0755, tmpDirectory},
};

class PipePlace : public PipeDirectory, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(PipePlace, IsTheUsersOwnDirectory)
{
    const PlaceCase& c = GetParam();
    if (c.runtimeMode != 0) {
        ASSERT_EQ(::mkdir(runtimeDirectory.c_str(), c.runtimeMode), 0);
        ASSERT_EQ(::chmod(runtimeDirectory.c_str(), c.runtimeMode), 0);
    }
    // Whatever the umask, the directory is made for the user alone.
    mode_t umask = ::umask(0277);
    std::string name = uniqueName("place");
    HANDLE server = createServer(name);
    ::umask(umask);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();

    struct stat st;
    ASSERT_EQ(::lstat(c.expected.c_str(), &st), 0) << c.expected << " was not made";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(isThere(c.expected / name.substr(9))) << "no socket file in " << c.expected;
    EXPECT_EQ(isThere(tmpDirectory), c.expected == tmpDirectory);

    HANDLE client = openClient(name);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(client);
    CloseHandle(server);
    EXPECT_FALSE(isThere(c.expected / name.substr(9))) << "the socket file outlived its server end";
}

INSTANTIATE_TEST_SUITE_P(Cases, PipePlace, ::testing::ValuesIn(placeCases),
                         [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace layer
