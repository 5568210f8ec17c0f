// provctl import's input: a file or standard input, and no descriptor left open when the
// input is refused after it was opened.
#include "import_input.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "station.h"
#include "test_support.h"

namespace {

// Descriptors this process holds now.
int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    // Leaves out "." and "..", which are directory entries but not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own
}

TEST(ImportInput, ClosesWhatItOpenedWhenItRefusesADirectory) {
  provtest::TempDir dir;
  // Only the difference matters, so descriptors the test runner already holds cancel out.
  const int before = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    try {
      provctl::ImportInput input(dir.path());
      ADD_FAILURE() << "a directory was taken as the input";
    } catch (const provctl::Failure& f) {
      EXPECT_NE(std::string(f.what()).find("a directory"), std::string::npos) << f.what();
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ImportInput, ReadsAFileToItsEndAndTellsItsSizeAndWhoMayReadIt) {
  provtest::TempDir dir;
  const std::string path = dir / "rows.csv";
  provtest::write_text(path, "batch,mac\nA1,90:A9:F7:F0:00:01\n", 0644);
  const int before = open_descriptors();
  {
    provctl::ImportInput input(path);
    // The header line is 10 bytes and the row 21, line ends included, which makes 31.
    EXPECT_EQ(input.size(), 31U);
    EXPECT_TRUE(input.open_to_others());
    std::string got;
    // Smaller than the 31-byte text on purpose: it takes at least five reads, and the pieces must
    // join without loss before read returns 0.
    char buf[7];
    for (std::size_t n; (n = input.read(buf, sizeof buf)) > 0;) got.append(buf, n);
    EXPECT_EQ(got, "batch,mac\nA1,90:A9:F7:F0:00:01\n");
  }
  // The block above has ended the input's life, so its descriptor must be gone by now.
  EXPECT_EQ(open_descriptors(), before);
  ::chmod(path.c_str(), 0600);
  EXPECT_FALSE(provctl::ImportInput(path).open_to_others());
  EXPECT_THROW(provctl::ImportInput(dir / "missing.csv"), provctl::Failure);
}

}  // namespace
