// find_mac and find_batch on the slowest scan texts that fit the 512-byte scan
// buffer (511 bytes): texts built so that every rule does the most work it can and most
// of them fail late. The figure to watch is the time per call (target: under 2 us).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/batch_extract.h"
#include "text/mac_text.h"

namespace {

constexpr std::size_t kScanLen = 511;

// Repeats unit up to exactly kScanLen bytes, then puts tail at the end.
std::string fill(const std::string& unit, const std::string& tail = "") {
  std::string s;
  while (s.size() + tail.size() < kScanLen) s += unit;
  s.resize(kScanLen - tail.size());
  s += tail;
  if (s.size() != kScanLen) {
    std::fprintf(stderr, "bench text is %zu bytes\n", s.size());
    std::abort();
  }
  return s;
}

// Five good pairs and a broken sixth, one after another: every window that starts on a
// pair reads 16 bytes before it fails. Colon and dash forms alternate so that both scans
// pay. No run of 12 digits, no keyword.
const std::string kNearMissPairs = fill("0A:1B:2C:3D:4E:5x0A-1B-2C-3D-4E-5x");

// All four MAC keywords, each with a 63-character value of 11 digits among separators,
// which the raw-form check walks to its end before refusing (one digit short), behind
// near-miss pairs; ends without a MAC.
std::string keyword_text() {
  std::string value;
  for (char d : std::string("0123456789A")) value += std::string(1, d) + "::-:";
  value += "--------";  // 63 characters
  const std::string kw = "\"mac\": " + value + " MAC: " + value + " mac: " + value + " Mac: " + value;
  return fill("0A:1B:2C:3D:4E:5x", " " + kw);
}
const std::string kKeywords = keyword_text();

// Runs of 11 digits (one short of a bare MAC) separated by one byte, everywhere.
const std::string kElevenDigitRuns = fill("0123456789A.");

// The only MAC is the colon form at the very end, behind near-miss pairs.
const std::string kMacAtTheEnd = fill("0A:1B:2C:3D:4E:5x0A-1B-2C-3D-4E-5x", "aa:bb:cc:dd:ee:ff");

// Prefix letter and 13 digits then a letter: each candidate reads 14 bytes before it
// fails; no keyword, so all four keyword searches run over the whole text too.
const std::string kNearMissSerials = fill("Q1234567890123x");

// The serial only at the very end.
const std::string kSerialAtTheEnd = fill("Q1234567890123x", "q20250101000001");

// Every keyword with a long separator run (spaces, '=', ':', the full-width colon and its
// broken forms) and an empty value, the last one with the longest value there is; the
// serial rule looks at every 'Q' before.
std::string batch_keyword_text() {
  std::string run;
  while (run.size() < 80) run += " =:\xEF\xBC\x9A\xEF\xBC \xEF=";
  const std::string value(127, 'v');
  return fill("Q123",
              "batch" + run + ";Batch" + run + ";BATCH" + run + ";\xE6\x89\xB9\xE6\xAC\xA1" + run + value);
}
const std::string kBatchKeywords = batch_keyword_text();

// The rules take a scan text as the flows hold it, a NUL-terminated buffer: the length is
// part of the cost.
void run_find_mac(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(prov::find_mac(text.c_str()));
    benchmark::ClobberMemory();
  }
}

void run_has_explicit(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(prov::has_explicit_mac(text.c_str()));
}

void run_find_batch(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(prov::find_batch(text.c_str(), 'Q'));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK_CAPTURE(run_find_mac, near_miss_pairs, kNearMissPairs);
BENCHMARK_CAPTURE(run_find_mac, four_keywords_long_values, kKeywords);
BENCHMARK_CAPTURE(run_find_mac, eleven_digit_runs, kElevenDigitRuns);
BENCHMARK_CAPTURE(run_find_mac, mac_at_the_end, kMacAtTheEnd);
BENCHMARK_CAPTURE(run_has_explicit, near_miss_pairs, kNearMissPairs);
BENCHMARK_CAPTURE(run_find_batch, near_miss_serials, kNearMissSerials);
BENCHMARK_CAPTURE(run_find_batch, serial_at_the_end, kSerialAtTheEnd);
BENCHMARK_CAPTURE(run_find_batch, keywords_long_separators, kBatchKeywords);

BENCHMARK_MAIN();
