// How long RE2 takes over each unit the change gate charges an expression
// (apps/quillproxy/ads/regexCost.h), for the shapes it spends most on per
// unit and for ordinary ones. Each shape's "bound_s" is how long content of
// that shape alone, filling a change's bound, would take RE2 here: the
// costliest shape's should be about kMaxChangeRegexCostTime.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "apps/quillproxy/ads/envoyValidation.h"
#include "apps/quillproxy/ads/regexCost.h"

namespace {

namespace ADS = QuillProxy::ADS;

// piece repeated (joined by separator) up to bytes, after prefix.
std::string Filled(const std::string& prefix, const std::string& piece, size_t bytes = ADS::kMaxCheckedRegexBytes,
                   const std::string& separator = "") {
  std::string text = prefix;
  bool first = true;
  while (text.size() + (first ? 0 : separator.size()) + piece.size() <= bytes) {
    text += (first ? "" : separator) + piece;
    first = false;
  }
  return text;
}

void BM_RegexCostPerUnit(benchmark::State& state, const std::string& regex) {
  uint64_t cost = 0;
  for (auto _ : state) {
    // A set of its own each time, so the expression is compiled each time.
    ADS::RegexVerdicts verdicts;
    benchmark::DoNotOptimize(verdicts.Check(regex));
    cost = verdicts.SpentCost();
  }
  state.counters["cost"] = static_cast<double>(cost);
  state.counters["bound_s"] =
      benchmark::Counter(static_cast<double>(cost) * static_cast<double>(state.iterations()) /
                             static_cast<double>(ADS::kMaxChangeRegexCost),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Accepted expressions: what a change within the bound may hold.
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, folded_negated_classes, Filled("(?i)", "\\PL{0}"));
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, folded_negated_classes_in_brackets, Filled("(?i)", "[^\\PL]{0}"));
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, unicode_classes, Filled("", "\\pL{0}"));
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, folded_letters, Filled("(?i)", "k", ADS::kMaxCheckedRegexBytes, "|"));
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, named_groups, Filled("", "(?P<abcdefgh>a){0}"));
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, folded_wide_ranges, Filled("(?i)", "[\\x{80}-\\x{10ffff}]{0}"));
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, folded_negated_perl_classes, Filled("(?i)", "\\W", ADS::kMaxCheckedRegexBytes, "|"));
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, anchored_program_of_100, std::string("^[a-z]{98}"));
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, ordinary_header, std::string("(?i)^application/(json|xml)(; ?charset=utf-8)?; version=7$"));
BENCHMARK_CAPTURE(BM_RegexCostPerUnit, tiny, std::string("a1"));

}  // namespace

BENCHMARK_MAIN();
