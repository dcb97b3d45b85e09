// msgregcached: the registry cache service.
//
// Loads the registry files of the six locales from a directory, installs the
// three cache segments, the lock and the event, and then waits on the event:
// whenever clients report demand for a locale that is not loaded, the most
// wanted one is loaded into the non-English segment and its counter reset.
//
//   msgregcached [--once] [--locale CODE] DIRECTORY
//   msgregcached --remove
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytes.h"
#include "cacheimage.h"
#include "kxsupt.h"
#include "regwriter.h"

namespace {

using kxcache::Image;

constexpr const char *kLocales[6] = {"en", "zh", "fr", "de", "ja", "es"};
constexpr int kLocaleCount = 6;

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

void usage() {
    std::fprintf(stderr,
                 "usage: msgregcached [--once] [--locale CODE] DIRECTORY\n"
                 "       msgregcached --remove\n");
}


bool readWhole(const std::string &path, Image &out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The registry files of every locale; a file that is missing or whose
// header and index cannot be what it claims is not cached, so that clients
// read it (and report it) themselves.
struct Registry {
    Image files[kLocaleCount][3];
    bool present[kLocaleCount][3] = {};

    kxcache::LocaleFiles of(int locale) const {
        kxcache::LocaleFiles out{};
        for (int d = 0; d < 3; ++d) out[d] = present[locale][d] ? &files[locale][d] : nullptr;
        return out;
    }
    bool any(int locale) const {
        return present[locale][0] || present[locale][1] || present[locale][2];
    }
};

bool plausible(const Image &image, uint32_t dbtype) {
    if (image.size() < 16 || image.size() > UINT32_MAX - 8) return false;
    if (std::memcmp(image.data(), kxreg::signatureOf(dbtype), 4) != 0) return false;
    const uint64_t entries = kx::loadBe32(image.data() + 12);
    return entries * 8 <= image.size() - 16;
}

Registry load(const std::string &dir) {
    Registry r;
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d) {
            const std::string path = dir + "/" + kxreg::fileNameOf(d, kLocales[l]);
            Image image;
            if (!readWhole(path, image)) continue;
            if (!plausible(image, d)) {
                std::fprintf(stderr, "msgregcached: %s is not a registry file of its type, not cached\n",
                             path.c_str());
                continue;
            }
            r.files[l][d] = std::move(image);
            r.present[l][d] = true;
        }
    return r;
}

int localeIndexOf(const char *code) {
    for (int l = 0; l < kLocaleCount; ++l)
        if (std::strcmp(code, kLocales[l]) == 0) return l;
    return -1;
}

class Service {
  public:
    explicit Service(Registry registry) : registry_(std::move(registry)) {}
    ~Service() {
        for (uint32_t h : {english_, nonEnglish_, control_})
            if (h) SMSharedMemFree(h);
        if (event_) SMEventDestroy(event_);
        if (lock_) SMRWLDestroy(lock_);
    }

    // Lock and event first: a client that finds the control segment also
    // finds them. The control segment last: it names the loaded locale.
    bool install(int loaded) {
        lock_ = SMRWLCreateService(kxcache::kLockName, kx::cache::kLockMode, -1);
        event_ = SMEventCreateService(kxcache::kEventName, kx::cache::kEventMode, -1);
        if (!lock_ || !event_) return fail("cannot create the lock or the event");
        english_ = kxcache::installSegment(kxcache::kEnglishName,
                                           kxcache::buildFullSegment("MRC2", registry_.of(0)));
        if (!english_) return fail("cannot install the English segment");
        if (loaded > 0 && !installNonEnglish(loaded)) return false;
        kxcache::ControlSpec layout;
        layout.loadedLocaleIndex = uint16_t(loaded > 0 ? loaded : 0);
        for (int c = 0; c < 5; ++c) layout.files[c] = registry_.of(c + 1);
        control_ = kxcache::installSegment(kxcache::kControlName, kxcache::buildControlSegment(layout));
        if (!control_) return fail("cannot install the control segment");
        return true;
    }

    void serve() {
        while (!stopping) {
            // A limit, so that a signal is noticed.
            if (SMEventWait(event_, 500) != 0) continue;
            while (SMEventWait(event_, 0) == 0) {
            }
            loadMostWanted();
        }
    }

  private:
    static bool fail(const char *why) {
        std::fprintf(stderr, "msgregcached: %s\n", why);
        return false;
    }

    bool installNonEnglish(int locale) {
        const uint32_t fresh = kxcache::installSegment(
            kxcache::kNonEnglishName, kxcache::buildFullSegment("MRC3", registry_.of(locale)));
        if (!fresh) return fail("cannot install the non-English segment");
        if (nonEnglish_) SMSharedMemFree(nonEnglish_);
        nonEnglish_ = fresh;
        return true;
    }

    uint8_t *control() { return static_cast<uint8_t *>(SMSharedMemGetAddressPtr(control_)); }

    void loadMostWanted() {
        int best = -1;
        uint16_t bestCount = 0;
        if (SMRWLWriteLockGet(lock_, -1) != 0) return;
        uint8_t *ctl = control();
        const uint16_t loaded = kx::loadBe16(ctl + 8);
        for (int c = 0; c < 5; ++c) {
            const uint16_t count = kx::loadBe16(ctl + 10 + 2 * c);
            if (c + 1 != loaded && registry_.any(c + 1) && count > bestCount) {
                best = c + 1;
                bestCount = count;
            }
        }
        if (best < 0) {
            SMRWLWriteLockRelease(lock_);
            return;
        }
        // Clients read loadedLocaleIndex under the lock but attach the
        // non-English segment after releasing it: first say that nothing is
        // loaded, give clients that read the old value time to attach the
        // old segment, and only then replace it.
        kx::storeBe16(ctl + 8, 0);
        SMRWLWriteLockRelease(lock_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!installNonEnglish(best)) return;
        if (SMRWLWriteLockGet(lock_, -1) != 0) return;
        kx::storeBe16(ctl + 8, uint16_t(best));
        kx::storeBe16(ctl + 10 + 2 * (best - 1), 0);
        SMRWLWriteLockRelease(lock_);
        std::printf("msgregcached: loaded %s (demand %u)\n", kLocales[best], unsigned{bestCount});
        std::fflush(stdout);
    }

    Registry registry_;
    uint32_t lock_ = 0, event_ = 0, english_ = 0, nonEnglish_ = 0, control_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    bool once = false, remove = false;
    const char *locale = nullptr;
    const char *dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (std::strcmp(argv[i], "--remove") == 0) {
            remove = true;
        } else if (std::strcmp(argv[i], "--locale") == 0 && i + 1 < argc) {
            locale = argv[++i];
        } else if (argv[i][0] != '-' && !dir) {
            dir = argv[i];
        } else {
            usage();
            return 2;
        }
    }
    if (remove) {
        kxcache::removeAll();
        return 0;
    }
    if (!dir) {
        usage();
        return 2;
    }
    int loaded = 0;
    if (locale) {
        loaded = localeIndexOf(locale);
        if (loaded <= 0) {
            std::fprintf(stderr, "msgregcached: --locale takes one of zh fr de ja es\n");
            return 2;
        }
    }
    Registry registry = load(dir);
    if (!registry.any(0)) {
        std::fprintf(stderr, "msgregcached: no registry file of en in %s\n", dir);
        return 1;
    }
    if (loaded > 0 && !registry.any(loaded)) {
        std::fprintf(stderr, "msgregcached: no registry file of %s in %s\n", locale, dir);
        return 1;
    }
    Service service(std::move(registry));
    if (!service.install(loaded)) return 1;
    std::printf("msgregcached: installed\n");
    std::fflush(stdout);
    if (once) return 0;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    service.serve();
    return 0;
}
