// Downloads and verifies a large bundle over loopback HTTPS with our updater,
// and compares it in the same run with `curl -o FILE` of the same address
// followed by `minisign -Vm FILE` of the same signature.
//
//   lumo-bench-download [--size-mib N] [--runs N] [--throttled-mib N] [--rate-mb-s N] [--json FILE]
//
// Goals: ours within 0.55x of curl + minisign, verification in memory within
// 0.7x of `minisign -V`, peak resident memory at most the bundle plus 32 MiB,
// and, with the server held to a realistic link (--rate-mb-s, 50 MB/s; a
// bundle of --throttled-mib), ours within 5 % of `curl -o` alone.
// --json writes every run's times and the medians for bench/RESULTS.md.
//
// The server runs in a child process so that this process's peak memory is
// the download's own.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/minisign_cli.hpp"
#include "updater/feed/updater.hpp"
#include "updater/verify/minisign.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy, so sorting leaves the caller's times in run order. An even count gives the upper
// middle value: of 4 times, index 2. The list must not be empty, which holds because runs is at
// least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The highest resident size since the process started. It never falls, so it must be read before
// any later step allocates memory that should not count.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is KiB on Linux
}

// The second field of statm is the resident size in pages: 25600 pages of 4 KiB give 100 MiB.
double current_rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The updater is handed its key and signature as base64 of the whole file text, while the minisign
// program reads the files themselves.
std::string b64(const std::string& text) {
  return lumo::common::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void write_random_file(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The fixed seed gives the same bytes on every run of the bench; both files start with the same
  // sequence and differ only in length.
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::size_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    // Cuts the last block to what is left, so the file has exactly the size asked for.
    std::size_t n = std::min(size - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Serves `file` at /bundle as fast as it can, and `slow_file` at /slow at
// `rate` bytes a second (each answer paced from its own start), until
// killed. Reports its port through `fd`.
[[noreturn]] void serve(const lumo::test::ServerCert& cert, const fs::path& file, const fs::path& slow_file,
                        double rate, int fd) {
  // Some error paths in main return without stopping the server; the kernel then sends it this
  // signal when the parent ends.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  lumo::test::HttpsServer server(cert);
  const auto route = [&server](const char* path, fs::path served, double bytes_per_second) {
    // Each request opens its own stream and takes its own start time, so one run's position and
    // pacing do not carry over to the next.
    server.routes().Get(path, [served, bytes_per_second](const httplib::Request&, httplib::Response& res) {
      auto in = std::make_shared<std::ifstream>(served, std::ios::binary);
      const auto began = Clock::now();
      // Paced in small pieces, as a link delivers them.
      const std::size_t piece = bytes_per_second > 0 ? 64u << 10 : 1u << 18;
      res.set_content_provider(
          fs::file_size(served), "application/octet-stream",
          [in, began, bytes_per_second, buffer = std::make_shared<std::vector<char>>(piece)](
              size_t offset, size_t length, httplib::DataSink& sink) {
            // Each piece is due at a time counted from the start of the answer, so a late piece
            // does not delay the ones after it. At 50 MB/s the piece at offset 50,000,000 is due
            // after 1 s; the first, at offset 0, goes out at once.
            if (bytes_per_second > 0)
              std::this_thread::sleep_until(
                  began + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(offset) / bytes_per_second)));
            in->seekg(static_cast<std::streamoff>(offset));
            // Sends at most one buffer per call; the HTTP library calls again with the advanced
            // offset until the whole length is out.
            in->read(buffer->data(), static_cast<std::streamsize>(std::min(length, buffer->size())));
            return sink.write(buffer->data(), static_cast<size_t>(in->gcount()));
          });
    });
  };
  route("/bundle", file, 0);
  route("/slow", slow_file, rate);
  server.start();
  int port = server.port();
  // The parent waits for this write, so it comes after start(), when the port is known. _exit
  // leaves without running the exit handlers and buffer flushes inherited from the parent.
  if (write(fd, &port, sizeof port) != sizeof port) _exit(1);
  close(fd);
  // pause() returns after a handled signal, so the loop keeps the function from ever returning.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mib = 256, slow_mib = 64;
  double rate_mb_s = 50;
  int runs = 5;
  std::string json_file;
  // Options are read as name and value pairs: an unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mib")) size_mib = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--throttled-mib")) slow_mib = std::stoul(argv[i + 1]);
    // atof gives 0 for text that is not a number. The floor keeps the rate positive, because serve
    // takes 0 to mean no pacing.
    if (!std::strcmp(argv[i], "--rate-mb-s")) rate_mb_s = std::max(0.001, std::atof(argv[i + 1]));
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--json")) json_file = argv[i + 1];
  }
  const std::size_t size = size_mib << 20;
  const std::size_t slow_size = slow_mib << 20;
  // Set before any program is started, so curl inherits it and reaches the loopback server
  // directly even where a proxy is configured.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  for (const char* tool : {"curl", "minisign"}) {
    if (lumo::test::find_program(tool).empty()) {
      std::fprintf(stderr, "%s not found on PATH\n", tool);
      return 2;
    }
  }

  // The process id keeps the folders of benches running at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("lumo-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path bundle_file = dir / "bundle.bin";
  const fs::path fetched = dir / "fetched.bin";
  std::printf("bundle: %zu MiB, runs: %d, work folder: %s\n", size_mib, runs, dir.c_str());

  const fs::path slow_file = dir / "slow.bin";
  std::printf("throttled: %zu MiB at %.0f MB/s\n", slow_mib, rate_mb_s);
  write_random_file(bundle_file, size);
  write_random_file(slow_file, slow_size);
  auto key = lumo::test::minisign_generate(dir, "bench");
  auto sig_file = lumo::test::minisign_sign(key, bundle_file, "bench bundle");
  auto slow_sig_file = lumo::test::minisign_sign(key, slow_file, "bench bundle, throttled");
  const std::string pubkey = b64(lumo::test::read_file(key.public_key_file));
  const std::string signature = b64(lumo::test::read_file(sig_file));
  const std::string slow_signature = b64(lumo::test::read_file(slow_sig_file));

  lumo::test::TestCa ca(dir, "bench");
  auto cert = ca.issue_loopback("server");
  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  // The fork comes after the files and the certificate are ready, since the child works from its
  // copy of these variables.
  pid_t server_pid = fork();
  if (server_pid == 0) {
    close(pipefd[0]);
    serve(cert, bundle_file, slow_file, rate_mb_s * 1e6, pipefd[1]);
  }
  // With this end left open, the read below would wait forever if the child died before reporting,
  // as the pipe would never reach its end.
  close(pipefd[1]);
  int port = 0;
  // Blocks until the server listens. A child that ended first closes the pipe, so the read returns
  // 0 bytes and counts as a failed start.
  if (read(pipefd[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  close(pipefd[0]);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string url = base + "/bundle";

  lumo::updater::ReleaseOffer offer;
  offer.download_url = url;
  offer.signature = signature;
  offer.pubkey = pubkey;
  offer.client.user_agent = lumo::updater::user_agent("1.44.30");
  // The server's certificate comes from a CA made for this run; our client gets that CA here and
  // curl gets it through --cacert.
  offer.client.extra_ca_file = ca.cert_file().string();

  // Taken after the test files are written and signed. It is reported beside the peak and not
  // subtracted from it.
  const double rss_before = current_rss_mib();
  std::vector<double> ours, verify_only, curl_t, minisign_t;
  std::size_t pieces = 0, status_bytes = 0;
  // One download as the download command makes it, with a status text per piece.
  auto download = [&](const lumo::updater::ReleaseOffer& from, double& took) {
    char status[128];
    std::uint64_t downloaded = 0;
    // Starts again for each download, while status_bytes keeps adding up, throttled runs included.
    pieces = 0;
    const lumo::updater::ReleaseOffer& o = from;
    auto start = Clock::now();
    auto bundle = lumo::updater::download(
        o,
        [&](std::size_t piece, std::optional<std::uint64_t> total) {
          downloaded += piece;
          ++pieces;
          // Formats the text for every piece so that its cost is part of the measured time. Two
          // 20-digit numbers make 86 characters, so the text fits the 128-byte buffer and n is its
          // full length.
          int n = total ? std::snprintf(
                              status, sizeof status, "{\"state\":\"downloading\",\"downloaded\":%llu,\"total\":%llu}",
                              static_cast<unsigned long long>(downloaded), static_cast<unsigned long long>(*total))
                        : std::snprintf(status, sizeof status,
                                        "{\"state\":\"downloading\",\"downloaded\":%llu,\"total\":null}",
                                        static_cast<unsigned long long>(downloaded));
          status_bytes += static_cast<std::size_t>(n);
        },
        [] {});
    took = seconds_since(start);
    if (!bundle.ok()) {
      std::fprintf(stderr, "download failed: %s\n", bundle.error().c_str());
      // std::exit does not unwind main, so the server is stopped by hand first.
      kill(server_pid, SIGTERM);
      std::exit(1);
    }
    // Moves the bytes out of the result. A copy would hold the bundle twice for a moment and raise
    // the peak memory that this bench judges.
    return std::move(*bundle);
  };
  for (int run = 0; run < runs; ++run) {
    double took = 0;
    {
      // The enclosing block frees the bundle before curl starts and before the next run, so two
      // runs' bundles are never held together.
      const auto bundle = download(offer, took);
      ours.push_back(took);
      auto start = Clock::now();
      // Checks the bytes already in memory once more, to get a time for verification alone that
      // can be set against minisign -V.
      auto verified = lumo::updater::verify_bundle(bundle, pubkey, signature);
      verify_only.push_back(seconds_since(start));
      if (!verified.ok()) {
        std::fprintf(stderr, "verification failed: %s\n", verified.error().c_str());
        return 1;
      }
    }

    // Makes curl create the file anew in each run; on the first run there is nothing to remove,
    // which is not an error.
    fs::remove(fetched);
    auto start = Clock::now();
    // -f turns an HTTP error status into a failing exit code, so an error page is not timed as a
    // download.
    auto c = lumo::test::run_program(
        "curl", {"-s", "-S", "-f", "--cacert", ca.cert_file().string(), "-o", fetched.string(), url});
    curl_t.push_back(seconds_since(start));
    start = Clock::now();
    // Checks the file curl has just written, so the two times together cover fetching and
    // verifying the same copy.
    auto m = lumo::test::run_program(
        "minisign", {"-V", "-q", "-p", key.public_key_file.string(), "-m", fetched.string(), "-x", sig_file.string()});
    minisign_t.push_back(seconds_since(start));
    // Both times are already stored here, but a failure ends the bench, so they never reach a
    // median.
    if (c.code != 0 || m.code != 0) {
      std::fprintf(stderr, "curl/minisign failed: %s %s\n", c.error.c_str(), m.error.c_str());
      return 1;
    }
  }
  // Read before the throttled downloads and the first-touch buffers, which must not count. curl
  // and minisign are separate processes and are not included.
  const double peak = peak_rss_mib();

  // Held to a realistic link, where a user's download spends its time.
  lumo::updater::ReleaseOffer slow_offer = offer;
  // Only the address and the signature change; the key and the client settings are those of the
  // fast offer.
  slow_offer.download_url = base + "/slow";
  slow_offer.signature = slow_signature;
  std::vector<double> slow_ours, slow_curl;
  for (int run = 0; run < runs; ++run) {
    double took = 0;
    (void)download(slow_offer, took);
    slow_ours.push_back(took);
    fs::remove(fetched);
    auto start = Clock::now();
    auto c = lumo::test::run_program("curl", {"-s", "-S", "-f", "--cacert", ca.cert_file().string(), "-o",
                                              fetched.string(), slow_offer.download_url});
    slow_curl.push_back(seconds_since(start));
    if (c.code != 0) {
      std::fprintf(stderr, "curl failed: %s\n", c.error.c_str());
      return 1;
    }
    std::printf("throttled run %d: ours %.3f s, curl %.3f s\n", run + 1, slow_ours.back(), slow_curl.back());
  }
  // Stopped and reaped before the memory timings below, so the server does not compete with them.
  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);

  // First touch of a fresh bundle-sized buffer, both ways (after the peak
  // was taken; each buffer is freed before the next).
  auto first_touch = [&](bool huge) {
    static char piece[16384];
    std::memset(piece, 1, sizeof piece);
    auto start = Clock::now();
    std::vector<std::uint8_t> v;
    // Gets the room in one allocation without writing to it, so the page faults fall into the
    // timed inserts and the vector never regrows and copies.
    v.reserve(size);
    // madvise needs a page-aligned start, so the address is rounded up: 0x1010 becomes 0x2000. The
    // length is one page shorter to stay inside the buffer after rounding. The result is ignored,
    // as this is only advice to the kernel.
    if (huge)
      madvise(reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(v.data()) + 4095) & ~std::uintptr_t{4095}),
              size - 4096, MADV_HUGEPAGE);
    // Sizes are whole MiB, so the 16 KiB pieces fill the buffer exactly: 256 MiB takes 16384
    // inserts.
    for (std::size_t o = 0; o + sizeof piece <= size; o += sizeof piece) v.insert(v.end(), piece, piece + sizeof piece);
    return seconds_since(start);
  };
  const double touch_plain = first_touch(false);
  const double touch_huge = first_touch(true);

  const double o = median(ours), v = median(verify_only), c = median(curl_t), m = median(minisign_t);
  std::vector<double> pairs;  // curl + minisign of the same run
  // Adds the times run by run before taking the median, since a sum of two medians can mix runs.
  // With curl at 1, 2, 9 and minisign at 5, 1, 1 the sums are 6, 3, 10 and their median is 6,
  // while the separate medians add up to 3.
  for (std::size_t i = 0; i < curl_t.size(); ++i) pairs.push_back(curl_t[i] + minisign_t[i]);
  const double cm = median(pairs);
  // In MiB: a 256 MiB bundle may peak at 288.
  const double limit = static_cast<double>(size_mib + 32);
  std::printf("\npieces per download: %zu (status text formatted per piece: %zu bytes over all runs)\n", pieces,
              status_bytes);
  std::printf("%-44s %8.3f s\n", "ours: download + verify (median)", o);
  std::printf("%-44s %8.3f s\n", "curl -o FILE (median)", c);
  std::printf("%-44s %8.3f s\n", "minisign -Vm FILE (median)", m);
  std::printf("%-44s %8.3f s\n", "curl + minisign (median of the sums)", cm);
  std::printf("%-44s %8.3f s\n", "ours: verify in-memory bundle (median)", v);
  std::printf("%-44s %8.3f s\n", "first touch, 4 KiB pages", touch_plain);
  std::printf("%-44s %8.3f s\n", "first touch, huge pages advised", touch_huge);
  std::printf("%-44s %8.1f MiB (before downloading: %.1f MiB; limit %.0f MiB)\n", "peak resident memory", peak,
              rss_before, limit);
  // The verdict uses the unrounded times, so a ratio of 0.554 prints as 0.55 and is still MISSED.
  std::printf("\nratio ours / (curl + minisign):  %.2f  (goal <= 0.55) %s\n", o / cm,
              o <= 0.55 * cm ? "met" : "MISSED");
  std::printf("ratio ours / curl alone:         %.2f\n", o / c);
  std::printf("ratio verify / minisign -V:      %.2f  (goal <= 0.70) %s\n", v / m, v <= 0.7 * m ? "met" : "MISSED");
  std::printf("peak memory / (bundle + 32 MiB): %.2f  (goal <= 1.00) %s\n", peak / limit,
              peak <= limit ? "met" : "MISSED");
  // At the defaults, 64 MiB is 67.1 MB, about 1.34 s at 50 MB/s. The link's pace dominates both
  // times, so the ratio should lie near 1.
  const double so = median(slow_ours), sc = median(slow_curl);
  std::printf("throttled to %.0f MB/s, %zu MiB: ours %.3f s, curl %.3f s; ratio %.3f (goal <= 1.05) %s\n", rate_mb_s,
              slow_mib, so, sc, so / sc, so <= 1.05 * sc ? "met" : "MISSED");
  if (!json_file.empty()) {
    auto list = [](const std::vector<double>& xs) {
      std::string out = "[";
      // Puts the comma before each value except the first: 1 and 2 become [1.000000, 2.000000].
      for (std::size_t i = 0; i < xs.size(); ++i) out += (i ? ", " : "") + std::to_string(xs[i]);
      return out + "]";
    };
    std::ofstream out(json_file, std::ios::trunc);
    out << "{\"size_mib\": " << size_mib << ", \"runs\": " << runs << ",\n"
        << " \"ours\": " << list(ours) << ",\n"
        << " \"verify\": " << list(verify_only) << ",\n"
        << " \"curl\": " << list(curl_t) << ",\n \"minisign\": " << list(minisign_t) << ",\n"
        << " \"curl_plus_minisign\": " << list(pairs) << ",\n"
        << " \"throttled\": {\"size_mib\": " << slow_mib << ", \"rate_mb_s\": " << rate_mb_s
        << ", \"ours\": " << list(slow_ours) << ", \"curl\": " << list(slow_curl) << "},\n"
        << " \"peak_rss_mib\": " << peak << ", \"rss_before_mib\": " << rss_before
        << ", \"memory_limit_mib\": " << limit << "}\n";
  }
  fs::remove_all(dir);
  // A missed goal appears only in the report; the exit status tells whether the measurements could
  // be made.
  return 0;
}
