// q2bench: measurements for scripts/bench.
//
//   q2bench lzw --corpus FILE [--bytes N] [--repeat R]
//       generates a deterministic XML-like corpus of N bytes (default 10,000,000) into FILE,
//       times LzCompress and LzDecompress on it in memory (median of R runs, default 3),
//       checks the round trip, then times ncompress (/usr/bin/compress -c and its decoder,
//       compress -d -c) on the same file, and compress -c -b 12 (median of R runs each), and
//       checks their round trips. The times of the programs include starting them and their
//       file I/O (from and to the page cache).
//   q2bench map --file FILE [--records N] [--lookups L] [--order ascending|random] [--repeat R]
//       writes a map file of N records (default 100,000): 5% older than the keeping period at
//       the front, 5% marked deleted spread through the rest, the others live and recent;
//       times opening it (compaction and index; median of R fresh copies), then L random
//       lookups of live order ids, then times opening the compacted file again.
//   q2bench rtt --address HOST:PORT [--count N]
//       N GetSystemInfo calls over the pooled connection after one warm-up call; prints the
//       median and other quantiles of one round trip.
//   q2bench replay --journal FILE --after LINES --address HOST:PORT [--count N] [--gap-us US]
//       sends again, one after another through the same TCP client and its pooled
//       connection, the requests that the simulator journaled after line LINES (the first N
//       of them), to a simulator at HOST:PORT (a fresh one, so that its order book grows as
//       it did the first time). An order guid named in a request is replaced by the guid
//       that the replayed CreateOrder of that order was given. Times each round trip and
//       prints their sum, the mean and median by command, the sum of each command's count
//       times its median, and the number of requests. With --gap-us,
//       the client keeps its processor busy for US microseconds before each request (not
//       timed), as the bridge's own work between two requests does.
//   q2bench orders --stage DIR --into DIR --count N --first NUMBER
//       writes N order files (unpaid, paid and delivery in turn) into DIR --stage, then
//       renames each into the folder --into.
//   q2bench wait-journal --journal FILE --after LINES [--timeout S]
//       waits until FILE holds more than LINES lines and prints the wall-clock time (seconds
//       since the epoch, nanoseconds) at which the bench saw it.
//   q2bench pickup --stage DIR --into DIR --filed DIR --journal FILE [--count N]
//                  [--first NUMBER] [--max-delay-ms MS] [--seed S] [--timeout S]
//       drops N unpaid orders one at a time: waits a random delay of 0..MS milliseconds
//       after the previous one was filed, renames the next file in and measures the time
//       until the journal grows (the cash server's first request after the rename); prints
//       each time and the median.
//   q2bench fsync --dir DIR [--count N] [--gap-ms MS] [--busy 1]
//       appends 29 bytes to a new file in DIR and fdatasyncs it, N times, MS apart; prints
//       the median and the 90th percentile. With --busy 1 a second thread keeps one
//       processor busy meanwhile (it only spins), as the service and the simulator keep
//       the machine busy during a burst.
//
// Every subcommand prints "key=value" lines; scripts/bench reads them. Exit status 0 on
// success, 1 when a measurement failed (a round trip that does not match, a timeout), 2 on
// a bad command line. All sockets are opened on the addresses given, which scripts/bench
// keeps on 127.0.0.1.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cashserver/map_list.h"
#include "cashserver/zolt_xml.h"
#include "core/convert.h"
#include "platform/datetime.h"
#include "transport/lzw.h"
#include "transport/lzw_reference.h"
#include "cashserver/map_list_reference.h"
#include "transport/stream.h"
#include "transport/tcp_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value at quantile q (0..1) by the nearest rank.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  if (rank > 0) --rank;
  return v[std::min(rank, v.size() - 1)];
}

struct tArgs {
  std::map<std::string, std::string> values;

  std::string Get(const std::string& key, const std::string& fallback = std::string()) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  std::string Need(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) throw std::invalid_argument("missing --" + key);
    return it->second;
  }
  long long Number(const std::string& key, long long fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0') throw std::invalid_argument("--" + key + " is not a number");
    return n;
  }
};

tArgs ParseArgs(int argc, char** argv, int first) {
  tArgs args;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) throw std::invalid_argument("bad option " + a);
    args.values[a.substr(2)] = argv[++i];
  }
  return args;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size())) || !out.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
}

// ---- LZW ------------------------------------------------------------------------------

// Order-like XML documents from a fixed pseudo-random sequence, cut at exactly `bytes`.
std::string MakeCorpus(size_t bytes) {
  std::mt19937 rng(20261210);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const char* const names[] = {"Пельмени домашние", "Борщ с пампушками", "Солянка сборная",
                               "Chicken Caesar", "Margherita 30 cm", "Блины с творогом",
                               "Квас хлебный 0,5", "Green tea", "Сырники со сметаной",
                               "Уха по-фински", "Espresso", "Вареники с вишней"};
  const char* const comments[] = {"Позвонить за 10 минут", "Без лука", "Leave at the door",
                                  "Домофон 45К", "", "Сдача с 5000", "Extra napkins", ""};
  const char* const streets[] = {"ул. Садовая", "пр. Мира", "Baker Street", "ул. Ленина",
                                 "наб. Фонтанки"};
  std::string out;
  out.reserve(bytes + 4096);
  int order = 100000;
  while (out.size() < bytes) {
    ++order;
    const bool paid = pick(2) == 0, delivery = pick(3) == 0;
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Order persistentComment=\"";
    out += comments[pick(8)];
    out += "\">\n  <OrderType id=\"" + std::to_string(delivery ? 3 : 2) + "\"/>\n";
    out += "  <ExtSource source=\"120\" extID=\"" + std::to_string(order) + "\"/>\n";
    out += "  <ExtSource source=\"{DF77A2D3-405D-4A5D-B8B6-4150533A2F1D}\" extID=\"site-" +
           std::to_string(order) + "\"/>\n";
    if (delivery) {
      out += "  <Delivery deliveryState=\"1\" startTime=\"2026-12-" + std::to_string(10 + pick(9)) +
             "T" + std::to_string(10 + pick(12)) + ":" + std::to_string(10 + pick(50)) +
             ":00\" travelTime=\"1899-12-30T00:" + std::to_string(10 + pick(50)) +
             ":00\" zoneID=\"" + std::to_string(1 + pick(6)) + "\" address=\"" + streets[pick(5)] +
             ", " + std::to_string(1 + pick(120)) + "\"/>\n";
    }
    out += "  <Session>\n    <Course code=\"1\"/>\n";
    const int dishes = 1 + pick(6);
    int64_t total = 0;
    for (int d = 0; d < dishes; ++d) {
      const int id = 100 + pick(60);
      const int qty = (1 + pick(3)) * 1000;
      const int price = (5 + pick(60)) * 1000;
      total += static_cast<int64_t>(qty / 1000) * price;
      out += "    <Dish id=\"" + std::to_string(id) + "\" quantity=\"" + std::to_string(qty) +
             "\" price=\"" + std::to_string(price) + "\" name=\"" + names[pick(12)] + "\"";
      if (pick(3) == 0) {
        out += "><Modi id=\"" + std::to_string(900 + pick(20)) + "\" quantity=\"1000\"/></Dish>\n";
      } else {
        out += "/>\n";
      }
    }
    if (paid) {
      out += "    <Payments><Payment id=\"1\" amount=\"" + std::to_string(total) +
             "\" extTransactionInfo=\"web-tx-" + std::to_string(rng()) +
             "\" interface=\"site\"/></Payments>\n";
    }
    out += "  </Session>\n</Order>\n";
  }
  out.resize(bytes);
  return out;
}

// Runs `program` with stdin from `in` and stdout to `out`; returns the seconds it took.
double TimeProcess(const std::string& program, const std::vector<std::string>& options,
                   const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words{program};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = SecondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + " failed (status " + std::to_string(status) + ")");
  }
  return seconds;
}

int RunLzw(const tArgs& args) {
  const std::string corpusFile = args.Need("corpus");
  const size_t bytes = static_cast<size_t>(args.Number("bytes", 10000000));
  const int repeat = static_cast<int>(std::max(1LL, args.Number("repeat", 3)));
  const std::string corpus = MakeCorpus(bytes);
  WriteFile(corpusFile, corpus);
  const double mb = static_cast<double>(corpus.size()) / 1e6;

  // One coder run: compress then decompress between memory streams; returns the packed size.
  auto runCoder = [&](auto compress, auto decompress, std::vector<double>& comp,
                      std::vector<double>& decomp) {
    q2::tHeapMemStream source, packed, unpacked;
    source.WriteBuffer(corpus.data(), corpus.size());
    source.Seek(0, q2::tSeekOrigin::soBeginning);
    Clock::time_point t = Clock::now();
    if (compress(source, packed) != q2::kLzOk) throw std::runtime_error("LzCompress failed");
    comp.push_back(SecondsSince(t));
    packed.Seek(0, q2::tSeekOrigin::soBeginning);
    t = Clock::now();
    if (decompress(packed, unpacked) != q2::kLzOk) throw std::runtime_error("LzDecompress failed");
    decomp.push_back(SecondsSince(t));
    if (unpacked.SizeBytes() != static_cast<int64_t>(corpus.size()) ||
        std::memcmp(unpacked.Memory(), corpus.data(), corpus.size()) != 0) {
      throw std::runtime_error("LZW round trip differs from the corpus");
    }
    return packed.SizeBytes();
  };

  // The runs take turns (this coder, compress -b 12, compress with 16-bit codes), so that a
  // change in the machine's load falls on all of them alike.
  const std::string zFile = corpusFile + ".Z", backFile = corpusFile + ".back";
  std::vector<double> comp, decomp, prevComp, prevDecomp, ncomp, ndecomp, ncomp12, ndecomp12;
  int64_t packedBytes = 0;
  struct stat st{}, st12{};
  for (int r = 0; r < repeat; ++r) {
    packedBytes = runCoder(q2::LzCompress, q2::LzDecompress, comp, decomp);
    ncomp12.push_back(TimeProcess("/usr/bin/compress", {"-c", "-b", "12"}, corpusFile, zFile));
    // ncompress's own decoder: on Debian, /usr/bin/uncompress is gzip's script (gzip -d),
    // another program.
    ndecomp12.push_back(TimeProcess("/usr/bin/compress", {"-d", "-c"}, zFile, backFile));
    if (ReadFile(backFile) != corpus) throw std::runtime_error("ncompress -b 12 round trip differs");
    stat(zFile.c_str(), &st12);
    ncomp.push_back(TimeProcess("/usr/bin/compress", {"-c"}, corpusFile, zFile));
    ndecomp.push_back(TimeProcess("/usr/bin/compress", {"-d", "-c"}, zFile, backFile));
    if (ReadFile(backFile) != corpus) throw std::runtime_error("ncompress round trip differs");
    stat(zFile.c_str(), &st);
    // The coder this one replaced, for the record: same bytes, once per run.
    if (args.Get("previous", "0") == "1") {
      if (runCoder(q2::test::ReferenceLzCompress, q2::test::ReferenceLzDecompress, prevComp,
                   prevDecomp) != packedBytes) {
        throw std::runtime_error("the previous coder packs the corpus otherwise");
      }
    }
  }
  std::remove(backFile.c_str());
  std::remove(zFile.c_str());

  std::printf("corpus_bytes=%zu\n", corpus.size());
  std::printf("lzw_packed_bytes=%lld\n", static_cast<long long>(packedBytes));
  std::printf("lzw_compress_mbps=%.1f\n", mb / Median(comp));
  std::printf("lzw_decompress_mbps=%.1f\n", mb / Median(decomp));
  if (!prevComp.empty()) {
    std::printf("previous_compress_mbps=%.1f\n", mb / Median(prevComp));
    std::printf("previous_decompress_mbps=%.1f\n", mb / Median(prevDecomp));
  }
  std::printf("ncompress_packed_bytes=%lld\n", static_cast<long long>(st.st_size));
  std::printf("ncompress_compress_mbps=%.1f\n", mb / Median(ncomp));
  std::printf("ncompress_decompress_mbps=%.1f\n", mb / Median(ndecomp));
  std::printf("ncompress12_packed_bytes=%lld\n", static_cast<long long>(st12.st_size));
  std::printf("ncompress12_compress_mbps=%.1f\n", mb / Median(ncomp12));
  std::printf("ncompress12_decompress_mbps=%.1f\n", mb / Median(ndecomp12));
  std::printf("repeat=%d\n", repeat);
  return 0;
}

// ---- map ------------------------------------------------------------------------------

void PutLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the map file; returns the live order ids.
std::vector<int32_t> WriteMapFile(const std::string& path, int records, bool ascending) {
  std::mt19937 rng(7);
  std::vector<int32_t> ids(static_cast<size_t>(records));
  for (int i = 0; i < records; ++i) ids[static_cast<size_t>(i)] = 100001 + i;
  if (!ascending) std::shuffle(ids.begin(), ids.end(), rng);
  const double now = q2::Now();
  const int old = records / 20;
  std::string data(static_cast<size_t>(records) * q2::kMapRecordSizeBytes, '\0');
  std::vector<int32_t> live;
  for (int i = 0; i < records; ++i) {
    uint8_t* rec = reinterpret_cast<uint8_t*>(&data[static_cast<size_t>(i) * q2::kMapRecordSizeBytes]);
    // Old records at the front (made 9 to 20 days ago), then every 19th one deleted; the
    // rest were made within the last 7 days.
    const bool isOld = i < old;
    const bool deleted = !isOld && i % 19 == 0;
    const double created = isOld ? now - 9 - (rng() % 11) - 0.5 : now - (rng() % 7000) / 1000.0;
    uint64_t bits = 0;
    std::memcpy(&bits, &created, sizeof bits);
    rec[0] = deleted ? 1 : 0;
    PutLE(rec + 1, bits, 8);
    PutLE(rec + 9, rng(), 4);
    PutLE(rec + 13, rng() & 0xFFFF, 2);
    PutLE(rec + 15, rng() & 0xFFFF, 2);
    PutLE(rec + 17, (uint64_t{rng()} << 32) | rng(), 8);
    PutLE(rec + 25, static_cast<uint32_t>(ids[static_cast<size_t>(i)]), 4);
    if (!isOld && !deleted) live.push_back(ids[static_cast<size_t>(i)]);
  }
  // On the disk before it is opened, so that the open's own flush covers only its changes.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      fsync(fd) != 0) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
  close(fd);
  return live;
}

int RunMap(const tArgs& args) {
  const std::string file = args.Need("file");
  const int records = static_cast<int>(args.Number("records", 100000));
  const long long lookups = args.Number("lookups", 100000);
  const bool ascending = args.Get("order", "ascending") == "ascending";
  const int repeat = static_cast<int>(std::max(1LL, args.Number("repeat", 3)));
  std::vector<double> opens;
  std::vector<int32_t> live;
  int32_t indexed = 0;
  for (int r = 0; r < repeat; ++r) {
    live = WriteMapFile(file, records, ascending);
    // The file was just written: its pages are in the cache, as for a service restart.
    Clock::time_point t = Clock::now();
    q2::tMapList map(file);
    opens.push_back(SecondsSince(t));
    indexed = map.Count();
    if (r + 1 < repeat) continue;

    std::mt19937 rng(11);
    std::vector<int32_t> keys(static_cast<size_t>(lookups));
    for (auto& k : keys) k = live[rng() % live.size()];
    q2::tMapValue value;
    long long found = 0;
    t = Clock::now();
    for (int32_t k : keys) {
      map.Find(k, value);
      if (value.OrderId == k) ++found;
    }
    const double seconds = SecondsSince(t);
    if (found != lookups) throw std::runtime_error("a live order id was not found");
    std::printf("lookups=%lld\n", lookups);
    std::printf("lookups_per_second=%.0f\n", static_cast<double>(lookups) / seconds);
  }
  // Opened again, the file has nothing left to drop: reading and indexing alone.
  std::vector<double> reopens;
  for (int r = 0; r < repeat; ++r) {
    const Clock::time_point t = Clock::now();
    q2::tMapList map(file);
    reopens.push_back(SecondsSince(t));
  }
  if (indexed != static_cast<int32_t>(live.size())) {
    throw std::runtime_error("the index holds " + std::to_string(indexed) + " entries, expected " +
                             std::to_string(live.size()));
  }
  struct stat st{};
  stat(file.c_str(), &st);
  // The map this one replaced, for the record: one open of a fresh file, lookups, a reopen.
  if (args.Get("previous", "0") == "1") {
    const std::vector<int32_t> previousLive = WriteMapFile(file, records, ascending);
    Clock::time_point t = Clock::now();
    auto previous = std::make_unique<q2::test::tReferenceMapList>(file);
    const double open = SecondsSince(t);
    std::mt19937 rng(11);
    const long long previousLookups = std::min(lookups, 20000LL);
    q2::tMapValue value;
    t = Clock::now();
    for (long long i = 0; i < previousLookups; ++i) {
      const int32_t k = previousLive[rng() % previousLive.size()];
      previous->Find(k, value);
      if (value.OrderId != k) throw std::runtime_error("the previous map lost a live order id");
    }
    const double lookupSeconds = SecondsSince(t);
    previous.reset();
    t = Clock::now();
    previous = std::make_unique<q2::test::tReferenceMapList>(file);
    const double reopen = SecondsSince(t);
    std::printf("previous_open_ms=%.1f\n", open * 1000);
    std::printf("previous_reopen_ms=%.1f\n", reopen * 1000);
    std::printf("previous_lookups_per_second=%.0f\n",
                static_cast<double>(previousLookups) / lookupSeconds);
  }
  std::printf("records=%d\n", records);
  std::printf("order=%s\n", ascending ? "ascending" : "random");
  std::printf("indexed=%d\n", indexed);
  std::printf("bytes_after_open=%lld\n", static_cast<long long>(st.st_size));
  std::printf("open_ms=%.1f\n", Median(opens) * 1000);
  std::printf("reopen_ms=%.1f\n", Median(reopens) * 1000);
  std::printf("repeat=%d\n", repeat);
  return 0;
}

// ---- round trip -----------------------------------------------------------------------

int RunRtt(const tArgs& args) {
  const std::string address = args.Need("address");
  const int count = static_cast<int>(std::max(1LL, args.Number("count", 1000)));
  std::string request;
  q2::tZoltXML::BuildGetSystemInfo(request);
  const std::string text(request.c_str());  // the document up to its zero byte, as the service sends it
  auto call = [&]() {
    q2::tHeapMemStream reply;
    int32_t number = 0;
    std::string error;
    if (!q2::CallXmlTcp(address, "", text.data(), text.size(), number, reply, error)) {
      throw std::runtime_error("GetSystemInfo failed: " + error);
    }
    if (reply.Bytes().find("SystemInfo") == std::string::npos) {
      throw std::runtime_error("GetSystemInfo answer without SystemInfo");
    }
  };
  call();  // connects and does the handshake; not counted
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Clock::time_point t = Clock::now();
    call();
    us.push_back(SecondsSince(t) * 1e6);
  }
  std::printf("calls=%d\n", count);
  std::printf("pooled_connections=%d\n", q2::IdleConnectionCount(address));
  std::printf("rtt_median_us=%.1f\n", Median(us));
  std::printf("rtt_p10_us=%.1f\n", Quantile(us, 0.10));
  std::printf("rtt_p90_us=%.1f\n", Quantile(us, 0.90));
  q2::FreeConnectionPool();
  return 0;
}

// ---- replaying the requests of a burst ------------------------------------------------

std::string UnescapeJournalField(const std::string& text) {
  std::string out;
  if (!q2::UnescapeTabbedField(text, &out)) throw std::runtime_error("bad journal field: " + text);
  return out;
}

// The value of the first `Order guid="..."` in an XML text, with the offset of the value.
bool FindOrderGuid(const std::string& text, size_t from, size_t* at, std::string* guid) {
  static const std::string kOpen = "<Order guid=\"";
  const size_t start = text.find(kOpen, from);
  if (start == std::string::npos) return false;
  const size_t value = start + kOpen.size();
  const size_t end = text.find('"', value);
  if (end == std::string::npos) return false;
  *at = value;
  *guid = text.substr(value, end - value);
  return true;
}

int RunReplay(const tArgs& args) {
  const std::string address = args.Need("address");
  const int64_t after = args.Number("after", 0);
  const int64_t limit = args.Number("count", -1);
  const double gapUs = static_cast<double>(args.Number("gap-us", 0));
  struct tRequest {
    std::string command, text;
  };
  std::vector<tRequest> requests;
  {
    std::ifstream in(args.Need("journal"), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the journal");
    std::string line;
    int64_t number = 0;
    while (std::getline(in, line)) {
      if (++number <= after) continue;
      if (limit >= 0 && static_cast<int64_t>(requests.size()) >= limit) break;
      // seq TAB transport TAB command TAB document
      const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
      if (t3 == std::string::npos) throw std::runtime_error("journal line without 4 fields");
      if (line.compare(t1 + 1, t2 - t1 - 1, "tcp") != 0) continue;
      requests.push_back(
          {line.substr(t2 + 1, t3 - t2 - 1), UnescapeJournalField(line.substr(t3 + 1))});
    }
  }
  // The replayed orders get new guids: each guid met for the first time in a request after a
  // CreateOrder is the guid that CreateOrder was given the first time (the service places one
  // order at a time).
  std::map<std::string, std::string> guids;
  std::vector<std::string> fresh;  // guids of replayed CreateOrders not yet matched
  std::map<std::string, std::vector<double>> byCommand;
  double totalUs = 0;
  {  // connects and does the handshake; not counted
    std::string request;
    q2::tZoltXML::BuildGetSystemInfo(request);
    const std::string text(request.c_str());
    q2::tHeapMemStream reply;
    int32_t number = 0;
    std::string error;
    if (!q2::CallXmlTcp(address, "", text.data(), text.size(), number, reply, error)) {
      throw std::runtime_error("GetSystemInfo failed: " + error);
    }
  }
  int refused = 0;
  for (tRequest& r : requests) {
    size_t at = 0;
    std::string old;
    if (r.command != "CreateOrder" && FindOrderGuid(r.text, 0, &at, &old)) {
      auto it = guids.find(old);
      if (it == guids.end()) {
        if (fresh.empty()) throw std::runtime_error("a guid without a CreateOrder: " + old);
        it = guids.emplace(old, fresh.front()).first;
        fresh.erase(fresh.begin());
      }
      for (size_t from = 0; FindOrderGuid(r.text, from, &at, &old);) {
        const auto mapped = guids.find(old);
        if (mapped != guids.end()) r.text.replace(at, old.size(), mapped->second);
        from = at + 1;
      }
    }
    q2::tHeapMemStream reply;
    int32_t number = 0;
    std::string error;
    if (gapUs > 0) {
      const Clock::time_point g = Clock::now();
      while (SecondsSince(g) * 1e6 < gapUs) {
      }
    }
    const Clock::time_point t = Clock::now();
    const bool ok = q2::CallXmlTcp(address, "", r.text.data(), r.text.size(), number, reply, error);
    const double us = SecondsSince(t) * 1e6;
    if (!ok) throw std::runtime_error(r.command + " failed: " + error);
    totalUs += us;
    byCommand[r.command].push_back(us);
    const std::string answer = reply.Bytes();
    if (answer.find("Status=\"Ok\"") == std::string::npos) ++refused;
    if (r.command == "CreateOrder") {
      // The answer carries the new order's guid as an attribute of its result element.
      const size_t g = answer.find(" guid=\"");
      const size_t end = g == std::string::npos ? g : answer.find('"', g + 7);
      if (end == std::string::npos) {
        throw std::runtime_error("CreateOrder answer without an order guid");
      }
      fresh.push_back(answer.substr(g + 7, end - g - 7));
    }
  }
  std::printf("requests=%zu\n", requests.size());
  std::printf("refused=%d\n", refused);
  std::printf("replay_total_us=%.1f\n", totalUs);
  // Each kind of request counted at its median round trip, as the single GetSystemInfo
  // round trip is: a stall of the machine during the replay does not lower the floor.
  double medianTotalUs = 0;
  for (const auto& [command, us] : byCommand) {
    double sum = 0;
    for (double u : us) sum += u;
    const double median = Median(us);
    medianTotalUs += median * static_cast<double>(us.size());
    std::printf("replay_%s_mean_us=%.1f\n", command.c_str(), sum / static_cast<double>(us.size()));
    std::printf("replay_%s_median_us=%.1f\n", command.c_str(), median);
  }
  std::printf("replay_median_total_us=%.1f\n", medianTotalUs);
  q2::FreeConnectionPool();
  return 0;
}

// ---- order files ----------------------------------------------------------------------

// kind 0: unpaid take-away, 1: paid take-away, 2: prepaid delivery.
std::string OrderDocument(int number, int kind) {
  const std::string n = std::to_string(number);
  std::string payments, delivery;
  if (kind >= 1) {
    payments = "<Payments><Payment id=\"1\" amount=\"78000\" extTransactionInfo=\"web-tx-" + n +
               "\" interface=\"site\"/></Payments>";
  }
  if (kind == 2) {
    delivery = "<Delivery deliveryState=\"1\" startTime=\"2026-12-10T18:00:00\" "
               "travelTime=\"1899-12-30T00:40:00\" deliveryTime=\"2026-12-10T19:00:00\" "
               "zoneID=\"2\" zoneName=\"Центр\" orderPrefix=\"D\"/>";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<Order persistentComment=\"Позвонить за 10 минут\">\n"
         "  <OrderType id=\"2\"/>\n"
         "  <ExtSource source=\"120\" extID=\"" + n + "\"/>\n"
         "  <ExtSource source=\"{DF77A2D3-405D-4A5D-B8B6-4150533A2F1D}\" extID=\"site-" + n + "\"/>\n"
         "  " + delivery + "\n"
         "  <Session>\n"
         "    <Course code=\"1\"/>\n"
         "    " + payments + "\n"
         "    <Dish id=\"101\" quantity=\"2000\"><Modi id=\"902\" quantity=\"1000\"/></Dish>\n"
         "    <Dish id=\"201\" quantity=\"1000\"/>\n"
         "    <Combo id=\"7\" quantity=\"1000\">\n"
         "      <Component id=\"1\"><ComboModi id=\"55\" quantity=\"1000\"/></Component>\n"
         "      <Component id=\"2\"><ComboModi id=\"56\" quantity=\"1000\"/></Component>\n"
         "    </Combo>\n"
         "  </Session>\n"
         "</Order>\n";
}

std::string Slash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

void RenameInto(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    throw std::runtime_error("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
  }
}

int RunOrders(const tArgs& args) {
  const std::string stage = Slash(args.Need("stage")), into = Slash(args.Need("into"));
  const int count = static_cast<int>(args.Number("count", 1000));
  const int first = static_cast<int>(args.Number("first", 100001));
  int kinds[3] = {0, 0, 0};
  for (int i = 0; i < count; ++i) {
    const int kind = i % 3;
    ++kinds[kind];
    WriteFile(stage + std::to_string(first + i) + ".xml", OrderDocument(first + i, kind));
  }
  for (int i = 0; i < count; ++i) {
    const std::string name = std::to_string(first + i) + ".xml";
    RenameInto(stage + name, into + name);
  }
  std::printf("orders=%d\nunpaid=%d\npaid=%d\ndelivery=%d\n", count, kinds[0], kinds[1], kinds[2]);
  return 0;
}

// ---- journal watching -----------------------------------------------------------------

// Watches a growing file: wakes on inotify IN_MODIFY, and looks at least every 10 ms.
class tGrowthWatch {
 public:
  explicit tGrowthWatch(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    ino_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino_ >= 0) inotify_add_watch(ino_, path.c_str(), IN_MODIFY);
  }
  ~tGrowthWatch() {
    if (ino_ >= 0) close(ino_);
    close(fd_);
  }
  int64_t Size() const {
    struct stat st{};
    fstat(fd_, &st);
    return st.st_size;
  }
  // Waits until the size exceeds `size`; false at the deadline.
  bool WaitBeyond(int64_t size, Clock::time_point deadline) {
    while (Size() <= size) {
      if (Clock::now() >= deadline) return false;
      if (ino_ >= 0) {
        pollfd p{ino_, POLLIN, 0};
        // inotify wakes at once; the time limit is only a fallback.
        if (poll(&p, 1, 10) > 0) Drain();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    return true;
  }
  // The number of complete lines in the file.
  int64_t Lines() const {
    int64_t lines = 0;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      const ssize_t got = pread(fd_, buf, sizeof buf, off);
      if (got <= 0) break;
      lines += std::count(buf, buf + got, '\n');
      off += got;
    }
    return lines;
  }
  // The text from `offset` to the end.
  std::string From(int64_t offset) const {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t got = pread(fd_, buf, sizeof buf, static_cast<off_t>(offset));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
      offset += got;
    }
    return out;
  }

 private:
  void Drain() {
    char buf[4096];
    while (read(ino_, buf, sizeof buf) > 0) {
    }
  }
  std::string path_;
  int fd_ = -1;
  int ino_ = -1;
};

int RunWaitJournal(const tArgs& args) {
  const std::string path = args.Need("journal");
  const int64_t after = args.Number("after", 0);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(args.Number("timeout", 120));
  tGrowthWatch watch(path);
  for (;;) {
    const int64_t size = watch.Size();
    if (watch.Lines() > after) break;
    if (!watch.WaitBeyond(size, deadline)) {
      std::fprintf(stderr, "q2bench: no new journal line within the timeout\n");
      return 1;
    }
  }
  std::printf("seen_at=%.6f\n", WallSeconds());
  return 0;
}

int RunPickup(const tArgs& args) {
  const std::string stage = Slash(args.Need("stage")), into = Slash(args.Need("into"));
  const std::string filed = Slash(args.Need("filed"));
  const int count = static_cast<int>(args.Number("count", 20));
  const int first = static_cast<int>(args.Number("first", 200001));
  const int maxDelayMs = static_cast<int>(args.Number("max-delay-ms", 5000));
  const auto timeout = std::chrono::seconds(args.Number("timeout", 60));
  std::mt19937 rng(static_cast<uint32_t>(args.Number("seed", 1)));
  tGrowthWatch journal(args.Need("journal"));
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const int number = first + i;
    const std::string name = std::to_string(number) + ".xml";
    WriteFile(stage + name, OrderDocument(number, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % static_cast<uint32_t>(maxDelayMs + 1)));
    const int64_t before = journal.Size();
    RenameInto(stage + name, into + name);
    const Clock::time_point renamed = Clock::now();
    if (!journal.WaitBeyond(before, renamed + timeout)) {
      std::fprintf(stderr, "q2bench: no request for %s within the timeout\n", name.c_str());
      return 1;
    }
    const double latency = SecondsSince(renamed) * 1000;
    // The order is filed (it was validated) before the next one is dropped.
    const Clock::time_point deadline = Clock::now() + timeout;
    struct stat st{};
    while (stat((filed + name).c_str(), &st) != 0) {
      if (Clock::now() >= deadline) {
        std::fprintf(stderr, "q2bench: %s was not filed within the timeout\n", name.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (journal.From(before).find("\tValidateOrder\t") == std::string::npos) {
      std::fprintf(stderr, "q2bench: no ValidateOrder request after %s\n", name.c_str());
      return 1;
    }
    ms.push_back(latency);
    std::printf("file_%d_ms=%.1f\n", i + 1, latency);
    std::fflush(stdout);
  }
  std::printf("files=%d\n", count);
  std::printf("pickup_median_ms=%.1f\n", Median(ms));
  std::printf("pickup_min_ms=%.1f\n", *std::min_element(ms.begin(), ms.end()));
  std::printf("pickup_max_ms=%.1f\n", *std::max_element(ms.begin(), ms.end()));
  return 0;
}


// ---- status posts ---------------------------------------------------------------------

// One connection of the post receiver: HTTP/1.1 requests with a Content-Length body, kept
// alive until the client closes it or asks to. Each request is logged as
// "arrival\tpath\tbody" (arrival: wall-clock seconds when the whole request was read)
// before it is answered with 200.
void ServePostConnection(int fd, std::FILE* log, std::mutex* logLock) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[65536];
  auto fill = [&]() {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        close(fd);
        return;
      }
    }
    std::string head = buf.substr(0, headerEnd);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t length = 0;
    const size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    const bool closeAfter = lower.find("\r\nconnection: close") != std::string::npos;
    while (buf.size() < headerEnd + 4 + length) {
      if (!fill()) {
        close(fd);
        return;
      }
    }
    const double at = WallSeconds();
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string body = buf.substr(headerEnd + 4, length);
    buf.erase(0, headerEnd + 4 + length);
    {
      std::lock_guard<std::mutex> lock(*logLock);
      std::fprintf(log, "%.6f\t%s\t%s\n", at, path.c_str(), body.c_str());
      std::fflush(log);
    }
    const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n") +
                              (closeAfter ? "Connection: close\r\n" : "") +
                              "Content-Length: 2\r\n\r\nok";
    if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()) || closeAfter) {
      close(fd);
      return;
    }
  }
}

int RunPosts(const tArgs& args) {
  const std::string portFile = args.Need("port-file");
  std::FILE* log = std::fopen(args.Need("log").c_str(), "a");
  if (log == nullptr) throw std::runtime_error("cannot open the post log");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  WriteFile(portFile + ".tmp", std::to_string(ntohs(a.sin_port)) + "\n");
  RenameInto(portFile + ".tmp", portFile);
  static std::mutex logLock;
  for (;;) {  // until SIGTERM
    const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
    }
    std::thread(ServePostConnection, c, log, &logLock).detach();
  }
}

// Posts as the service posts a status (the same headers, one libcurl handle kept, so one
// connection), and times each round trip.
int RunPostRtt(const tArgs& args) {
  const std::string url = args.Need("url");
  const int count = static_cast<int>(std::max(1LL, args.Number("count", 1000)));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* h : {"Accept: */*", "Cache-Control: no-cache",
                        "Content-Type: application/x-www-form-urlencoded", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  const std::string body = "order_id=0&status=1";
  auto post = [&]() {
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "QuillonV2_1");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                     +[](char*, size_t size, size_t n, void*) { return size * n; });
    long code = 0;
    if (curl_easy_perform(easy) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
      throw std::runtime_error("post failed");
    }
  };
  post();  // connects; not counted
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point t = Clock::now();
    post();
    us.push_back(SecondsSince(t) * 1e6);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  std::printf("posts=%d\n", count);
  std::printf("post_rtt_median_us=%.1f\n", Median(us));
  std::printf("post_rtt_p10_us=%.1f\n", Quantile(us, 0.10));
  std::printf("post_rtt_p90_us=%.1f\n", Quantile(us, 0.90));
  return 0;
}

// One small append made durable, as a new map record is: pwrite at the end, fdatasync.
// The syncs are spaced --gap-ms apart (default 1), as the service's own are by the work
// between them: back to back, the file system holds each one until its next commit tick
// and the figure says more about that batching than about one sync.
int RunFsync(const tArgs& args) {
  const std::string path = Slash(args.Need("dir")) + "q2bench.fsync";
  const int count = static_cast<int>(std::max(1LL, args.Number("count", 200)));
  const auto gap = std::chrono::milliseconds(args.Number("gap-ms", 1));
  // On this virtual machine a sync issued while every processor is idle completes only at
  // the host's next tick (about 3 ms); while a processor is busy it completes in about
  // 0.2 ms. The service's syncs in a burst are of the second kind.
  std::atomic<bool> stop{false};
  std::thread busy;
  if (args.Number("busy", 0) != 0) {
    busy = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const char record[29] = {};
  std::vector<double> us;
  std::string failure;
  if (fd < 0) failure = "cannot create " + path;
  for (int i = 0; fd >= 0 && i < count; ++i) {
    const Clock::time_point t = Clock::now();
    if (pwrite(fd, record, sizeof record, static_cast<off_t>(i) * 29) != sizeof record ||
        fdatasync(fd) != 0) {
      failure = std::string("write or fdatasync failed: ") + std::strerror(errno);
      break;
    }
    us.push_back(SecondsSince(t) * 1e6);
    std::this_thread::sleep_for(gap);
  }
  stop.store(true);
  if (busy.joinable()) busy.join();
  if (fd >= 0) {
    close(fd);
    unlink(path.c_str());
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  std::printf("syncs=%d\n", count);
  std::printf("fdatasync_median_us=%.1f\n", Median(us));
  std::printf("fdatasync_p90_us=%.1f\n", Quantile(us, 0.90));
  return 0;
}

// The "arrival\tpath\tbody" lines of the post log, by body.
std::map<std::string, double> PostArrivals(const std::string& path) {
  std::map<std::string, double> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    out.emplace(line.substr(t2 + 1), std::strtod(line.c_str(), nullptr));
  }
  return out;
}

// Drops unpaid orders at a steady rate and takes, for each, the time from its rename into
// the order folder to the arrival of its state-1 post.
int RunSteady(const tArgs& args) {
  const std::string stage = Slash(args.Need("stage")), into = Slash(args.Need("into"));
  const std::string postLog = args.Need("posts");
  const int count = static_cast<int>(args.Number("count", 300));
  const int first = static_cast<int>(args.Number("first", 400001));
  const auto interval = std::chrono::milliseconds(args.Number("interval-ms", 100));
  const auto timeout = std::chrono::seconds(args.Number("timeout", 60));
  for (int i = 0; i < count; ++i) {
    const int number = first + i;
    WriteFile(stage + std::to_string(number) + ".xml", OrderDocument(number, 0));
  }
  std::vector<double> dropped(static_cast<size_t>(count));
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + i * interval);
    const std::string name = std::to_string(first + i) + ".xml";
    RenameInto(stage + name, into + name);
    dropped[static_cast<size_t>(i)] = WallSeconds();
  }
  std::vector<double> ms;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::map<std::string, double> arrivals = PostArrivals(postLog);
    ms.clear();
    for (int i = 0; i < count; ++i) {
      auto it = arrivals.find("order_id=site-" + std::to_string(first + i) + "&status=1");
      if (it != arrivals.end()) ms.push_back((it->second - dropped[static_cast<size_t>(i)]) * 1000);
    }
    if (static_cast<int>(ms.size()) == count) break;
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "q2bench: %d of %d state-1 posts arrived within the timeout\n",
                   static_cast<int>(ms.size()), count);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("orders=%d\n", count);
  std::printf("interval_ms=%lld\n", static_cast<long long>(interval.count()));
  std::printf("post_p50_ms=%.2f\n", Quantile(ms, 0.50));
  std::printf("post_p90_ms=%.2f\n", Quantile(ms, 0.90));
  std::printf("post_p99_ms=%.2f\n", Quantile(ms, 0.99));
  std::printf("post_max_ms=%.2f\n", *std::max_element(ms.begin(), ms.end()));
  return 0;
}

// A paid take-away order of `bytes` bytes: the demo's dish with a modifier, repeated.
int RunBigOrder(const tArgs& args) {
  const std::string file = args.Need("file");
  const size_t bytes = static_cast<size_t>(args.Number("bytes", 16000000));
  const int number = static_cast<int>(args.Number("number", 500001));
  const std::string n = std::to_string(number);
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Order persistentComment=\"big\">\n"
      "  <OrderType id=\"2\"/>\n  <ExtSource source=\"120\" extID=\"" + n + "\"/>\n"
      "  <ExtSource source=\"{DF77A2D3-405D-4A5D-B8B6-4150533A2F1D}\" extID=\"site-" + n + "\"/>\n"
      "  <Session>\n    <Course code=\"1\"/>\n"
      "    <Payments><Payment id=\"1\" amount=\"78000\" extTransactionInfo=\"web-tx-" + n +
      "\" interface=\"site\"/></Payments>\n";
  const std::string line =
      "    <Dish id=\"101\" quantity=\"2000\"><Modi id=\"902\" quantity=\"1000\"/></Dish>\n";
  const std::string tail = "  </Session>\n</Order>\n";
  std::string doc = head;
  doc.reserve(bytes + line.size());
  while (doc.size() + line.size() + tail.size() <= bytes) doc += line;
  doc += tail;
  WriteFile(file, doc);
  std::printf("order_bytes=%zu\n", doc.size());
  return 0;
}

const char* const kUsage =
    "usage: q2bench lzw --corpus FILE [--bytes N] [--repeat R]\n"
    "       q2bench map --file FILE [--records N] [--lookups L] [--order ascending|random] [--repeat R]\n"
    "       q2bench rtt --address HOST:PORT [--count N]\n"
    "       q2bench replay --journal FILE --after LINES --address HOST:PORT [--count N]\n"
    "                      [--gap-us US]\n"
    "       q2bench orders --stage DIR --into DIR [--count N] [--first NUMBER]\n"
    "       q2bench wait-journal --journal FILE [--after LINES] [--timeout S]\n"
    "       q2bench pickup --stage DIR --into DIR --filed DIR --journal FILE [--count N]\n"
    "                      [--first NUMBER] [--max-delay-ms MS] [--seed S] [--timeout S]\n"
    "       q2bench posts --port-file FILE --log FILE\n"
    "       q2bench post-rtt --url URL [--count N]\n"
    "       q2bench fsync --dir DIR [--count N] [--gap-ms MS] [--busy 1]\n"
    "       q2bench steady --stage DIR --into DIR --posts FILE [--count N] [--first NUMBER]\n"
    "                      [--interval-ms MS] [--timeout S]\n"
    "       q2bench big-order --file FILE [--bytes N] [--number NUMBER]\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  const std::map<std::string, std::function<int(const tArgs&)>> commands = {
      {"lzw", RunLzw},       {"map", RunMap},
      {"rtt", RunRtt}, {"replay", RunReplay},       {"orders", RunOrders},
      {"wait-journal", RunWaitJournal}, {"pickup", RunPickup},
      {"posts", RunPosts},   {"post-rtt", RunPostRtt},
      {"fsync", RunFsync},   {"steady", RunSteady},
      {"big-order", RunBigOrder}};
  auto it = commands.find(command);
  if (it == commands.end()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  tArgs args;
  try {
    args = ParseArgs(argc, argv, 2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "q2bench: %s\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    return it->second(args);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "q2bench: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "q2bench %s: %s\n", command.c_str(), e.what());
    return 1;
  }
}
