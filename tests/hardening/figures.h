#pragma once

// Figures (latencies, counts) measured by the hardening tests. They are
// never asserted on: when QC_HARDENING_FIGURES names a file, each figure is
// appended to it as "name<TAB>value", and tests/hardening/make_report.sh
// turns the file into REPORT.md.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qc::hardening {

inline void RecordFigure(const std::string& name, const std::string& value) {
  const char* path = std::getenv("QC_HARDENING_FIGURES");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path, std::ios::app) << name << '\t' << value << '\n';
}

inline std::string Millis(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f ms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

// Median, 95th percentile and maximum of `samples`, as one text.
inline std::string Spread(std::vector<std::chrono::steady_clock::duration> samples) {
  if (samples.empty()) return "no samples";
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return "median " + Millis(at(0.5)) + ", p95 " + Millis(at(0.95)) + ", max " + Millis(samples.back()) + " (" +
         std::to_string(samples.size()) + " requests)";
}

}  // namespace qc::hardening
