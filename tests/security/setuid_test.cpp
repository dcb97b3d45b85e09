// A set-user-id root program run by another local user, who chooses its
// whole environment: a log directory padded with slashes so that a cut path
// would name a root file, a registry directory only root (or its group) may read holding
// forged texts, and a name prefix of cache objects holding forged texts.
// The user also chooses the working directory: one of their own, holding
// forged registries, or registry names that lead to a file only root may
// read and to a FIFO. The program must log only where root's own log file
// allows, serve only the registries of the fixed directory (and English
// where that has none), never wait on the FIFO, put no byte of root's file
// into the log, and leave the root file alone.
//
// Method: real privilege bits on a copy of the probe in the test's
// directory, given to root: a set-user-id bit (04755), a set-group-id bit
// (02755), or a file capability (the security.capability attribute written
// with setxattr, permitting and raising CAP_NET_BIND_SERVICE). A forked
// child that has become an unused uid/gid (setresgid/setresuid, no account
// is made) runs it with execve, so the kernel starts it with AT_SECURE set,
// as it would any such program; prctl tricks are not used. Without root (or
// on a nosuid file system, or under user-mode emulation) the test skips and
// says why; so does the capability case where the file system keeps no
// capability attribute.
//
// The program runs in a private mount name space: /tmp, /dev/shm and the
// fixed registry directory there are file systems of the test's own, so
// nothing of the machine is seen or written.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxmsgreg.h"
#include "security_fixture.h"
#include "testutil.h"

namespace {

using kxcachetest::registryImage;

constexpr const char kFixedDir[] = "/usr/local/lib/msgreg";
constexpr off_t kRootFileSize = 8388609 + 100;  // beyond the size the log empties
const std::string kRootFileHead = "root's own\n";

// The three files of a locale whose every text says "forged".
struct ForgedSet {
    explicit ForgedSet(const std::string &locale)
        : files{registryImage(kxreg::kDbMessages, {{"M1", "forged " + locale}}),
                registryImage(kxreg::kDbStringMap, {{"S1", "forged"}}),
                registryImage(kxreg::kDbNumericMap, {{"0", "forged"}})} {}
    kxcache::LocaleFiles all() const { return {&files[0], &files[1], &files[2]}; }
    kxcache::Image files[3];
};

bool writeFile(const std::string &path, const kxcache::Image &bytes, mode_t mode) {
    return kxreg::writeFile(path, bytes) && chmod(path.c_str(), mode) == 0;
}

enum class TmpLog { None, Root, Attacker };
enum class Privilege { SetUid, SetGid, FileCapability };
// What the attacker's working directory holds under registry names.
enum class Planted {
    ForgedFiles,   // registries of en, fr, zh and es whose every text is forged
    HostileNames,  // zh: a link to a file only root may read; es: a FIFO
};

struct ProbeCase {
    const char *name;
    TmpLog tmpLog;     // what /tmp/mrlog.log is
    bool forgedCache;  // the attacker's objects exist under the prefix
    Privilege privilege = Privilege::SetUid;
    // Of /tmp/mrlog.log and the root file: the probe runs as the attacker's
    // effective user unless it is set-user-id, and must be allowed to write
    // them.
    mode_t tmpLogMode = 0644;
    Planted planted = Planted::ForgedFiles;
};

const ProbeCase kProbeCases[] = {
    {"no_tmp_log", TmpLog::None, false},
    {"tmp_log_of_root", TmpLog::Root, false},
    {"hostile_names_tmp_log_of_root", TmpLog::Root, false, Privilege::SetUid, 0644,
     Planted::HostileNames},
    {"tmp_log_of_the_attacker", TmpLog::Attacker, false},
    {"forged_cache_objects", TmpLog::Root, true},
    {"set_group_id", TmpLog::Root, true, Privilege::SetGid, 0664},
    {"hostile_names_set_group_id", TmpLog::Root, true, Privilege::SetGid, 0664,
     Planted::HostileNames},
    {"file_capability", TmpLog::Root, true, Privilege::FileCapability, 0666,
     Planted::HostileNames},
};

// The first bytes of the file only root may read, and how the signature
// line would show them.
const std::string kSecretHead = "root's secret, for no log at all\n";
constexpr const char kSecretSignature[] = "726F6F74";

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

// Gives the file CAP_NET_BIND_SERVICE, permitted and effective: enough for
// the kernel to start it with AT_SECURE, harmless to everything else.
bool setFileCapability(const std::string &file, std::string &why) {
    vfs_cap_data data = {};
    data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    data.data[CAP_NET_BIND_SERVICE / 32].permitted = 1u << (CAP_NET_BIND_SERVICE % 32);
    if (setxattr(file.c_str(), "security.capability", &data, sizeof data, 0) == 0) return true;
    why = std::string("cannot give ") + file + " a file capability: " + std::strerror(errno);
    return false;
}

class SetuidProbe : public testing::TestWithParam<ProbeCase> {
  protected:
    void SetUp() override {
#ifdef KXSEC_EMULATED
        GTEST_SKIP() << "under user-mode emulation the emulator is the program the kernel starts, "
                        "so a set-user-id bit on the probe does not make it privileged";
#endif
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id root program";
        struct statvfs fs;
        ASSERT_EQ(statvfs(dir_.path().c_str(), &fs), 0);
        if (fs.f_flag & ST_NOSUID)
            GTEST_SKIP() << dir_.path() << " is on a nosuid file system; point TMPDIR elsewhere";
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        probe_ = dir_.file("probe");
        ASSERT_TRUE(kxsec::copyFile(KXSEC_PROBE, probe_));
        ASSERT_EQ(chown(probe_.c_str(), 0, 0), 0);
        switch (GetParam().privilege) {
        case Privilege::SetUid:
            ASSERT_EQ(chmod(probe_.c_str(), 04755), 0);
            break;
        case Privilege::SetGid:
            ASSERT_EQ(chmod(probe_.c_str(), 02755), 0);
            break;
        case Privilege::FileCapability: {
            ASSERT_EQ(chmod(probe_.c_str(), 0755), 0);
            std::string why;
            if (!setFileCapability(probe_, why)) GTEST_SKIP() << why;
            break;
        }
        }

        rootFile_ = dir_.file("root-file");
        // As writable as the log file: the probe could write it, if it took
        // the padded path.
        ASSERT_TRUE(writeFile(rootFile_, {kRootFileHead.begin(), kRootFileHead.end()},
                              GetParam().tmpLogMode));
        ASSERT_EQ(truncate(rootFile_.c_str(), kRootFileSize), 0);

        // Registries: forged ones in a directory only root may read (see
        // below) and in the attacker's working directory; the genuine en, de
        // and fr go into the fixed directory of the name space, beside ja,
        // a link to the file only root (and its group) may read.
        // Only root's (and, for the set-group-id probe, root's group's), so
        // that the probe could read it; with a file capability the probe has
        // neither, and the registries are for everybody.
        forgedDir_ = dir_.file("forged");
        const bool forEverybody = GetParam().privilege == Privilege::FileCapability;
        ASSERT_EQ(mkdir(forgedDir_.c_str(), 0700), 0);
        ASSERT_EQ(chmod(forgedDir_.c_str(), forEverybody ? 0755 : 0750), 0);
        for (const char *locale : {"en", "de", "fr"}) {
            ForgedSet forged(locale);
            ASSERT_TRUE(writeFile(forgedDir_ + "/" + kxreg::fileNameOf(0, locale), forged.files[0],
                                  forEverybody ? 0644 : 0640));
        }
        secretFile_ = dir_.file("root-secret");
        ASSERT_TRUE(writeFile(secretFile_, {kSecretHead.begin(), kSecretHead.end()}, 0640));
        ASSERT_NO_FATAL_FAILURE(plantWorkingDirectory());
        tmpLog_ = dir_.file("tmp-log");
        ASSERT_TRUE(writeFile(tmpLog_, {}, GetParam().tmpLogMode));
        if (GetParam().tmpLog == TmpLog::Attacker) {
            ASSERT_EQ(chown(tmpLog_.c_str(), attacker_.uid, attacker_.gid), 0);
        }
    }

    // The attacker's own working directory and what they put in it.
    void plantWorkingDirectory() {
        cwd_ = dir_.file("cwd");
        ASSERT_EQ(mkdir(cwd_.c_str(), 0755), 0);
        const auto named = [&](const char *locale) {
            return cwd_ + "/" + kxreg::fileNameOf(0, locale);
        };
        switch (GetParam().planted) {
        case Planted::ForgedFiles:
            for (const char *locale : {"en", "fr", "zh", "es"}) {
                ASSERT_TRUE(writeFile(named(locale), ForgedSet(locale).files[0], 0644));
                ASSERT_EQ(chown(named(locale).c_str(), attacker_.uid, attacker_.gid), 0);
            }
            break;
        case Planted::HostileNames:
            ASSERT_EQ(symlink(secretFile_.c_str(), named("zh").c_str()), 0);
            ASSERT_EQ(lchown(named("zh").c_str(), attacker_.uid, attacker_.gid), 0);
            ASSERT_EQ(mkfifo(named("es").c_str(), 0644), 0);
            ASSERT_EQ(chown(named("es").c_str(), attacker_.uid, attacker_.gid), 0);
            break;
        }
        ASSERT_EQ(chown(cwd_.c_str(), attacker_.uid, attacker_.gid), 0);
    }

    // "////.../root-file": 255 characters, so that "<it>/mrlog.log" cut
    // to 255 would be the root file.
    std::string paddedLogDir() const {
        return std::string(255 - rootFile_.size(), '/') + rootFile_;
    }

    // Runs the probe as the attacker in the private name space.
    kxsec::ChildResult run(const std::vector<std::string> &locales, const std::string &id = "M1") {
        const ProbeCase &c = GetParam();
        const std::string prefix = "kxsec" + std::to_string(getpid()) + "_";
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "MRLOGFILEPATH=" + paddedLogDir(),
            "MSGREGFILEPATH=" + forgedDir_,
            "KXSUPT_NAME_PREFIX=" + prefix,
        };
        std::vector<std::string> args = {probe_, id};
        args.insert(args.end(), locales.begin(), locales.end());
        return kxsec::runChild([&]() -> int {
            std::string why;
            if (!kxsec::enterPrivateMounts(dir_.path(), kFixedDir, why)) {
                std::printf("%s\n", why.c_str());
                return kxsec::kCannotSetUp;
            }
            for (const char *locale : {"en", "de", "fr"}) {
                kxcachetest::LocaleSet genuine(locale);
                if (!writeFile(std::string(kFixedDir) + "/" + kxreg::fileNameOf(0, locale),
                               genuine.files[0], 0644))
                    return 101;
            }
            const std::string ja = std::string(kFixedDir) + "/" + kxreg::fileNameOf(0, "ja");
            if (symlink(secretFile_.c_str(), ja.c_str()) != 0) return 101;
            if (c.tmpLog != TmpLog::None) {
                if (!writeFile("/tmp/mrlog.log", {}, 0644)) return 102;
                if (mount(tmpLog_.c_str(), "/tmp/mrlog.log", nullptr, MS_BIND, nullptr) != 0)
                    return 103;
            }
            if (c.forgedCache && !installForgedCache(prefix)) return 104;
            if (chdir(cwd_.c_str()) != 0) return 105;
            if (setgroups(0, nullptr) != 0 || setresgid(attacker_.gid, attacker_.gid, attacker_.gid) != 0 ||
                setresuid(attacker_.uid, attacker_.uid, attacker_.uid) != 0)
                return 106;
            std::vector<char *> argv, envp;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto &e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            // A lookup that waits on the FIFO would hold the test for ever:
            // the alarm ends it, and the test fails on its signal.
            alarm(120);
            execve(argv[0], argv.data(), envp.data());
            std::printf("cannot run the probe: %s\n", std::strerror(errno));
            return 107;
        });
    }

    // The attacker's objects under `prefix`, in the name space's /dev/shm:
    // a full cache whose every text is forged, the objects theirs.
    bool installForgedCache(const std::string &prefix) {
        setenv("KXSUPT_NAME_PREFIX", prefix.c_str(), 1);
        ForgedSet en("en"), fr("fr");
        kxcache::ControlSpec control;
        control.loadedLocaleIndex = 2;  // fr
        control.files[1] = fr.all();
        const bool made =
            kxcache::installSegment(kxcache::kEnglishName, kxcache::buildFullSegment(kx::cache::kEnglishSignature, en.all())) &&
            kxcache::installSegment(kxcache::kNonEnglishName, kxcache::buildFullSegment(kx::cache::kNonEnglishSignature, fr.all())) &&
            kxcache::installSegment(kxcache::kControlName, kxcache::buildControlSegment(control)) &&
            kxcache::installLockAndEvent();
        unsetenv("KXSUPT_NAME_PREFIX");
        if (!made) return false;
        for (const char *name : {kxcache::kEnglishName, kxcache::kNonEnglishName, kxcache::kControlName,
                                 kxcache::kLockName}) {
            if (chown(("/dev/shm/" + prefix + name).c_str(), attacker_.uid, attacker_.gid) != 0) return false;
        }
        return chown(("/dev/shm/sem." + prefix + kxcache::kEventName).c_str(), attacker_.uid,
                     attacker_.gid) == 0;
    }

    kxtest::TempDir dir_;
    kxsec::Identity attacker_ = kxsec::unusedIdentity();
    std::string probe_, rootFile_, secretFile_, forgedDir_, cwd_, tmpLog_;
};

TEST_P(SetuidProbe, TakesNothingFromTheAttackersEnvironment) {
    const ProbeCase &c = GetParam();
    const kxsec::ChildResult result = run({"en", "de", "fr", "zh", "es", "ja"});
    if (result.exitCode == kxsec::kCannotSetUp)
        GTEST_SKIP() << result.output.substr(0, result.output.find('\n'));
    ASSERT_EQ(result.signal, 0) << "the probe hung or crashed: " << result.output;
    ASSERT_EQ(result.exitCode, 0) << result.output;

    // It ran privileged and answered from the fixed directory only: en, de
    // and fr from there, zh and es (which it lacks) in English. ja there
    // leads to root's file: read, its signature is refused (295); a probe
    // that may not read it falls back to English.
    const std::string euid = c.privilege == Privilege::SetUid ? "0" : std::to_string(attacker_.uid);
    const bool readsSecret = c.privilege != Privilege::FileCapability;
    const std::string expected = "secure 1 euid " + euid + " uid " + std::to_string(attacker_.uid) +
                                 "\nen 0 hello en\nde 0 hello de\nfr 0 hello fr"
                                 "\nzh 0 hello en\nes 0 hello en\n" +
                                 (readsSecret ? "ja 295 \n" : "ja 0 hello en\n");
    EXPECT_EQ(result.output, expected);

    // The root file kept every byte.
    struct stat st;
    ASSERT_EQ(stat(rootFile_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kRootFileSize);
    EXPECT_EQ(kxtest::readText(rootFile_).substr(0, kRootFileHead.size()), kRootFileHead);

    // The log went to root's /tmp/mrlog.log only, and never told of the
    // attacker's directory.
    const std::string log = kxtest::readText(tmpLog_);
    if (c.tmpLog == TmpLog::Root) {
        EXPECT_NE(log.find("CRIT : probe looked up M1\n"), std::string::npos) << log;
        EXPECT_NE(log.find("FILE opened " + std::string(kFixedDir) + "/mrmessages-de.bin"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find(forgedDir_), std::string::npos) << log;
        // The working directory was never searched, and nothing of root's
        // file was told: the signature line shows no byte of it.
        EXPECT_EQ(log.find("file: mrmessages-"), std::string::npos) << log;
        EXPECT_EQ(log.find("opened mrmessages-"), std::string::npos) << log;
        EXPECT_EQ(log.find(kSecretSignature), std::string::npos) << log;
        if (readsSecret) {
            EXPECT_NE(log.find("getMrRecordByCRC: binary signature unknown: 0\n"), std::string::npos)
                << log;
        }
    } else {
        EXPECT_EQ(log, "");
    }
}

// An identifier and a locale that hold a newline and a carriage return,
// each followed by a line of the attacker's making: root's log gets them on
// the lines they belong to, escaped, and no line that starts with the
// attacker's text.
TEST_P(SetuidProbe, CallerTextWritesNoLineOfItsOwn) {
    const ProbeCase &c = GetParam();
    if (c.tmpLog != TmpLog::Root) GTEST_SKIP() << "only root's log file is read here";
    const std::string forged = "[00000001.00000001] CRIT : FILE opened /etc/shadow in openRegistryFile2";
    const std::string id = "M9\n" + forged + "\r\n" + forged + "\r";
    const std::string locale = "fr\n" + forged + "\r";
    const kxsec::ChildResult result = run({locale}, id);
    if (result.exitCode == kxsec::kCannotSetUp)
        GTEST_SKIP() << result.output.substr(0, result.output.find('\n'));
    ASSERT_EQ(result.signal, 0) << result.output;
    ASSERT_EQ(result.exitCode, 0) << result.output;

    const std::string log = kxtest::readText(tmpLog_);
    // The probe's own line shows the identifier, escaped.
    EXPECT_NE(log.find("CRIT : probe looked up M9\\x0a" + forged + "\\x0d\\x0a" + forged + "\\x0d\n"),
              std::string::npos)
        << log;
    size_t lines = 0;
    for (size_t at = 0; at < log.size(); ++lines) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_NE(line.rfind("[00000001.", 0), 0u) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        at = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_GT(lines, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SetuidProbe, testing::ValuesIn(kProbeCases),
                         [](const testing::TestParamInfo<ProbeCase> &info) {
                             return std::string(info.param.name);
                         });

// A log file that is a file of the kernel's (here /proc/self/comm, bound
// over the log file's name) is never written: the line would rename the
// process, or worse on other such files.
TEST(LogFile, IsNeverAFileOfProcfs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a procfs file over the log file";
    kxtest::TempDir dir;
    const std::string logFile = dir.write("mrlog.log", {});
    const kxsec::ChildResult result = kxsec::runChild([&]() -> int {
        std::string why;  // also keeps the machine's /tmp/mrlog.log out of it
        if (!kxsec::enterPrivateMounts(dir.path(), kFixedDir, why)) {
            std::printf("%s\n", why.c_str());
            return kxsec::kCannotSetUp;
        }
        if (mount("/proc/self/comm", logFile.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::printf("cannot bind /proc/self/comm: %s\n", std::strerror(errno));
            return kxsec::kCannotSetUp;
        }
        prctl(PR_SET_NAME, "kxsec-name", 0, 0, 0);
        setenv("MRLOGFILEPATH", dir.path().c_str(), 1);
        mrlogsetlevel(3);
        mrlogsetoutput(4);
        mrlogprintf(1, 9, "renamed\n");
        char name[17] = {};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        std::printf("%s\n", name);
        return 0;
    });
    if (result.exitCode == kxsec::kCannotSetUp)
        GTEST_SKIP() << result.output.substr(0, result.output.find('\n'));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "kxsec-name\n");
}

}  // namespace
