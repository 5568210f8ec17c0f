// The staged install of a package copy, on real folders: what it moves, that it never writes
// into an old file (a hard link to it keeps the old bytes), and what it refuses.
#include "staged_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "test_support.h"

namespace {

using provtest::exists;
using provtest::read_file;
using provtest::write_text;

struct Dirs {
  provtest::TempDir tmp;
  std::string app = tmp / "app";
  std::string staging;
  Dirs() {
    provtest::make_dirs(app);
    char path[prov::kStagingPathSize];
    EXPECT_EQ(prov::staging_dir_path(app.c_str(), path), 0);
    staging = path;
  }
};

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StagedTree, MovesEveryFileIntoPlaceWithoutWritingTheOldOnes) {
  Dirs d;
  write_text(d.app + "/Nimbet3.QIB.dll", "release 1");
  write_text(d.app + "/lib/part.txt", "part 1");
  write_text(d.app + "/local-only.cfg", "keep");
  // A second name of each old file: the install must leave its inode alone.
  ASSERT_EQ(::link((d.app + "/Nimbet3.QIB.dll").c_str(), (d.tmp / "old-dll").c_str()), 0);
  ASSERT_EQ(::link((d.app + "/lib/part.txt").c_str(), (d.tmp / "old-part").c_str()), 0);

  ASSERT_EQ(prov::prepare_staging_dir(d.staging.c_str()), 0);
  EXPECT_EQ(mode_of(d.staging), 0700u);
  write_text(d.staging + "/Nimbet3.QIB.dll", "release 2");
  write_text(d.staging + "/lib/part.txt", "part 2");
  write_text(d.staging + "/lib/deep/new.bin", "new", 0750);
  ASSERT_EQ(::chmod((d.staging + "/lib/deep").c_str(), 0751), 0);

  const auto io = provtest::capture_output(
      [&] { EXPECT_EQ(prov::install_staged_tree(d.staging.c_str(), d.app.c_str()), 0); });
  EXPECT_EQ(io.out + io.err, "");
  EXPECT_EQ(read_file(d.app + "/Nimbet3.QIB.dll"), "release 2");
  EXPECT_EQ(read_file(d.app + "/lib/part.txt"), "part 2");
  EXPECT_EQ(read_file(d.app + "/lib/deep/new.bin"), "new");
  EXPECT_EQ(mode_of(d.app + "/lib/deep"), 0751u) << "a new folder takes the staged folder's mode";
  EXPECT_EQ(mode_of(d.app + "/lib/deep/new.bin"), 0750u);
  EXPECT_EQ(read_file(d.app + "/local-only.cfg"), "keep");
  EXPECT_EQ(read_file(d.tmp / "old-dll"), "release 1");
  EXPECT_EQ(read_file(d.tmp / "old-part"), "part 1");
  // Everything moved out: only the empty folder is left for remove_staging_dir.
  EXPECT_FALSE(exists(d.staging + "/lib"));
  prov::remove_staging_dir(d.staging.c_str());
  EXPECT_FALSE(exists(d.staging));
}

// What an interrupted copy left behind is gone before the next copy lands, whatever it is,
// and a link in its place is removed, not followed.
struct Leftover {
  const char* name;
  std::function<void(const Dirs&)> make;
};

void PrintTo(const Leftover& c, std::ostream* os) {
  *os << c.name;
}

class StagingLeftover : public ::testing::TestWithParam<Leftover> {};

TEST_P(StagingLeftover, IsRemovedAndTheFolderMadeAnew) {
  Dirs d;
  write_text(d.tmp / "outside/keep.txt", "outside");
  GetParam().make(d);
  ASSERT_EQ(prov::prepare_staging_dir(d.staging.c_str()), 0);
  EXPECT_EQ(mode_of(d.staging), 0700u);
  EXPECT_EQ(::rmdir(d.staging.c_str()), 0) << "the staging folder is empty";
  EXPECT_EQ(read_file(d.tmp / "outside/keep.txt"), "outside");
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, StagingLeftover,
    ::testing::Values(Leftover{"Nothing", [](const Dirs&) {}},
                      Leftover{"ACutCopy",
                               [](const Dirs& d) {
                                 write_text(d.staging + "/Nimbet3.QIB.dll", "rel");
                                 write_text(d.staging + "/lib/deep/part.txt", "");
                               }},
                      Leftover{"AFile", [](const Dirs& d) { write_text(d.staging, "x"); }},
                      Leftover{"ALinkToAFolder",
                               [](const Dirs& d) {
                                 ASSERT_EQ(::symlink((d.tmp / "outside").c_str(), d.staging.c_str()), 0);
                               }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StagedTree, AMissingApplicationFolderIsRefusedBeforeAnyCopy) {
  Dirs d;
  ASSERT_EQ(::rmdir(d.app.c_str()), 0);
  const auto io =
      provtest::capture_output([&] { EXPECT_EQ(prov::prepare_staging_dir(d.staging.c_str()), -1); });
  EXPECT_EQ(io.err, "复制远程目录失败，无法创建暂存目录 " + d.staging + ": No such file or directory\n");
  EXPECT_FALSE(exists(d.app));
}

// A staged entry that cannot take its place fails the install with one line naming it; the
// file it would have replaced is left as it was.
struct Refusal {
  const char* name;
  std::function<void(const Dirs&)> make;
  const char* entry;   // below the application folder
  const char* reason;  // the step in the line
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

std::string deep_path(int folders) {
  std::string path = "d";
  for (int i = 1; i < folders; ++i) path += "/d";
  return path;
}

const char* deep_entry(int folders) {
  static const std::string entry = deep_path(folders);
  return entry.c_str();
}

std::string long_name() {
  return std::string(255, 'n');
}

const char* long_entry() {
  static const std::string entry = long_name() + "/" + long_name();
  return entry.c_str();
}

class StagedRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StagedRefusal, FailsNamingTheEntry) {
  Dirs d;
  write_text(d.app + "/Nimbet3.QIB.dll", "release 1");
  write_text(d.app + "/cfg/a.txt", "old a");
  ASSERT_EQ(prov::prepare_staging_dir(d.staging.c_str()), 0);
  GetParam().make(d);
  const auto io = provtest::capture_output(
      [&] { EXPECT_EQ(prov::install_staged_tree(d.staging.c_str(), d.app.c_str()), -1); });
  const std::string line = std::string("安装复制的文件失败（") + GetParam().reason + "）: " + d.app + "/" +
                           GetParam().entry + ": ";
  EXPECT_EQ(io.err.rfind(line, 0), 0u) << io.err;
  EXPECT_EQ(io.err.find('\n'), io.err.size() - 1) << io.err;
  EXPECT_EQ(read_file(d.app + "/Nimbet3.QIB.dll"), "release 1");
  EXPECT_EQ(read_file(d.app + "/cfg/a.txt"), "old a");
  prov::remove_staging_dir(d.staging.c_str());
  EXPECT_FALSE(exists(d.staging));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StagedRefusal,
    ::testing::Values(
        Refusal{"ALink",
                [](const Dirs& d) {
                  ASSERT_EQ(::symlink("/etc/passwd", (d.staging + "/Nimbet3.QIB.dll").c_str()), 0);
                },
                "Nimbet3.QIB.dll", "not a file or folder"},
        Refusal{"AFifo",
                [](const Dirs& d) { ASSERT_EQ(::mkfifo((d.staging + "/Nimbet3.QIB.dll").c_str(), 0600), 0); },
                "Nimbet3.QIB.dll", "not a file or folder"},
        Refusal{"AFolderWhereAFileIs",
                [](const Dirs& d) { write_text(d.staging + "/Nimbet3.QIB.dll/inner", "x"); },
                "Nimbet3.QIB.dll", "open"},
        Refusal{"AFileWhereAFolderIs", [](const Dirs& d) { write_text(d.staging + "/cfg", "x"); }, "cfg",
                "rename"},
        // The 33rd folder down is past the bound on the descriptors one install
        // holds open.
        Refusal{"AFolderTooDeep",
                [](const Dirs& d) { write_text(d.staging + "/" + deep_path(33) + "/f", "x"); },
                deep_entry(33), "too deep"},
        // Two folders of 255 bytes: the second one's path would not fit the 512
        // bytes a path may take here.
        Refusal{
            "APathTooLong",
            [](const Dirs& d) { write_text(d.staging + "/" + long_name() + "/" + long_name() + "/f", "x"); },
            long_entry(), "path"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
