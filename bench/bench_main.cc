// oravex_bench: prints a table of figures and, with --json FILE, writes one
// JSON object per figure (in one array).
//
//   oravex_bench [--smoke] [--rounds N] [--only GROUP] [--json FILE]
//
// Groups: channel (publish, ack, poll), roundtrip, stream, replay, registry.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "support/child_role.h"

namespace oravex_bench {
namespace {

// Filled in by main while it parses the options and only read after that, so the groups see the
// same values through CurrentSettings.
Settings g_settings;
// Kept in the order of the Report calls, which is also the order of the table's rows and of the
// JSON array.
std::vector<Figure> g_figures;
std::vector<std::string> g_failures;

// Quotes `text` for JSON, with a backslash before a quote or a backslash: a"b becomes "a\"b".
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string JsonNumber(double value) {
  // JSON has no notation for NaN or infinity, and NaN here stands for a value that was not
  // measured.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // Six significant digits: 1234.5678 gives 1234.57 and 12345678 gives 1.23457e+07, both valid
  // JSON numbers.
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

// ", "goal": ratio, "goal_at": "most" or "least", "goal_met": bool", or
// nothing for a comparison without a goal.
std::string JsonGoal(const Comparison& k) {
  if (!std::isfinite(k.goal)) return "";
  return ", \"goal\": " + JsonNumber(k.goal) + ", \"goal_at\": \"" +
         (k.goal_at_least ? "least" : "most") + "\", \"goal_met\": " +
         (k.GoalMet() ? "true" : "false");
}

// ", "low_name": low, "high_name": high", or nothing for a single measurement.
std::string JsonSpread(const char* low_name, double low, const char* high_name,
                       double high) {
  if (!std::isfinite(low) || !std::isfinite(high)) return "";
  return std::string(", \"") + low_name + "\": " + JsonNumber(low) + ", \"" +
         high_name + "\": " + JsonNumber(high);
}

bool WriteJson(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file, "[\n");
  for (std::size_t i = 0; i < g_figures.size(); ++i) {
    const Figure& f = g_figures[i];
    std::string line = "{\"name\": " + JsonText(f.name) +
                       ", \"value\": " + JsonNumber(f.value) +
                       ", \"unit\": " + JsonText(f.unit);
    line += JsonSpread("min", f.low, "max", f.high);
    if (!f.comparisons.empty()) {
      // The goal's comparison also at the top, for readers of one ratio.
      const Comparison& goal = f.comparisons[0];
      line += ", \"vs\": " + JsonText(goal.vs) +
              ", \"ratio\": " + JsonNumber(goal.ratio) +
              JsonSpread("ratio_min", goal.ratio_low, "ratio_max",
                         goal.ratio_high) +
              JsonGoal(goal);
    }
    // Written even when there are no comparisons, so that a reader finds an array here for each
    // figure.
    line += ", \"comparisons\": [";
    for (std::size_t c = 0; c < f.comparisons.size(); ++c) {
      const Comparison& k = f.comparisons[c];
      // The std::string is needed for the first plus: two character pointers cannot be added.
      line += (c ? ", " : "") + std::string("{\"vs\": ") + JsonText(k.vs) +
              ", \"value\": " + JsonNumber(k.value) +
              ", \"ratio\": " + JsonNumber(k.ratio) +
              JsonSpread("ratio_min", k.ratio_low, "ratio_max",
                         k.ratio_high) +
              JsonGoal(k) + "}";
    }
    line += "]";
    if (!f.note.empty()) line += ", \"note\": " + JsonText(f.note);
    line += "}";
    // JSON allows no comma after the last element.
    std::fprintf(file, "  %s%s\n", line.c_str(),
                 i + 1 < g_figures.size() ? "," : "");
  }
  std::fprintf(file, "]\n");
  // The output is buffered, so a full disk may show only when fclose flushes it.
  return std::fclose(file) == 0;
}

void PrintTable() {
  std::printf("\n%-22s %14s %-8s  %-26s %14s %8s\n", "figure", "value", "unit",
              "vs", "its value", "ratio");
  // 98 is the width of the columns and their gaps: 22+1+14+1+8 for the figure and 2+26+1+14+1+8
  // for the comparison.
  std::printf("%s\n", std::string(98, '-').c_str());
  for (const Figure& f : g_figures) {
    std::printf("%-22s %14.4g %-8s", f.name.c_str(), f.value, f.unit.c_str());
    // The loop below ends the rows it prints; with no comparisons it does not run, so the row ends
    // here.
    if (f.comparisons.empty()) std::printf("\n");
    for (std::size_t c = 0; c < f.comparisons.size(); ++c) {
      const Comparison& k = f.comparisons[c];
      // Further comparisons go on rows of their own, under blanks as wide as the figure's three
      // columns.
      if (c > 0) std::printf("%-22s %14s %-8s", "", "", "");
      std::printf("  %-26s %14.4g %7.3fx", k.vs.c_str(), k.value, k.ratio);
      if (std::isfinite(k.goal)) {
        std::printf("  goal %s %.2f: %s", k.goal_at_least ? ">=" : "<=",
                    k.goal, k.GoalMet() ? "met" : "not met");
      }
      std::printf("\n");
    }
    if (!f.note.empty()) std::printf("%-22s   (%s)\n", "", f.note.c_str());
  }
}

// Matches a part of the group's name, not a figure's: "re" selects stream, replay and registry,
// while an empty filter selects every group.
bool Wanted(const char* group) {
  return g_settings.only.empty() ||
         std::string(group).find(g_settings.only) != std::string::npos;
}

int Usage() {
  std::fprintf(stderr,
               "usage: oravex_bench [--smoke] [--rounds N] [--only GROUP] "
               "[--json FILE]\n");
  return 2;
}

}  // namespace

const Settings& CurrentSettings() { return g_settings; }

// Takes its argument by value because it sorts it; the caller's samples stay in round order, which
// the ratios depend on. No values give NaN.
double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  // Of 1, 2, 3, 4 the two middle ones are averaged to 2.5; of 1, 2, 9 the middle one is 2.
  return values.size() % 2 ? values[middle]
                           : (values[middle - 1] + values[middle]) / 2;
}

namespace {

// Needs as many samples for every variant as for variant 0, with index r meaning the same round in
// each. Variant 0's ratio to itself is 1. The median of ratios can differ from the ratio of
// medians: times 10, 40, 30 against 10, 10, 30 give ratios 1, 4, 1 and so 1, where the medians 30
// and 10 would give 3.
Timings Summarize(std::vector<std::vector<double>> samples) {
  Timings timings;
  const std::size_t rounds = samples.empty() ? 0 : samples[0].size();
  for (const std::vector<double>& variant : samples) {
    timings.medians.push_back(Median(variant));
    std::vector<double> ratios;
    for (std::size_t round = 0; round < rounds; ++round) {
      ratios.push_back(samples[0][round] / variant[round]);
    }
    timings.ratios.push_back(Median(ratios));
    timings.ratio_lows.push_back(
        ratios.empty() ? NAN : *std::min_element(ratios.begin(), ratios.end()));
    timings.ratio_highs.push_back(
        ratios.empty() ? NAN : *std::max_element(ratios.begin(), ratios.end()));
  }
  timings.samples = std::move(samples);
  return timings;
}

}  // namespace

// `batch` divides each measured time, so it must be positive. One failing run discards the whole
// comparison, since the remaining samples would no longer pair up by round; the result is then
// empty and its ok() false.
Timings Interleave(const std::vector<Variant>& variants, int batch,
                   int rounds) {
  const std::size_t count = variants.size();
  std::vector<std::vector<double>> samples(count);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t step = 0; step < count; ++step) {
      // With three variants, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1.
      const std::size_t v = (static_cast<std::size_t>(round) + step) % count;
      std::int64_t start = NowNs();
      if (!variants[v].run(batch)) {
        Fail(variants[v].name + " failed");
        return {};
      }
      // Filed under the variant, not the step, so that samples[v][r] is round r whatever the order
      // was.
      samples[v].push_back(static_cast<double>(NowNs() - start) / batch);
    }
  }
  return Summarize(std::move(samples));
}

// The parts must list the same variants in the same order. Their samples are appended part by
// part, alike for each variant, so a variant's time still lines up with variant 0's from the same
// round; four parts of 14 rounds make 56 rounds.
Timings Combine(const std::vector<Timings>& parts) {
  std::vector<std::vector<double>> samples;
  for (const Timings& part : parts) {
    if (!part.ok()) return {};
    samples.resize(part.samples.size());
    for (std::size_t v = 0; v < part.samples.size(); ++v) {
      samples[v].insert(samples[v].end(), part.samples[v].begin(),
                        part.samples[v].end());
    }
  }
  if (samples.empty()) return {};
  return Summarize(std::move(samples));
}

// Call it only for timings that are ok(): it reads variant 0's samples and median unchecked. With
// `ns_per_unit` 1000, a median of 2500 ns becomes 2.5 us.
Figure TimedFigure(const std::string& name, const Timings& timings,
                   double ns_per_unit, const std::string& unit,
                   const std::string& note) {
  const std::vector<double>& rounds = timings.samples[0];
  Figure figure{name, timings.medians[0] / ns_per_unit, unit, {}, note};
  figure.low = *std::min_element(rounds.begin(), rounds.end()) / ns_per_unit;
  figure.high = *std::max_element(rounds.begin(), rounds.end()) / ns_per_unit;
  return figure;
}

// The ratio is the median taken round by round, so it need not equal the figure's value divided by
// this one's.
Comparison CompareWith(const std::string& vs, const Timings& timings,
                       std::size_t variant, double ns_per_unit) {
  Comparison comparison{vs, timings.medians[variant] / ns_per_unit,
                        timings.ratios[variant]};
  comparison.ratio_low = timings.ratio_lows[variant];
  comparison.ratio_high = timings.ratio_highs[variant];
  return comparison;
}

std::string RatioRange(const std::vector<Timings>& parts,
                       std::size_t vs_index) {
  double low = 0, high = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // at() throws for a part without such a variant, as a failed part has no ratios at all.
    const double ratio = parts[i].ratios.at(vs_index);
    low = i == 0 ? ratio : std::min(low, ratio);
    high = i == 0 ? ratio : std::max(high, ratio);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f-%.2f", low, high);
  return text;
}

void Report(Figure figure) {
  std::printf("  %-22s %.4g %s\n", figure.name.c_str(), figure.value,
              figure.unit.c_str());
  // Flushed so that progress shows during a long run even when the output goes to a pipe.
  std::fflush(stdout);
  g_figures.push_back(std::move(figure));
}

// Only records the failure: the caller has to return by itself, and the other groups still run.
void Fail(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  g_failures.push_back(what);
}

}  // namespace oravex_bench

int main(int argc, char** argv) {
  using namespace oravex_bench;
  int exit_code = 0;
  // Comes before the option parsing, which would reject a child role's arguments. A process
  // started for a role ends here with that role's exit code and runs no benchmark.
  if (oravex_test::RunChildRoleIfRequested(argc, argv, &exit_code)) {
    return exit_code;
  }
  std::string json;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--smoke") {
      g_settings.smoke = true;
      // Options apply from left to right, so a --rounds after --smoke replaces this 3, and one
      // before it is overwritten.
      g_settings.rounds = 3;
    } else if (arg == "--rounds" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, which the check below turns into the usage
      // message.
      g_settings.rounds = std::atoi(argv[++i]);
      if (g_settings.rounds < 1) return Usage();
    } else if (arg == "--only" && i + 1 < argc) {
      g_settings.only = argv[++i];
    } else if (arg == "--json" && i + 1 < argc) {
      json = argv[++i];
    } else {
      return Usage();
    }
  }
  if (Wanted("channel")) RunChannelBench();
  if (Wanted("roundtrip")) RunRoundtripBench();
  if (Wanted("stream")) RunStreamBench();
  if (Wanted("replay")) RunReplayBench();
  if (Wanted("registry")) RunRegistryBench();
  PrintTable();
  // Written even after a failed step, with the figures that were reported. It must precede the
  // check of g_failures, so that a failed write also changes the exit code.
  if (!json.empty() && !WriteJson(json)) {
    Fail("writing " + json);
  }
  if (!g_failures.empty()) {
    std::fprintf(stderr, "%zu benchmark step(s) failed\n", g_failures.size());
    return 1;
  }
  return 0;
}
