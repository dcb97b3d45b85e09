// The tools' readers at the sizes of large registries: `msgreg import
// redfish`, `msgreg compile` and `msgreg export redfish` of synthetic Redfish
// registries of 1, 10 and 50 MB (and of the source imported from them), and `msgreg po import` of a translation of all their messages, each command run as a process of its own (as a user runs it), timed
// from start to exit, with its peak resident memory from wait4. The
// registries look like the published ones: every message has its long
// descriptions, argument descriptions and parameter types, which the
// compiler keeps out of the files, so that 50 MB of registry compile into
// files the format can hold.
//
//   kxmr_reader_bench [Google Benchmark options]
//
// KXMR_BENCH_MSGREG=PATH runs another msgreg (an older build, to compare).
// Counters: bytes_per_second (of the registry, for every command, so that
// they read alike), peak_rss_MB, rss_per_input (peak memory over the
// registry's size; the goal is at most 3). A command's peak includes the
// few megabytes of this process at the fork, so it is a bound from above. The work directory is under TMPDIR (default /tmp) and
// removed at the end; the durable writes of the commands flush to its disk.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

std::string gDir;

struct Run {
    double seconds = 0;
    double peakMB = 0;
    bool ok = false;
};

const char *msgregPath() {
    const char *other = std::getenv("KXMR_BENCH_MSGREG");
    return other && *other ? other : MSGREG;
}

Run runMsgreg(const std::vector<std::string> &args) {
    const char *exe = msgregPath();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(exe, argv.data());
        ::_exit(127);
    }
    Run r;
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Runs `work` in a child process. A command's peak (ru_maxrss) counts the
// memory of the process it was forked from, so this one never holds an
// input: each is made by a child of its own.
template <typename Work>
void inChild(Work work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
}

// A registry of at least `bytes` bytes, written as the published ones are
// (four spaces of indentation, one field per line).
std::string registryOf(size_t bytes) {
    std::string s =
        "{\n    \"@odata.type\": \"#MessageRegistry.v1_7_0.MessageRegistry\",\n    \"Id\": \"Large.1.0.0\",\n"
        "    \"Name\": \"Large Message Registry\",\n    \"Language\": \"en\",\n    \"Description\": \"Synthetic.\",\n"
        "    \"RegistryPrefix\": \"Large\",\n    \"RegistryVersion\": \"1.0.0\",\n    \"OwningEntity\": \"Bench\",\n"
        "    \"Messages\": {";
    for (int i = 0; s.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        s += std::string(i ? "," : "") + "\n        \"Event" + n + "\": {\n" +
             "            \"ArgDescriptions\": [\n                \"The identifier of the resource.\",\n"
             "                \"The value that was reported.\"\n            ],\n"
             "            \"ArgLongDescriptions\": [\n"
             "                \"This argument shall contain the identifier of the resource that reported the event.\",\n"
             "                \"This argument shall contain the value that the resource reported at the time.\"\n"
             "            ],\n"
             "            \"Description\": \"Indicates that resource event " + n + " was reported.\",\n" +
             "            \"LongDescription\": \"This message shall indicate that a resource reported event number " +
             n + ", with the identifier of the resource and the value it reported when the condition began.\",\n" +
             "            \"Message\": \"The resource '%1' reported event " + n + " with the value %2.\",\n" +
             "            \"MessageSeverity\": \"Warning\",\n            \"NumberOfArgs\": 2,\n"
             "            \"ParamTypes\": [\n                \"string\",\n                \"number\"\n            ],\n"
             "            \"Resolution\": \"Check the resource and clear the condition.\",\n"
             "            \"Severity\": \"Warning\",\n            \"VersionAdded\": \"1.0.0\"\n        }";
    }
    return s + "\n    }\n}\n";
}

// The registry of `mb` megabytes and the source imported from it, made once.
struct Input {
    std::string registry, sourceDir;
    size_t bytes = 0;
};
const Input &inputOf(int mb) {
    static std::map<int, Input> made;
    auto it = made.find(mb);
    if (it != made.end()) return it->second;
    Input in;
    in.registry = gDir + "/Large-" + std::to_string(mb) + "MB.json";
    in.sourceDir = gDir + "/src-" + std::to_string(mb) + "MB";
    inChild([&] { std::ofstream(in.registry, std::ios::binary) << registryOf(size_t(mb) << 20); });
    in.bytes = static_cast<size_t>(std::filesystem::file_size(in.registry));
    runMsgreg({"import", "redfish", "-o", in.sourceDir, in.registry});
    return made.emplace(mb, in).first->second;
}

void report(benchmark::State &state, const Input &in, double peakMB) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
    state.counters["input_MB"] = static_cast<double>(in.bytes) / (1 << 20);
    state.counters["peak_rss_MB"] = peakMB;
    state.counters["rss_per_input"] = peakMB * (1 << 20) / static_cast<double>(in.bytes);
}

void timed(benchmark::State &state, const Input &in, const std::vector<std::string> &args) {
    double peak = 0;
    for (auto _ : state) {
        const Run r = runMsgreg(args);
        if (!r.ok) {
            state.SkipWithError("msgreg failed");
            return;
        }
        state.SetIterationTime(r.seconds);
        peak = std::max(peak, r.peakMB);
    }
    report(state, in, peak);
}

void importRegistry(benchmark::State &state) {
    const Input &in = inputOf(static_cast<int>(state.range(0)));
    timed(state, in, {"import", "redfish", "-o", gDir + "/import-out", in.registry});
}

void compileSource(benchmark::State &state) {
    const Input &in = inputOf(static_cast<int>(state.range(0)));
    timed(state, in, {"compile", "-o", gDir + "/compile-out", in.sourceDir + "/en.json"});
}

// The PO file of a translation of every message (the English texts under
// a French source), made once per size: `po import` compares each entry
// with the en source and turns the file into a source.
const std::string &poOf(int mb) {
    static std::map<int, std::string> made;
    auto it = made.find(mb);
    if (it != made.end()) return it->second;
    const Input &in = inputOf(mb);
    const std::string french = gDir + "/fr-" + std::to_string(mb) + "MB.json";
    inChild([&] {
        std::ifstream english(in.sourceDir + "/en.json", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(english)), std::istreambuf_iterator<char>());
        const std::string from = "\"locale\": \"en\"";
        text.replace(text.find(from), from.size(), "\"locale\": \"fr\"");
        std::ofstream(french, std::ios::binary) << text;
    });
    const std::string po = gDir + "/fr-" + std::to_string(mb) + "MB.po";
    runMsgreg({"po", "export", "--locale", "fr", "-o", po, in.sourceDir + "/en.json", french});
    return made.emplace(mb, po).first->second;
}

void importPo(benchmark::State &state) {
    const Input &in = inputOf(static_cast<int>(state.range(0)));
    const std::string &po = poOf(static_cast<int>(state.range(0)));
    timed(state, in, {"po", "import", "-o", gDir + "/po-out", po, in.sourceDir + "/en.json"});
}

void exportRegistry(benchmark::State &state) {
    const Input &in = inputOf(static_cast<int>(state.range(0)));
    timed(state, in, {"export", "redfish", "-o", gDir + "/export-out.json", in.sourceDir + "/en.json"});
}

BENCHMARK(importRegistry)->Name("import")->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(compileSource)->Name("compile")->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(exportRegistry)->Name("export")->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(importPo)->Name("po_import")->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace

int main(int argc, char **argv) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxmr-reader-bench.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror(pattern.c_str());
        return 1;
    }
    gDir = pattern;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(gDir);
    return 0;
}
