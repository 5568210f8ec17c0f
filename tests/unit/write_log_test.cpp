// The power-cut replay's reading of device-mapper's log-writes log and its crash states,
// on synthetic logs laid out as the kernel writes them; and prov-logreplay rebuilding a
// state into an image.
#include "write_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace prov::logreplay;
using Bytes = std::vector<unsigned char>;

void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A log as the target writes it: the super in sector 0, then each entry's header sector
// and its data sectors.
class LogBuilder {
 public:
  explicit LogBuilder(std::uint32_t sector_size = 512) : ss_(sector_size), bytes_(sector_size, 0) {}
  // A write of `sectors` sectors at `sector`, each byte of its data `fill`.
  LogBuilder& write(std::uint64_t sector, std::uint64_t sectors, unsigned char fill,
                    std::uint64_t flags = 0) {
    header(sector, sectors, flags, 0);
    bytes_.insert(bytes_.end(), sectors * ss_, fill);
    return *this;
  }
  LogBuilder& flush() { return header(0, 0, kFlagFlush, 0); }
  LogBuilder& discard(std::uint64_t sector, std::uint64_t sectors) {
    return header(sector, sectors, kFlagDiscard, 0);
  }
  LogBuilder& mark(const std::string& text) {
    header(0, 0, kFlagMark, text.size());
    std::copy(text.begin(), text.end(), bytes_.end() - ss_ + 32);
    return *this;
  }
  LogBuilder& raw_header(std::uint64_t sector, std::uint64_t sectors, std::uint64_t flags,
                         std::uint64_t len) {
    return header(sector, sectors, flags, len);
  }
  Bytes bytes(std::uint64_t magic = kLogMagic, std::uint64_t version = 1,
              std::uint32_t sector_size = 0) const {
    Bytes b = bytes_;
    put64(b, 0, magic);
    put64(b, 8, version);
    put64(b, 16, count_);
    const std::uint32_t ss = sector_size != 0 ? sector_size : ss_;
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<unsigned char>(ss >> (8 * i));
    return b;
  }
  std::uint64_t count_ = 0;

 private:
  LogBuilder& header(std::uint64_t sector, std::uint64_t sectors, std::uint64_t flags, std::uint64_t len) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + ss_, 0);
    put64(bytes_, at, sector);
    put64(bytes_, at + 8, sectors);
    put64(bytes_, at + 16, flags);
    put64(bytes_, at + 24, len);
    ++count_;
    return *this;
  }
  std::uint32_t ss_;
  Bytes bytes_;
};

TEST(WriteLogParse, ReadsEachKindOfEntryWithItsDataPlace) {
  for (const std::uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    const Bytes log = LogBuilder(ss)
                          .write(8, 2, 0xaa)
                          .mark("step one")
                          .discard(100, 50)
                          .write(3, 1, 0xbb, kFlagFlush | kFlagFua)
                          .flush()
                          .bytes();
    std::string error;
    const auto parsed = parse_log(log, &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->sector_size, ss);
    ASSERT_EQ(parsed->entries.size(), 5u);
    const auto& e = parsed->entries;
    EXPECT_EQ(e[0].sector, 8u);
    EXPECT_EQ(e[0].nr_sectors, 2u);
    EXPECT_EQ(e[0].data_offset, 2u * ss);  // after the super's and its own header's sectors
    EXPECT_EQ(log[e[0].data_offset], 0xaa);
    EXPECT_EQ(log[e[0].data_offset + 2 * ss - 1], 0xaa);
    EXPECT_TRUE(e[1].is_mark());
    EXPECT_EQ(e[1].mark, "step one");
    EXPECT_FALSE(e[1].changes_disk());
    EXPECT_TRUE(e[2].is_discard());
    EXPECT_TRUE(e[2].changes_disk());
    // A discard has no data: the next header follows its own at once.
    EXPECT_EQ(e[3].data_offset, (1 + 3 + 1 + 1 + 1) * static_cast<std::uint64_t>(ss));
    EXPECT_EQ(log[e[3].data_offset], 0xbb);
    EXPECT_TRUE(e[3].is_flush() && e[3].is_fua());
    EXPECT_TRUE(e[4].is_flush());
    EXPECT_FALSE(e[4].changes_disk());
  }
}

TEST(WriteLogParse, RefusesWhatIsNotAWholeLog) {
  const LogBuilder good = LogBuilder().write(0, 1, 1).flush();
  Bytes cut_data = LogBuilder().write(0, 4, 1).bytes();
  cut_data.resize(cut_data.size() - 512);
  LogBuilder overcounted = good;
  overcounted.count_ += 1;
  const struct {
    const char* what;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"wrong magic", good.bytes(kLogMagic + 1), "magic"},
      {"version 2", good.bytes(kLogMagic, 2), "version 2"},
      {"sector size 1000", good.bytes(kLogMagic, 1, 1000), "sector size 1000"},
      {"sector size 256", good.bytes(kLogMagic, 1, 256), "sector size 256"},
      {"unknown flag", LogBuilder().raw_header(0, 0, 64, 0).bytes(), "unknown flags 64"},
      {"mark longer than its sector", LogBuilder().raw_header(0, 0, kFlagMark, 481).bytes(), "mark"},
      {"data cut short", cut_data, "entry 0: its data lies past the end"},
      {"more entries than bytes", overcounted.bytes(), "entry 2 lies past the end"},
      {"shorter than a super", Bytes(20, 0), "shorter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(parse_log(c.bytes, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::string error;
  EXPECT_TRUE(parse_log(LogBuilder().raw_header(0, 0, kFlagMark, 480).bytes(), &error)) << error;
}

std::string describe(const CrashState& s) {
  return std::string(state_kind_name(s.kind)) + " " + std::to_string(s.upto) +
         (s.lost ? " -" + std::to_string(*s.lost) : "") + " " + s.step;
}

TEST(WriteLogStates, EveryFlushEveryWriteAndEachLostWriteOfASpan) {
  // 0 W  1 mark a  2 W  3 W  4 FUA-W  5 W  6 flush  7 W  8 mark b  9 W  10 flush+FUA-W  11 W
  const Bytes bytes = LogBuilder()
                          .write(0, 1, 1)
                          .mark("a")
                          .write(1, 1, 2)
                          .write(2, 1, 3)
                          .write(3, 1, 4, kFlagFua)
                          .write(4, 1, 5)
                          .flush()
                          .write(5, 1, 6)
                          .mark("b")
                          .write(6, 1, 7)
                          .write(7, 1, 8, kFlagFlush | kFlagFua)
                          .write(8, 1, 9)
                          .bytes();
  const auto log = parse_log(bytes, nullptr);
  ASSERT_TRUE(log);
  const auto states = plan_states(*log, "a");
  ASSERT_TRUE(states);
  std::vector<std::string> got;
  for (const auto& s : *states) got.push_back(describe(s));
  const std::vector<std::string> want = {
      // in order: just after the mark, then the log up to each write and flush
      "ordered 2 a", "ordered 3 a", "ordered 4 a", "flush 5 a", "ordered 6 a", "flush 7 a", "ordered 8 a",
      "ordered 10 b", "flush 11 b", "ordered 12 b",
      // the first span (to entry 6) with 2 or 3 lost (4 is FUA; 5 has no write after it);
      // 0 lies before the mark
      "lost 6 -2 a", "lost 6 -3 a",
      // the second span (to the flush at 10) with 7 lost; the last span (11) has one write
      "lost 10 -7 b"};
  EXPECT_EQ(got, want);

  const auto all = plan_states(*log, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(describe(all->front()), "ordered 0 ");
  EXPECT_EQ(describe((*all)[1]), "ordered 1 ");
  EXPECT_FALSE(plan_states(*log, "no such mark"));

  // The lost state applies the span but the lost write, and never a mark.
  const CrashState lost3 = (*states)[11];
  EXPECT_EQ(applied_entries(*log, lost3), (std::vector<std::size_t>{0, 2, 4, 5}));
  EXPECT_EQ(applied_entries(*log, (*states)[7]), (std::vector<std::size_t>{0, 2, 3, 4, 5, 7, 9}));
}

TEST(WriteLogReplayTool, BuildsAStateIntoAnImage) {
  provtest::TempDir dir;
  const Bytes bytes = LogBuilder()
                          .write(0, 2, 'a')
                          .mark("go")
                          .write(1, 1, 'b')
                          .write(3, 1, 'c')
                          .discard(0, 1)
                          .write(5, 1, 'd')
                          .flush()
                          .bytes();
  {
    std::ofstream out(dir / "log", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string tool = provtest::program_path("prov-logreplay");
  provtest::RunOptions list;
  list.args = {"list", dir / "log", "--from", "go"};
  const auto listed = provtest::run_program(tool, list);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // 0 just after the mark, 1-4 each write, 5 the flush, then the span with 2, 3 or 4 lost.
  EXPECT_EQ(listed.out,
            "0\tordered\t2\t-\tgo\n1\tordered\t3\t-\tgo\n2\tordered\t4\t-\tgo\n3\tordered\t5\t-\tgo\n"
            "4\tordered\t6\t-\tgo\n5\tflush\t7\t-\tgo\n6\tlost\t6\t2\tgo\n7\tlost\t6\t3\tgo\n"
            "8\tlost\t6\t4\tgo\n");

  const auto image_of = [&](const std::string& id) {
    const std::string image = dir / ("state" + id);
    provtest::write_text(image, std::string(8 * 512, 'z'));
    provtest::RunOptions build;
    build.args = {"build", dir / "log", id, image, "--from", "go"};
    const auto built = provtest::run_program(tool, build);
    EXPECT_EQ(built.exit_code, 0) << built.err;
    return provtest::read_file(image).value_or(std::string());
  };
  const auto sectors = [](const std::string& letters) {  // one letter a sector, '0' zeros
    std::string out;
    for (const char c : letters) out += std::string(512, c == '0' ? '\0' : c);
    return out;
  };
  EXPECT_EQ(image_of("0"), sectors("aazzzzzz"));
  EXPECT_EQ(image_of("2"), sectors("abzczzzz"));
  EXPECT_EQ(image_of("5"), sectors("0bzczdzz"));  // the discard reads as zeros
  EXPECT_EQ(image_of("7"), sectors("0bzzzdzz"));  // the write of sector 3 lost

  provtest::RunOptions bad;
  bad.args = {"build", dir / "log", "9", dir / "state0", "--from", "go"};
  const auto refused = provtest::run_program(tool, bad);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "prov-logreplay: no state 9 (the log has 9)\n");
  // An image smaller than the logged device: the write of sector 5 does not fit.
  provtest::write_text(dir / "small", std::string(4 * 512, 'z'));
  bad.args = {"build", dir / "log", "5", dir / "small", "--from", "go"};
  const auto too_small = provtest::run_program(tool, bad);
  EXPECT_EQ(too_small.exit_code, 1);
  EXPECT_NE(too_small.err.find("entry 5 lies past the end of the image"), std::string::npos) << too_small.err;
  bad.args = {"list", dir / "state0"};
  EXPECT_EQ(provtest::run_program(tool, bad).exit_code, 1);
}

}  // namespace
