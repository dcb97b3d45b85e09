// What a lookup costs, by source: a registry file, the English full cache,
// a loaded non-English locale and the cached index with records read from the
// file; and the pieces around it (checksum, a filtered-out log line, the
// content record with its number mappings, the value listing).
//
//   build/plain/bench/kxmr_bench [--benchmark_filter=...]
//
// Registries are generated into a private directory and the cache objects
// get a private name prefix, so a running cache service is not disturbed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cacheimage.h"
#include "kxmsgreg.h"
#include "regwriter.h"

namespace {

std::string messageId(int i) { return "KXB" + std::to_string(100000 + i); }

kxreg::FileSpec messages(int count) {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbMessages;
    for (int i = 0; i < count; ++i) {
        kxreg::Record r;
        r.key = kxreg::crc32(messageId(i));
        r.mrtype = 1;
        r.items = {kxreg::Item::text(1, messageId(i)),
                   kxreg::Item::text(3, "Disk ~~1~ in enclosure ~~2~ reported a media error at LBA ~~3~"),
                   kxreg::Item::text(4, "rev1"), kxreg::Item::text(5, "rev2"),
                   kxreg::Item::text(6, "Replace the disk when the error count keeps rising."),
                   kxreg::Item::text(7, "led"), kxreg::Item::text(8, "chassis")};
        layout.records.push_back(r);
    }
    return layout;
}

kxreg::FileSpec stringMap() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbStringMap;
    const char *strings[][2] = {{"rev1", "1"}, {"rev2", "2"}, {"led", "7"}, {"chassis", "9"}};
    for (auto &s : strings) {
        kxreg::Record r;
        r.key = kxreg::crc32(s[0]);
        r.mrtype = 4;
        r.items = {kxreg::Item::text(1, s[0]), kxreg::Item::text(2, s[1])};
        layout.records.push_back(r);
    }
    for (int i = 0; i < 50; ++i) {
        kxreg::Record r;
        std::string id = "subcat" + std::to_string(i);
        r.key = kxreg::crc32(id);
        r.mrtype = 3;
        r.items = {kxreg::Item::text(1, id), kxreg::Item::text(2, "Sub-category " + id)};
        layout.records.push_back(r);
    }
    return layout;
}

kxreg::FileSpec numericMap() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbNumericMap;
    for (int i = 0; i < 40; ++i) {
        kxreg::Record r;
        r.key = kxreg::numericKey(2, 0, uint32_t(i));
        r.mrtype = 2;
        r.items = {kxreg::Item::text(1, std::to_string(i)),
                   kxreg::Item::text(2, "Category " + std::to_string(i))};
        layout.records.push_back(r);
    }
    return layout;
}

// A registry directory with "en" and "fr" files of 10 000 messages, and the
// cache segments installed under a private prefix.
struct World {
    std::string dir;
    std::vector<uint8_t> files[3];
    World() {
        char tmpl[] = "/tmp/kxmr-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        files[0] = kxreg::buildImageOrDie(messages(10000));
        files[1] = kxreg::buildImageOrDie(stringMap());
        files[2] = kxreg::buildImageOrDie(numericMap());
        for (const char *loc : {"en", "fr", "de"})
            for (uint32_t d = 0; d < 3; ++d)
                kxreg::writeFile(dir + "/" + kxreg::fileNameOf(d, loc), files[d]);
        setenv("MSGREGFILEPATH", dir.c_str(), 1);
        setenv("KXSUPT_NAME_PREFIX", ("kxbench" + std::to_string(getpid()) + "_").c_str(), 1);
        mrlogsetlevel(0);
    }
    ~World() {
        kxcache::removeAll();
        std::filesystem::remove_all(dir);
    }
    void installCache() {
        kxcache::LocaleFiles all{&files[0], &files[1], &files[2]};
        kxcache::ControlSpec control;
        control.loadedLocaleIndex = 2;  // fr
        control.files[2] = all;         // de (ctrlidx 2): index blobs only
        kxcache::installSegment(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", all));
        kxcache::installSegment(kxcache::kNonEnglishName, kxcache::buildFullSegment("MRC3", all));
        kxcache::installSegment(kxcache::kControlName, kxcache::buildControlSegment(control));
        kxcache::installLockAndEvent();
    }
    void removeCache() { kxcache::removeAll(); }
};

World &world() {
    static World w;
    return w;
}

const char kArgs[] = "sda\0enclosure-3\0" "123456\0";

void messageLookup(benchmark::State &state, const char *locale, bool cached) {
    World &w = world();
    cached ? w.installCache() : w.removeCache();
    char buffer[512];
    int i = 0;
    for (auto _ : state) {
        std::string id = messageId(i++ % 10000);
        int32_t st = MRGetMessageByMsgID(id.c_str(), locale, kArgs, buffer, sizeof buffer);
        if (st != 0) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(buffer);
    }
    w.removeCache();
}

void BM_MessageFromFile(benchmark::State &s) { messageLookup(s, "en", false); }
void BM_MessageFromEnglishCache(benchmark::State &s) { messageLookup(s, "en", true); }
void BM_MessageFromLoadedLocaleCache(benchmark::State &s) { messageLookup(s, "fr", true); }
void BM_MessageFromCachedIndex(benchmark::State &s) { messageLookup(s, "de", true); }
BENCHMARK(BM_MessageFromFile);
BENCHMARK(BM_MessageFromEnglishCache);
BENCHMARK(BM_MessageFromLoadedLocaleCache);
BENCHMARK(BM_MessageFromCachedIndex);

void BM_ContentWithNumbers(benchmark::State &state) {
    world();
    MRContentWN content;
    for (auto _ : state) {
        if (MRGetContentWNByMsgID(messageId(42).c_str(), "en", kArgs, &content) != 0)
            state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(content);
    }
}
BENCHMARK(BM_ContentWithNumbers);

void BM_CategoryName(benchmark::State &state) {
    world();
    char buffer[128];
    for (auto _ : state) {
        if (MsgRegGetCategoryStr(7, "en", buffer, sizeof buffer) != 0) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_CategoryName);

void BM_ListSubCategories(benchmark::State &state) {
    world();
    for (auto _ : state) {
        char **values = nullptr;
        int32_t count = 0;
        if (MsgRegGetSubCatValues("en", &values, &count) != 0 || count != 50)
            state.SkipWithError("listing failed");
        for (int32_t k = 0; k < 2 * count; ++k) std::free(values[k]);
        std::free(values);
    }
}
BENCHMARK(BM_ListSubCategories);

void BM_Checksum(benchmark::State &state) {
    std::string text(size_t(state.range(0)), 'k');
    for (auto _ : state) benchmark::DoNotOptimize(mr_crc32_str(text.c_str()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(8)->Arg(4096);

void BM_FilteredLogLine(benchmark::State &state) {
    mrlogsetlevel(3);
    for (auto _ : state) mrlogprintf(5, 9, "bench: %s %d\n", "filtered", 5);
    mrlogsetlevel(0);
}
BENCHMARK(BM_FilteredLogLine);

}  // namespace

BENCHMARK_MAIN();
