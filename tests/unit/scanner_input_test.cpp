// Scanner input: the key map and the line decoder directly, then read_scan_text in a
// child process with a FIFO (or nothing, or a directory) at the scanner device path and
// a pipe on standard input, its standard output and error going to files.
#include "platform/scanner_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "text/build_profile.h"

namespace {

using namespace std::chrono_literals;
using provtest::input_event;
using provtest::typed_events;

// These three are compared byte for byte: the tests build the whole expected standard output from
// the first two and expect kFailed on standard error, so one extra or missing character fails
// them.
const std::string kTryScanner = "尝试读取硬件扫码内容...\n";
const std::string kPrompt = "请在终端输入扫码内容并回车...\n";
const std::string kFailed = "读取扫码内容失败，重试...\n";

// A key event has type 1. Its value is 1 when the key goes down and 0 when it comes up; the cases
// below write 2 by hand for autorepeat.
std::string press(uint16_t code) {
  return input_event(1, code, 1);
}
std::string release(uint16_t code) {
  return input_event(1, code, 0);
}
std::string tap(uint16_t code) {
  return press(code) + release(code);
}
// Two records, press then release. keys_of and several cases cut exactly this many bytes off the
// end of typed_events, so the two must go on ending in the same way.
const std::string kEnter = press(28) + release(28);
// EV_SYN, SYN_DROPPED: the kernel dropped queued events.
const std::string kSynDropped = input_event(0, 3, 0);
// A label's keys without its Enter.
std::string keys_of(const std::string& text) {
  // Works by length alone: it removes the last two records without looking at them, which holds as
  // long as typed_events closes with one Enter press and one Enter release.
  const std::string typed = typed_events(text);
  return typed.substr(0, typed.size() - kEnter.size());
}

// ---------------------------------------------------------------------------------------
// Key map

struct KeyCase {
  uint16_t code;
  char plain;
  char shifted;
};

TEST(ScanKeyChar, MapsTheUsLayoutRowsAndTheKeypad) {
  // Samples the ends of each key row, where a table shifted by one position would show. The keypad
  // digits must give the same character with and without shift.
  const KeyCase cases[] = {
      {2, '1', '!'},  {10, '9', '('}, {11, '0', ')'}, {12, '-', '_'}, {13, '=', '+'},  {16, 'q', 'Q'},
      {25, 'p', 'P'}, {30, 'a', 'A'}, {38, 'l', 'L'}, {39, ';', ':'}, {40, '\'', '"'}, {43, '\\', '|'},
      {44, 'z', 'Z'}, {50, 'm', 'M'}, {71, '7', '7'}, {73, '9', '9'}, {75, '4', '4'},  {77, '6', '6'},
      {79, '1', '1'}, {81, '3', '3'}, {82, '0', '0'},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(prov::scan_key_char(c.code, false), c.plain) << "code " << c.code;
    EXPECT_EQ(prov::scan_key_char(c.code, true), c.shifted) << "code " << c.code << " with shift";
  }
}

// '\0' is the "no character" answer. Code 28 (Enter) and 96 (keypad Enter) belong here although
// they end a line, since the decoder handles them apart from the map. 0xFFFF is the largest code a
// record can carry, so the lookup must cope with codes beyond its table.
TEST(ScanKeyChar, IgnoresKeysWithoutACharacter) {
  // Escape, Backspace, Tab, brackets, Enter, Ctrl, grave, shifts, comma, dot, slash,
  // keypad *, Alt, space, Caps Lock, F1..F10, locks, keypad - and +, keypad dot and up.
  const uint16_t ignored[] = {0,  1,  14, 15, 26, 27, 28, 29, 41, 42, 51, 52, 53, 54,  55,
                              56, 57, 58, 59, 64, 68, 69, 70, 74, 78, 83, 96, 98, 255, 0xFFFF};
  for (const uint16_t code : ignored) {
    EXPECT_EQ(prov::scan_key_char(code, false), '\0') << "code " << code;
    EXPECT_EQ(prov::scan_key_char(code, true), '\0') << "code " << code << " with shift";
  }
}

// ---------------------------------------------------------------------------------------
// Record decoding and the line decoder

TEST(DecodeInputEvent, ReadsTypeCodeAndSignedValueAtTheirOffsets) {
  // The values have their top bits set on purpose: 0xABCD and 0xFFFE would come out changed if the
  // bytes were swapped or the fields were widened as signed numbers, and -2 would come out as a
  // large positive number if the value were read as unsigned.
  std::string rec = input_event(0xABCD, 0xFFFE, -2);
  ASSERT_EQ(rec.size(), prov::kInputEventSize);
  // Fills the 16 bytes before the type with a non-zero pattern, so a decoder that reads from too
  // low an offset returns 0x5A5A instead of a harmless zero.
  for (int i = 0; i < 16; ++i) rec[static_cast<std::size_t>(i)] = static_cast<char>(0x5A);  // time stamp
  uint16_t type = 0;
  uint16_t code = 0;
  int32_t value = 0;
  prov::decode_input_event(reinterpret_cast<const unsigned char*>(rec.data()), &type, &code, &value);
  EXPECT_EQ(type, 0xABCD);
  EXPECT_EQ(code, 0xFFFE);
  EXPECT_EQ(value, -2);
}

// records_used includes the record that ended the line; when ended is false it is the count of all
// complete records given.
struct DecodeResult {
  std::string text;
  bool ended = false;
  std::size_t records_used = 0;
};

// Feeds whole records to a fresh decoder until feed reports the end of the line. Later records are
// not looked at, and an incomplete record at the tail is skipped by the loop condition. If the
// records run out first, the text is what the decoder holds at that moment.
DecodeResult decode(const std::string& records) {
  prov::ScanLineDecoder d;
  DecodeResult r;
  for (std::size_t off = 0; off + prov::kInputEventSize <= records.size(); off += prov::kInputEventSize) {
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
    prov::decode_input_event(reinterpret_cast<const unsigned char*>(records.data() + off), &type, &code,
                             &value);
    ++r.records_used;
    if (d.feed(type, code, value)) {
      r.ended = true;
      break;
    }
  }
  r.text = d.text();
  // length() and text() are two views of the same state, so each decoded case also checks that
  // they agree.
  EXPECT_EQ(d.length(), r.text.size());
  return r;
}

struct LineCase {
  const char* name;
  std::string records;
  std::string text;
  bool ended;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as LineCase. A failing case is then shown by its name and not as a dump of the struct.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class ScanLineDecoderCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(ScanLineDecoderCases, Decodes) {
  const DecodeResult r = decode(GetParam().records);
  EXPECT_EQ(r.text, GetParam().text);
  EXPECT_EQ(r.ended, GetParam().ended);
}

// The shift cases pin down that a character is stored when its key comes up, with the shift state
// of that moment: 42 down, 30 down, 42 up, 30 up gives "a", while 30 down, 42 down, 30 up gives
// "A". Hence a key still held at Enter is lost and autorepeat adds nothing. Both shifts share one
// flag, so releasing either clears it. Enter works the other way round and ends the line on press
// or autepeat, not on release. After SYN_DROPPED everything up to the next Enter is thrown away,
// that Enter included.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScanLineDecoderCases,
    ::testing::Values(
        LineCase{"ShiftHeldAcrossTheReleaseGivesCapitals", typed_events("SN-12AB"), "SN-12AB", true},
        LineCase{"ShiftReleasedBeforeTheKeyGivesLowerCase",
                 press(42) + press(30) + release(42) + release(30) + kEnter, "a", true},
        LineCase{"ShiftPressedAfterTheKeyWentDownStillCounts",
                 press(30) + press(42) + release(30) + release(42) + kEnter, "A", true},
        LineCase{"RightShiftWorksLikeLeftShift", press(54) + tap(3) + release(54) + kEnter, "@", true},
        LineCase{"ShiftAutorepeatLeavesShiftSet",
                 press(42) + input_event(1, 42, 2) + tap(16) + release(42) + tap(16) + kEnter, "Qq", true},
        LineCase{"ShiftAutorepeatDoesNotSetAClearedShift",
                 press(42) + press(54) + release(54) + input_event(1, 42, 2) + tap(16) + kEnter, "q", true},
        LineCase{"OneShiftReleaseClearsShiftForBoth",
                 press(42) + press(54) + release(54) + tap(16) + release(42) + kEnter, "q", true},
        LineCase{"AutorepeatStoresTheKeyOnce",
                 press(30) + input_event(1, 30, 2) + input_event(1, 30, 2) + input_event(1, 30, 2) +
                     release(30) + kEnter,
                 "a", true},
        LineCase{"SpacesAndUnmappedKeysAreDropped",
                 typed_events("SN").substr(0, typed_events("SN").size() - kEnter.size()) + tap(57) + tap(51) +
                     tap(52) + tap(53) + tap(1) + tap(58) + tap(83) + tap(79) + typed_events("23"),
                 "SN123", true},
        LineCase{"OtherEventTypesAreSkipped",
                 input_event(4, 4, 28) + input_event(0, 0, 0) + input_event(4, 28, 1) +
                     input_event(2, 30, 0) + tap(30) + kEnter,
                 "a", true},
        LineCase{"KeypadEnterEndsTheLine", tap(45) + press(96), "x", true},
        LineCase{"EnterEndsTheLineWhenItGoesDown", tap(45) + press(28) + tap(46), "x", true},
        LineCase{"EnterAutorepeatAlsoEndsTheLine", tap(45) + input_event(1, 28, 2) + tap(46), "x", true},
        LineCase{"EnterReleaseAloneDoesNotEndTheLine", tap(45) + release(28) + tap(46) + kEnter, "xc", true},
        LineCase{"AKeyStillDownAtEnterIsNotStored", tap(45) + press(46) + kEnter, "x", true},
        LineCase{"EnterAloneGivesAnEmptyLine", kEnter, "", true},
        LineCase{"NoEnterNoLineEnd", tap(45) + tap(46), "xc", false},
        // The keys before and after SYN_DROPPED, up to its Enter, belong to a cut label.
        LineCase{
            "SynDroppedDropsTheWholeLineAndReadsTheNext",
            keys_of("SN:Q2025") + kSynDropped + typed_events("0101000003") + typed_events("Q20250101000007"),
            "Q20250101000007", true},
        LineCase{"SynDroppedForgetsTheShiftState",
                 press(42) + tap(30) + kSynDropped + kEnter + tap(30) + kEnter, "a", true},
        LineCase{"SynDroppedTwiceInOneLineDropsOneLine",
                 tap(45) + kSynDropped + tap(46) + kSynDropped + kEnter + tap(47) + kEnter, "v", true},
        LineCase{"SynDroppedWithoutAnEnterAfterItEndsNoLine", tap(45) + kSynDropped + tap(46), "", false},
        LineCase{"SynReportIsStillSkipped", tap(45) + input_event(0, 0, 0) + tap(46) + kEnter, "xc", true}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// Each character depends only on its index, so a shorter label is a prefix of a longer one. As 7
// and 36 share no factor, each block of 36 holds every letter and digit once, and i / 36 moves the
// next block on by one: index 0 gives 'a', index 36 gives (252 + 1) % 36 = 1, 'b'. A cut at the
// wrong place or a lost block therefore changes the text.
std::string long_label(std::size_t n) {
  std::string s;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < n; ++i) s += alphabet[(i * 7 + i / 36) % alphabet.size()];
  return s;
}

TEST(ScanLineDecoder, KeepsTheFirst511CharactersAndReadsOnToEnter) {
  // One below the limit, the limit, one above it and far above it. For 510 the substr below
  // returns the whole label, so the same check serves all four.
  for (const std::size_t n : {510U, 511U, 512U, 600U}) {
    const std::string label = long_label(n);
    std::string records = typed_events(label);
    const DecodeResult r = decode(records);
    EXPECT_EQ(r.text, label.substr(0, 511)) << n << " characters";
    EXPECT_TRUE(r.ended) << n << " characters";
    // One record is left over, the Enter release, because decode stops at the Enter press.
    // Stopping at the 511th character would leave more and let the tail of the label run into the
    // next scan.
    EXPECT_EQ(r.records_used * prov::kInputEventSize, records.size() - prov::kInputEventSize)
        << "the decoder must read on to the Enter press, " << n << " characters";
  }
}

// ---------------------------------------------------------------------------------------
// read_scan_text in a child process

enum class Device { missing, fifo, directory };

struct ScanSetup {
  Device device = Device::missing;
  std::string device_bytes;                // written to the FIFO once the child has opened it
  bool close_device_after = false;         // writer closes after the bytes: the reader sees end of file
  // Unset and "" both give the child an immediate end of file, because run closes the write end of
  // the pipe in every case.
  std::optional<std::string> stdin_text;   // written to standard input, which is then closed
  bool stdin_after_prompt = false;         // write standard input only once the prompt shows
  std::optional<std::string> force_stdin;  // SCANNER_FORCE_STDIN, unset when nullopt
  // Calls made one after the other in the same child, so input that one attempt leaves unread is
  // there for the next.
  int attempts = 1;
};

// TerminalCase fills this by position (rc, source, text, ms), so the order of the members matters.
struct Attempt {
  int rc = 0;
  // A failed attempt carries '-', since the source means nothing when rc is not 0.
  char source = '?';  // 's' scanner, 't' terminal
  std::string text;
  long ms = 0;  // how long the attempt took
};

struct ScanRun {
  std::vector<Attempt> attempts;
  std::string out;
  std::string err;
  // Only written when stdin_after_prompt is set; otherwise it stays true and says nothing about
  // the prompt.
  bool prompt_seen_before_input = true;
};

class ScannerInput : public ::testing::Test {
 protected:
  void SetUp() override { PROV_REQUIRE_PATH_SEAM(); }

  // The parent creates and writes the FIFO here, while the child passes
  // kProfileFull.scanner_device with PROV_BOARD_ROOT set to the same board's root. Both must lead
  // to the same node, or the child finds no device.
  std::string device_path() const { return board_.path("/dev/input/event2"); }

  // Runs the attempts in a child and collects their results; a child that does not end
  // within a generous time is killed and fails the test.
  ScanRun run(const ScanSetup& s) {
    ScanRun result;
    if (s.device == Device::fifo) {
      // The node must exist before the fork, otherwise the child could try the device first and go
      // straight to the terminal.
      EXPECT_EQ(::mkfifo(device_path().c_str(), 0600), 0) << std::strerror(errno);
    } else if (s.device == Device::directory) {
      // A directory can be opened for reading but read() on it fails, which gives a device that
      // opens and then returns an error.
      provtest::make_dirs(device_path());
    }
    const std::string out_path = dir_ / "out";
    const std::string err_path = dir_ / "err";
    const std::string res_path = dir_ / "result";
    int in_pipe[2];
    EXPECT_EQ(::pipe(in_pipe), 0);
    // Empties the parent's stdio buffers before the fork. The child would otherwise inherit a copy
    // of any pending text and write it into its own output file, breaking the exact comparisons.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // Does not return: the child leaves through _exit, so only the parent runs the rest of this
    // function.
    if (pid == 0) child(s, in_pipe, out_path, err_path, res_path);
    ::close(in_pipe[0]);

    // The device comes before standard input. feed_device returns once its bytes are written, or
    // when the child has ended, shows the terminal prompt or does not open the FIFO in time, so
    // the terminal text is still delivered in each of these cases.
    if (s.device == Device::fifo) feed_device(s, pid);
    if (s.stdin_text) {
      if (s.stdin_after_prompt) {
        // The text is written below even when the prompt was not seen; the child can then finish,
        // and the test reports the missing prompt instead of a hang.
        result.prompt_seen_before_input = wait_for_file_text(out_path, kPrompt, pid);
      }
      write_all(in_pipe[1], *s.stdin_text);
    }
    ::close(in_pipe[1]);

    int status = 0;
    // The clock starts only after all input has been delivered, so the waits above do not use up
    // this time.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    pid_t waited = 0;
    // Polls with WNOHANG because a plain waitpid would hang the whole test run together with a
    // blocked child.
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    if (waited == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "read_scan_text did not return (it blocks or spins)";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    // Held open until the child has ended. Without close_device_after the reader thus meets no end
    // of file, and a decoder that misses the Enter blocks and is reported, rather than quietly
    // falling back to the terminal.
    if (device_writer_ >= 0) ::close(device_writer_);
    device_writer_ = -1;
    result.out = provtest::read_file(out_path).value_or("");
    result.err = provtest::read_file(err_path).value_or("");
    result.attempts = parse(provtest::read_file(res_path).value_or(""));
    return result;
  }

  provtest::SimBoard board_;
  provtest::TempDir dir_;

 private:
  // Puts the pipe and the two files in place of descriptors 0, 1 and 2, runs the attempts and
  // gathers their results in memory, so the output files hold only what read_scan_text itself
  // prints. Leaving by _exit skips the flushing of stdio buffers: text that was printed but not
  // flushed does not reach the files.
  [[noreturn]] void child(const ScanSetup& s, const int (&in_pipe)[2], const std::string& out_path,
                          const std::string& err_path, const std::string& res_path) {
    ::dup2(in_pipe[0], 0);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    ::setenv("PROV_BOARD_ROOT", board_.root().c_str(), 1);
    // Removing the variable matters as much as setting it, since a value inherited from the shell
    // that runs the tests would change which source is read.
    if (s.force_stdin) {
      ::setenv("SCANNER_FORCE_STDIN", s.force_stdin->c_str(), 1);
    } else {
      ::unsetenv("SCANNER_FORCE_STDIN");
    }
    std::string report;
    for (int i = 0; i < s.attempts; ++i) {
      char buf[prov::kScanTextSize];
      std::memset(buf, 'Z', sizeof buf);  // the attempt must clear it
      prov::ScanSource source = prov::ScanSource::scanner;
      const auto t0 = std::chrono::steady_clock::now();
      const int rc = prov::read_scan_text(prov::kProfileFull.scanner_device, buf, &source);
      const long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
              .count());
      // Bounded, so a buffer without a terminator gives len == sizeof buf. That also makes cleared
      // false.
      const std::size_t len = ::strnlen(buf, sizeof buf);
      const bool cleared =
          len < sizeof buf && std::all_of(buf + len, buf + sizeof buf, [](char c) { return c == 0; });
      // One entry is a header line "rc source ms length", then the text and a newline; a scan of
      // ABC that took 3 ms is "0 s 3 3\nABC\n". The length in front lets the text hold any byte,
      // such as a carriage return. A buffer with leftovers behind the text is reported as sizeof
      // buf + 1, a length no real text can have, which parse looks for.
      report += std::to_string(rc) + " " +
                (rc != 0                               ? '-'
                 : source == prov::ScanSource::scanner ? 's'
                                                       : 't') +
                " " + std::to_string(ms) + " " + std::to_string(cleared ? len : sizeof buf + 1) + "\n" +
                std::string(buf, len) + "\n";
    }
    const int fd = ::open(res_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write_all(fd, report);
    ::close(fd);
    ::_exit(0);
  }

  // Ignoring SIGPIPE turns a write to a child that has already gone into an ordinary error instead
  // of the death of the test program. The setting is process-wide and stays on after the call.
  static void write_all(int fd, const std::string& text) {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      // An interrupted write is repeated from the same place. Any other error drops the rest of
      // the text without a message, and the caller's checks on the results have to show it.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Polls the file until it holds the text, and gives up with false after ten seconds or once the
  // child has ended, when waiting longer is pointless.
  bool wait_for_file_text(const std::string& path, const std::string& needle, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (provtest::read_file(path).value_or("").find(needle) != std::string::npos) return true;
      siginfo_t info{};
      // WNOWAIT leaves the ended child to be collected, so the waitpid in run still gets its
      // status. With WNOHANG the call also returns 0 when nothing has happened; info starts zeroed
      // so that si_pid tells the two apart.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Opens the FIFO for writing once the child has opened it for reading (a non-blocking
  // open fails until then), unless the child ends or never opens it.
  void feed_device(const ScanSetup& s, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      device_writer_ = ::open(device_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (device_writer_ >= 0) break;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return;
      }
      // With SCANNER_FORCE_STDIN "1" the child never opens the device: it is waiting for
      // standard input once the prompt shows.
      if (provtest::read_file(dir_ / "out").value_or("").find(kPrompt) != std::string::npos) return;
      std::this_thread::sleep_for(2ms);
    }
    // Reached without a descriptor when the child did not open the FIFO in time. The bytes are
    // then not sent, and the attempt's source and text show it.
    if (device_writer_ < 0) return;
    ::fcntl(device_writer_, F_SETFL, 0);
    // The descriptor is blocking again by now. In non-blocking mode a full FIFO would make write
    // fail, and write_all would stop there and cut a long label short.
    write_all(device_writer_, s.device_bytes);
    if (s.close_device_after) {
      ::close(device_writer_);
      device_writer_ = -1;
    }
  }

  // Reads back the entries that child wrote. A missing newline or a header that does not scan ends
  // the loop, so a damaged report yields fewer attempts, which the callers catch by checking the
  // count first.
  static std::vector<Attempt> parse(const std::string& report) {
    std::vector<Attempt> attempts;
    std::size_t pos = 0;
    while (pos < report.size()) {
      const std::size_t nl = report.find('\n', pos);
      if (nl == std::string::npos) break;
      Attempt a;
      std::size_t len = 0;
      char src = '?';
      if (std::sscanf(report.substr(pos, nl - pos).c_str(), "%d %c %ld %zu", &a.rc, &src, &a.ms, &len) != 4)
        break;
      a.source = src;
      // Only the marker for a buffer that was not cleared is this large. The entry is not kept, as
      // its length does not tell where the next one starts.
      if (len > prov::kScanTextSize) {
        ADD_FAILURE() << "the buffer was not cleared to zero after the text";
        break;
      }
      a.text = report.substr(nl + 1, len);
      attempts.push_back(a);
      // Steps over the header's newline, the text and the newline after it. For "0 s 3 3\nABC\n"
      // nl is 7, so pos becomes 7 + 1 + 3 + 1 = 12, the end of the report.
      pos = nl + 1 + len + 1;
    }
    return attempts;
  }

  // The parent's write end of the FIFO, or -1 when none is open. feed_device opens it and run
  // closes it, unless close_device_after has already done so.
  int device_writer_ = -1;
};

// One attempt with the scanner device as a FIFO, the terminal holding a line of its own.
struct DeviceCase {
  const char* name;
  Device device;
  std::string device_bytes;
  bool close_device_after;
  int rc;
  char source;
  std::string text;
};

void PrintTo(const DeviceCase& c, std::ostream* os) {
  *os << c.name;
}

// ScannerInput already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ScannerDevice : public ScannerInput, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(ScannerDevice, ReadsOneLineOrFallsBackToTheTerminal) {
  const DeviceCase& c = GetParam();
  ScanSetup s;
  s.device = c.device;
  s.device_bytes = c.device_bytes;
  s.close_device_after = c.close_device_after;
  // The terminal has a line ready in every case. A wrong fallback therefore shows up as this text
  // with source 't', and a missing one as a wrong result, not as a hang.
  s.stdin_text = "TERMINAL-LINE\n";
  const ScanRun r = run(s);
  ASSERT_EQ(r.attempts.size(), 1U);
  EXPECT_EQ(r.attempts[0].rc, c.rc);
  EXPECT_EQ(r.attempts[0].source, c.source);
  EXPECT_EQ(r.attempts[0].text, c.text);
  EXPECT_EQ(r.out, c.source == 's' ? kTryScanner : kTryScanner + kPrompt);
  EXPECT_EQ(r.err, "");
}

// A line that decodes to nothing, from Enter alone or from unmapped keys, counts as no scan and
// goes to the terminal, and so does a device that ends before Enter: "HALF" without its Enter must
// not be handed out in part. Taking 30 bytes of a typed "A" leaves one full record of 24 bytes and
// six bytes of the next, so the reader also meets an end of file inside a record.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScannerDevice,
    ::testing::Values(
        DeviceCase{"CapitalsWithShiftHeldAcrossTheRelease", Device::fifo, typed_events("Q2024SN7"), false, 0,
                   's', "Q2024SN7"},
        DeviceCase{"LowerCaseWhenShiftIsReleasedFirst", Device::fifo,
                   press(42) + press(16) + release(42) + release(16) + typed_events("X"), false, 0, 's',
                   "qX"},
        DeviceCase{"AutorepeatStoredOnce", Device::fifo,
                   press(2) + input_event(1, 2, 2) + input_event(1, 2, 2) + release(2) + kEnter, false, 0,
                   's', "1"},
        DeviceCase{"SpacesAndUnmappedKeysDropped", Device::fifo,
                   tap(31) + tap(49) + tap(57) + tap(52) + tap(15) + tap(79) + tap(80) + kEnter, false, 0,
                   's', "sn12"},
        DeviceCase{"OnlyTheFirstLineIsTaken", Device::fifo, typed_events("ONE") + typed_events("TWO"), false,
                   0, 's', "ONE"},
        DeviceCase{"MoreThan511CharactersAreCut", Device::fifo, typed_events(long_label(700)), false, 0, 's',
                   long_label(511)},
        DeviceCase{"EnterAloneFallsBackToTheTerminal", Device::fifo, kEnter, false, 0, 't', "TERMINAL-LINE"},
        DeviceCase{"UnmappedKeysAloneFallBackToTheTerminal", Device::fifo, tap(57) + tap(1) + kEnter, false,
                   0, 't', "TERMINAL-LINE"},
        DeviceCase{"DeviceEndingMidLineFallsBackAndDropsThePart", Device::fifo,
                   typed_events("HALF").substr(0, typed_events("HALF").size() - kEnter.size()), true, 0, 't',
                   "TERMINAL-LINE"},
        DeviceCase{"DeviceEndingMidRecordFallsBack", Device::fifo, typed_events("A").substr(0, 30), true, 0,
                   't', "TERMINAL-LINE"},
        DeviceCase{"DeviceFailingOnReadFallsBack", Device::directory, "", false, 0, 't', "TERMINAL-LINE"},
        DeviceCase{"MissingDeviceFallsBack", Device::missing, "", false, 0, 't', "TERMINAL-LINE"}),
    [](const ::testing::TestParamInfo<DeviceCase>& i) { return std::string(i.param.name); });

// The kernel dropped events in the middle of a label: what is left of it reads as another
// valid batch number, so the whole label is dropped (one line says so) and the next scan
// is the one read.
TEST_F(ScannerInput, ALabelCutBySynDroppedIsNeverReadAndTheNextOneIs) {
  ScanSetup s;
  s.device = Device::fifo;
  // Ignoring the drop would join the two remaining pieces into "SN:Q20250101000003", a complete
  // label that nobody scanned. The Enter of the second piece only closes the dropped label, and
  // reading starts afresh with the one after it.
  s.device_bytes =
      keys_of("SN:Q2025") + kSynDropped + typed_events("0101000003") + typed_events("Q20250101000007");
  s.stdin_text = "TERMINAL-LINE\n";
  const ScanRun r = run(s);
  ASSERT_EQ(r.attempts.size(), 1U);
  EXPECT_EQ(r.attempts[0].rc, 0);
  EXPECT_EQ(r.attempts[0].source, 's');
  EXPECT_EQ(r.attempts[0].text, "Q20250101000007");
  EXPECT_EQ(r.out, kTryScanner);
  EXPECT_EQ(r.err,
            "[scanner] input events lost (SYN_DROPPED): the label being read is dropped, scan it again\n");
}

struct ForceCase {
  const char* name;
  std::optional<std::string> value;
  char source;
};

void PrintTo(const ForceCase& c, std::ostream* os) {
  *os << c.name;
}

class ScannerForceStdin : public ScannerInput, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(ScannerForceStdin, OnlyExactlyOneForcesTheTerminal) {
  ScanSetup s;
  s.device = Device::fifo;
  // Both sources hold a line, so the text alone proves which one was read. When the terminal is
  // forced nobody opens the FIFO, and feed_device returns on seeing the prompt without sending
  // these bytes.
  s.device_bytes = typed_events("DEVICE");
  s.stdin_text = "TYPED\n";
  s.force_stdin = GetParam().value;
  const ScanRun r = run(s);
  ASSERT_EQ(r.attempts.size(), 1U);
  EXPECT_EQ(r.attempts[0].rc, 0);
  EXPECT_EQ(r.attempts[0].source, GetParam().source);
  EXPECT_EQ(r.attempts[0].text, GetParam().source == 's' ? "DEVICE" : "TYPED");
  EXPECT_EQ(r.out, GetParam().source == 's' ? kTryScanner : kTryScanner + kPrompt);
}

// The value is compared as a whole: "1 " with a blank, "true" and the empty string leave the
// scanner in use, just like an unset variable.
INSTANTIATE_TEST_SUITE_P(Values, ScannerForceStdin,
                         ::testing::Values(ForceCase{"One", "1", 't'}, ForceCase{"Zero", "0", 's'},
                                           ForceCase{"OneWithTrailingBlank", "1 ", 's'},
                                           ForceCase{"True", "true", 's'}, ForceCase{"Empty", "", 's'},
                                           ForceCase{"Unset", std::nullopt, 's'}),
                         [](const ::testing::TestParamInfo<ForceCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ScannerInput, TerminalLineOf600CharactersGives511AndLeavesTheRest) {
  const std::string line = long_label(600);
  ScanSetup s;
  s.stdin_text = line + "\n";
  // The second attempt gets the remaining 600 - 511 = 89 characters. Nothing is discarded up to
  // the newline, unlike on the scanner, where the decoder swallows the excess.
  s.attempts = 2;
  const ScanRun r = run(s);
  ASSERT_EQ(r.attempts.size(), 2U);
  EXPECT_EQ(r.attempts[0].rc, 0);
  EXPECT_EQ(r.attempts[0].source, 't');
  EXPECT_EQ(r.attempts[0].text, line.substr(0, 511));
  EXPECT_EQ(r.attempts[1].rc, 0);
  EXPECT_EQ(r.attempts[1].text, line.substr(511)) << "the rest of the line is what the next attempt reads";
  EXPECT_EQ(r.out, kTryScanner + kPrompt + kTryScanner + kPrompt);
  EXPECT_EQ(r.err, "");
}

struct TerminalCase {
  const char* name;
  std::string stdin_text;
  // Its size also sets the number of attempts. The ms member is there only to fill the struct and
  // is not compared.
  std::vector<Attempt> expected;  // rc, source and text of each attempt
};

void PrintTo(const TerminalCase& c, std::ostream* os) {
  *os << c.name;
}

class ScannerTerminal : public ScannerInput, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(ScannerTerminal, ReadsOneLinePerAttempt) {
  const TerminalCase& c = GetParam();
  ScanSetup s;
  s.stdin_text = c.stdin_text;
  s.attempts = static_cast<int>(c.expected.size());
  const ScanRun r = run(s);
  ASSERT_EQ(r.attempts.size(), c.expected.size());
  std::string out;
  std::string err;
  // With no device present each attempt announces the scanner and then prompts, whether it
  // succeeds or not; a failed one adds its message on standard error.
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(r.attempts[i].rc, c.expected[i].rc) << "attempt " << i;
    EXPECT_EQ(r.attempts[i].source, c.expected[i].source) << "attempt " << i;
    EXPECT_EQ(r.attempts[i].text, c.expected[i].text) << "attempt " << i;
    out += kTryScanner + kPrompt;
    if (c.expected[i].rc != 0) err += kFailed;
  }
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

// Only the '\n' is taken off, so "\r" and inner blanks stay, whereas the scanner path drops
// blanks. "A B\n\nC" takes three attempts: "A B", then an empty line that fails with -1, then "C",
// which is accepted although end of file and not a newline closes it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScannerTerminal,
    ::testing::Values(TerminalCase{"CrLfKeepsItsCarriageReturn", "ABC123\r\n", {{0, 't', "ABC123\r", 0}}},
                      TerminalCase{"OnlyOneNewlineIsRemoved",
                                   "A B\n\nC",
                                   {{0, 't', "A B", 0}, {-1, '-', "", 0}, {0, 't', "C", 0}}},
                      TerminalCase{"LastLineWithoutNewline", "XYZ", {{0, 't', "XYZ", 0}}},
                      TerminalCase{"EmptyLineFails", "\n", {{-1, '-', "", 0}}},
                      TerminalCase{"EndOfFileFailsEveryAttempt", "", {{-1, '-', "", 0}, {-1, '-', "", 0}}}),
    [](const ::testing::TestParamInfo<TerminalCase>& i) { return std::string(i.param.name); });

// No device and standard input at end of file: the callers retry without end, so each
// failing attempt must take its time. Only a lower bound is checked.
TEST_F(ScannerInput, FailingAttemptsArePaced) {
  ScanSetup s;
  s.stdin_text = "";
  s.attempts = 2;
  const ScanRun r = run(s);
  ASSERT_EQ(r.attempts.size(), 2U);
  for (const Attempt& a : r.attempts) {
    EXPECT_EQ(a.rc, -1);
    // The 50 ms allowance lets an attempt that measures slightly short of the minimum pass, while
    // one that returns at once still fails as long as the minimum is well above it.
    EXPECT_GE(a.ms, static_cast<long>(prov::kFailedScanAttemptMinMs) - 50)
        << "a failing attempt returned early";
  }
  EXPECT_EQ(r.out, kTryScanner + kPrompt + kTryScanner + kPrompt);
  EXPECT_EQ(r.err, kFailed + kFailed);
}

// The programs' standard output may be a pipe or a file: the prompt must be out before the
// read blocks, or the operator never sees it.
TEST_F(ScannerInput, PromptIsFlushedBeforeTheTerminalReadBlocks) {
  ScanSetup s;
  s.stdin_text = "LATE\n";
  // If the prompt stays in a buffer, the child blocks in its read and the file stays without it.
  // The wait then runs out after ten seconds, the flag turns false, and LATE is written all the
  // same so that the child can end.
  s.stdin_after_prompt = true;
  const ScanRun r = run(s);
  EXPECT_TRUE(r.prompt_seen_before_input) << "the prompt was not written out before the read";
  ASSERT_EQ(r.attempts.size(), 1U);
  EXPECT_EQ(r.attempts[0].text, "LATE");
}

}  // namespace
