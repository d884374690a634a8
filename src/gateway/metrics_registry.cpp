#include "gateway/metrics_registry.hpp"

#include <dirent.h>
#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

namespace tavrin::gateway {
namespace {

prometheus::MetricFamily gaugeFamily(std::string name, std::string help, double value,
                                     prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses), so that field 3 of proc(5) is element 0.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(std::move(f));
  return out;
}

double fieldAt(const std::vector<std::string>& fields, size_t procField) {
  size_t i = procField - 3;
  return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0;
}

// Open descriptors: the entries of /proc/self/fd (the directory's own
// descriptor among them, as every reader of it counts).
double openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

void addProcessFamilies(std::vector<prometheus::MetricFamily>& out, double startTime) {
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  double virt = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lf %lf", &virt, &resident) != 2) virt = resident = 0;
    std::fclose(f);
  }
  const auto stat = statFields();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  out.push_back(gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                            resident * page));
  out.push_back(
      gaugeFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.", virt * page));
  out.push_back(
      gaugeFamily("process_open_fds", "Number of open file descriptors.", openDescriptors()));
  out.push_back(gaugeFamily("process_max_fds", "Maximum number of open file descriptors.",
                            static_cast<double>(nofile.rlim_cur)));
  out.push_back(
      gaugeFamily("process_threads", "Number of OS threads in the process.", fieldAt(stat, 20)));
  out.push_back(gaugeFamily(
      "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      (fieldAt(stat, 14) + fieldAt(stat, 15)) / ticks, prometheus::MetricType::Counter));
  out.push_back(gaugeFamily("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.", startTime));
}

}  // namespace

MetricsRegistry::MetricsRegistry(std::string_view version)
    : registry_(std::make_shared<prometheus::Registry>()),
      startTime_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count()) {
  prometheus::BuildGauge()
      .Name("tavrin_build_info")
      .Help("Always 1; the version of the running build as a label.")
      .Register(*registry_)
      .Add({{"version", std::string(version)}})
      .Set(1);
}

std::string MetricsRegistry::Exposition() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  addProcessFamilies(families, startTime_);
  return prometheus::TextSerializer().Serialize(families);
}

http_server::Router NewMetricsRouter(const MetricsRegistry& m) {
  http_server::Router mux;
  mux.Handle("/", [&m](http_server::ResponseWriter& w, const http_server::Request& r) {
    if (r.path != "/metrics") return http_server::WriteError(w, 404, "404 page not found");
    if (r.method != "GET" && r.method != "HEAD")
      return http_server::WriteError(w, 405, "Method not allowed");
    w.Header().Set("Content-Type", kMetricsContentType);
    w.Write(m.Exposition());
  });
  return mux;
}

}  // namespace tavrin::gateway
