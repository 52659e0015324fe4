// The backend's output drain against output without a single line feed: a
// child writes N bytes of progress text redrawn with carriage returns only;
// our child-process service reads it, splits it and the drain task discards
// it. The reference, in the same run, is the same writer piped into `cat`
// with its output discarded.
//
//   lumo-bench-drain [--size-mib N] [--runs N] [--json FILE]
//
// Goal: within 1.5x of cat, with this process's peak resident memory growing
// by at most 32 MiB whatever N is.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "backend/launch.hpp"
#include "platform/base/process.hpp"
#include "platform/base/system.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// The child: `bytes` of "progress NN%\r" records, no line feed.
int write_output(std::size_t bytes) {
  std::string block;
  for (int i = 0; block.size() < (64u << 10); i = (i + 1) % 100) block += "progress " + std::to_string(i) + "%\r";
  block.resize(64u << 10);
  while (bytes > 0) {
    const std::size_t n = std::min(bytes, block.size());
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(1, block.data() + done, n - done);
      if (w < 0) return 1;
      done += static_cast<std::size_t>(w);
    }
    bytes -= n;
  }
  return 0;
}

std::size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Pages this process has touched for the first time so far: a drain whose
// pieces land in fresh memory pays a fault per 4 KiB, which the allocator's
// own choices (returning freed memory or not) decide from run to run.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

std::string list(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mib = 1024;
  int runs = 5;
  std::string json_file;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--write")) return write_output(std::stoull(argv[i + 1]));
    if (!std::strcmp(argv[i], "--size-mib")) size_mib = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--json")) json_file = argv[i + 1];
  }
  const std::size_t bytes = size_mib << 20;
  auto self = lumo::platform::own_executable();
  if (!self) {
    std::fprintf(stderr, "%s\n", self.error().c_str());
    return 1;
  }
  const std::string writer = self->string() + " --write " + std::to_string(bytes);
  const std::string load_start = loadavg();

  std::vector<double> ours, cat, faults;
  std::size_t growth_kib = 0;
  for (int run = 0; run < runs; ++run) {
    // Alternating, so a change in the machine's load falls on both alike.
    reset_peak_rss();
    const std::size_t before = peak_rss_kib();
    const long faults_before = minor_faults();
    auto start = Clock::now();
    auto spawned = lumo::platform::Command(*self).args({"--write", std::to_string(bytes)}).spawn();
    if (!spawned) {
      std::fprintf(stderr, "%s\n", spawned.error().c_str());
      return 1;
    }
    lumo::backend::drain_output(*spawned->events);
    ours.push_back(seconds_since(start));
    faults.push_back(static_cast<double>(minor_faults() - faults_before));
    growth_kib = std::max(growth_kib, peak_rss_kib() - before);

    start = Clock::now();
    const std::string reference = writer + " | cat > /dev/null";
    if (std::system(reference.c_str()) != 0) {
      std::fprintf(stderr, "reference failed: %s\n", reference.c_str());
      return 1;
    }
    cat.push_back(seconds_since(start));
    std::printf("run %d: drain %.3f s (%.0f page faults), cat %.3f s\n", run + 1, ours.back(), faults.back(),
                cat.back());
  }
  const std::string load_end = loadavg();
  const double growth_mib = static_cast<double>(growth_kib) / 1024;
  std::printf(
      "%zu MiB without a line feed: drain %.3f s (%.0f MiB/s), cat %.3f s, ratio %.2f; peak memory growth "
      "%.1f MiB; load %s -> %s\n",
      size_mib, median(ours), static_cast<double>(size_mib) / median(ours), median(cat), median(ours) / median(cat),
      growth_mib, load_start.c_str(), load_end.c_str());
  if (!json_file.empty()) {
    std::ofstream out(json_file, std::ios::trunc);
    out << "{\"size_mib\": " << size_mib << ", \"runs\": " << runs << ", \"ours\": " << list(ours)
        << ", \"cat\": " << list(cat) << ", \"page_faults\": " << list(faults)
        << ", \"peak_rss_growth_mib\": " << growth_mib << ", \"load_start\": \"" << load_start << "\", \"load_end\": \""
        << load_end << "\"}\n";
  }
  return 0;
}
