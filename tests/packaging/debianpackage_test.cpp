// The Debian package made by scripts/package from this build: its file list,
// its control data and service files, and the broker unpacked from it, which
// must find its module and serve brokerctl from the packaged layout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/hostprocess.h"
#include "support/process.h"

namespace ovra::testing {
namespace {

namespace fs = std::filesystem;

// The program `name` on PATH; empty when there is none.
std::string FindProgram(const std::string& name) {
  // PATH may be unset, in which case nothing is found. Empty entries are skipped, although a shell
  // would take them for the current directory, and the first match wins, as in a shell.
  const char* path = std::getenv("PATH");
  std::istringstream directories(path ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const fs::path candidate = fs::path(directory) / name;
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A final newline adds no empty last line: "a\nb\n" gives two lines. Blank lines in between are
// kept as empty strings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The package, made once per test program into a temporary directory, and
// its content unpacked beside it.
class DebianPackage : public ::testing::Test {
 protected:
  // Problems are recorded here and reported by SetUp before each test: a missing tool skips the
  // test, anything else fails it. Each early return leaves the later fields empty, so the test
  // bodies may rely on packages[0] and root only because SetUp stops them first.
  static void SetUpTestSuite() {
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "file", "cpack"}) {
      if (FindProgram(tool).empty()) {
        missing = std::string(tool) + " is not installed (scripts/deps.sh PACKAGE_PACKAGES)";
        return;
      }
    }
    directory = MakeTempDirectory();
    // With --no-build the script packages what is already in the build directory, so the build has
    // to be complete before this test runs.
    const RunResult made =
        RunProgram(BROKER_SOURCE_DIR "/scripts/package",
                   {"--no-build", "--build-dir", BROKER_BUILD_DIR, "--output", directory + "/out"},
                   std::chrono::seconds(120));
    if (made.status != ExitStatus{0, 0}) {
      failure = "scripts/package failed: " + made.out + made.err;
      return;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(directory + "/out")) {
      if (entry.path().extension() == ".deb") packages.push_back(entry.path());
    }
    // The tests use packages[0] throughout, so exactly one package must exist; with two, the
    // directory order would decide which one is tested.
    if (packages.size() != 1) {
      failure = "scripts/package made " + std::to_string(packages.size()) + " packages";
      return;
    }
    root = directory + "/root";
    // dpkg-deb -x only unpacks the files: it runs no maintainer scripts and records nothing in a
    // dpkg database, so it works without root.
    const RunResult unpacked = DpkgDeb({"-x", packages[0], root});
    if (unpacked.status != ExitStatus{0, 0}) failure = "dpkg-deb -x failed: " + unpacked.err;
  }

  static void TearDownTestSuite() {
    // With an error code the removal does not throw, so leftover files cannot fail the run. The
    // directory name is empty when a tool was missing.
    std::error_code ignored;
    if (!directory.empty()) fs::remove_all(directory, ignored);
  }

  void SetUp() override {
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(failure.empty()) << failure;
  }

  static RunResult DpkgDeb(const std::vector<std::string>& arguments) {
    return RunProgram(FindProgram("dpkg-deb"), arguments);
  }

  // Asked for a single field, dpkg-deb prints just its value and a newline, which is why the
  // expected values end in one.
  static std::string Field(const std::string& name) {
    const RunResult result = DpkgDeb({"-f", packages[0], name});
    EXPECT_EQ(result.status, (ExitStatus{0, 0})) << result.err;
    return result.out;
  }

  // The path must start with a slash. It is joined as text because joining an absolute path to a
  // std::filesystem::path would drop root.
  static std::string Unpacked(const std::string& path) { return ReadFile(root + path); }

  // Static because SetUpTestSuite runs without a fixture object and all tests of the suite share
  // the result. Tests that extract or install something use their own subdirectories, control and
  // installed, and leave root as it was unpacked.
  static inline std::string missing;
  static inline std::string failure;
  static inline std::string directory;
  static inline std::vector<std::string> packages;
  static inline std::string root;
};

TEST_F(DebianPackage, HoldsTheProgramsTheModuleAndTheServiceFiles) {
  const RunResult listed = DpkgDeb({"-c", packages[0]});
  ASSERT_EQ(listed.status, (ExitStatus{0, 0})) << listed.err;
  std::set<std::string> files;
  for (const std::string& line : Lines(listed.out)) {
    // The listing looks like that of tar -tv: the mode comes first, so a leading d marks a
    // directory.
    if (line.empty() || line[0] == 'd') continue;
    const size_t path = line.find(" ./");
    ASSERT_NE(path, std::string::npos) << line;
    // Skipping two characters drops the blank and the dot: " ./usr/bin/brokerctl" is stored as
    // "/usr/bin/brokerctl". For a symbolic link the rest of the line holds " -> " and the target,
    // so the expected set checks where links point as well.
    files.insert(line.substr(path + 2));
    // Everything belongs to root; the service runs as its own user.
    EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
  }
  // The host reads timeout.conf beside itself: there a link to the conffile.
  const std::set<std::string> expected = {
      "/usr/bin/moduleserver -> ../lib/moduleserver/bin/moduleserver",
      "/usr/bin/brokerctl",
      "/usr/lib/moduleserver/bin/moduleserver",
      "/usr/lib/moduleserver/bin/timeout.conf -> /etc/moduleserver/timeout.conf",
      "/usr/lib/moduleserver/lib/libBrokerModule.so",
      "/usr/lib/systemd/system/moduleserver.service",
      "/usr/lib/sysusers.d/moduleserver.conf",
      "/usr/share/doc/moduleserver/changelog.gz",
      "/usr/share/doc/moduleserver/copyright",
      "/usr/share/man/man1/brokerctl.1.gz",
      "/usr/share/man/man1/moduleserver.1.gz",
      "/etc/default/moduleserver",
      "/etc/logrotate.d/moduleserver",
      "/etc/moduleserver/timeout.conf",
  };
  // The sets must be equal, so a file added to the package has to be added to the list above too.
  EXPECT_EQ(files, expected) << listed.out;
  // access follows the link. Its target is relative, so it leads to the program inside the
  // unpacked tree and not to one installed on this machine.
  EXPECT_EQ(access((root + "/usr/bin/moduleserver").c_str(), X_OK), 0);
  EXPECT_EQ(access((root + "/usr/bin/brokerctl").c_str(), X_OK), 0);
}

TEST_F(DebianPackage, ControlDataDeclaresTheRuntimeLibrariesAndTheConfiguration) {
  EXPECT_EQ(Field("Package"), "moduleserver\n");
  const RunResult architecture = RunProgram(FindProgram("dpkg"), {"--print-architecture"});
  // Both texts come from dpkg tools and end in a newline, so they can be compared as they are. The
  // package must be for the architecture of the machine running the test.
  EXPECT_EQ(Field("Architecture"), architecture.out);
  EXPECT_FALSE(Field("Version").empty());
  EXPECT_FALSE(Field("Maintainer").empty());
  const std::string depends = Field("Depends");
  for (const char* library : {"libthrift-0.17.0", "libgrpc++", "libprotobuf", "libabsl",
                              "libssl3", "libstdc++6", "libc6", "libgcc-s1"}) {
    // Names are searched as parts of the field, so "libabsl" or "libprotobuf" match whatever
    // version suffix the distribution adds to the package name.
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }
  // The bar means that either package satisfies the dependency; the account file under sysusers.d
  // needs one of them.
  EXPECT_NE(depends.find("systemd | systemd-sysusers"), std::string::npos) << depends;

  const std::string control = directory + "/control";
  const RunResult extracted = DpkgDeb({"-e", packages[0], control});
  ASSERT_EQ(extracted.status, (ExitStatus{0, 0})) << extracted.err;
  // Local changes to these survive an upgrade.
  EXPECT_EQ(ReadFile(control + "/conffiles"),
            "/etc/default/moduleserver\n/etc/logrotate.d/moduleserver\n"
            "/etc/moduleserver/timeout.conf\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = control + "/" + script;
    EXPECT_EQ(access(path.c_str(), X_OK), 0) << script;
    // sh -n only parses the script and does not run it, so this finds syntax errors without
    // changing the system.
    const RunResult parsed = RunProgram("/bin/sh", {"-n", path});
    EXPECT_EQ(parsed.status, (ExitStatus{0, 0})) << script << ": " << parsed.err;
  }
}

// Every error and warning lintian finds, overridden ones aside.
TEST_F(DebianPackage, LintianFindsNoErrorOrWarning) {
  const std::string lintian = FindProgram("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (scripts/deps.sh PACKAGE_PACKAGES)";
  const RunResult checked = RunProgram(lintian, {packages[0]}, std::chrono::seconds(120));
  std::string found;
  for (const std::string& line : Lines(checked.out)) {
    // rfind with position 0 looks only at the start of the line, so it is a prefix test.
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) found += line + "\n";
  }
  EXPECT_EQ(found, "");
  // The status is checked as well, since a lintian that failed to run would leave no E: or W:
  // lines behind. The lines come first because they say more.
  EXPECT_EQ(checked.status, (ExitStatus{0, 0})) << checked.out << checked.err;
}

// dpkg itself installs, removes and purges the package in a directory of its
// own (its own database; the maintainer scripts run with DPKG_ROOT set).
// Only root may: dpkg sets the files' owners.
TEST_F(DebianPackage, RemoveLeavesOnlyConfigurationAndPurgeLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  const std::string target = directory + "/installed";
  const std::string admin = target + "/var/lib/dpkg";
  // dpkg expects these directories and the status file in its database; an empty status file
  // stands for a system with no packages installed.
  fs::create_directories(admin + "/info");
  fs::create_directories(admin + "/updates");
  std::ofstream(admin + "/status").flush();
  const auto dpkg = [&](const std::vector<std::string>& action) {
    // The database is empty, so no dependency could be met without --force-depends. The target
    // holds no shell either, so --force-script-chrootless runs the maintainer scripts from the
    // real system instead of changing root into the target.
    std::vector<std::string> arguments = {"--instdir=" + target, "--admindir=" + admin,
                                          "--force-script-chrootless", "--force-depends"};
    arguments.insert(arguments.end(), action.begin(), action.end());
    return RunProgram(FindProgram("dpkg"), arguments, std::chrono::seconds(120));
  };
  // The files left, outside dpkg's database and the account files the
  // service user is kept in; deb-systemd-helper keeps the enablement it
  // recorded under var/lib/systemd until the purge.
  const auto left = [&] {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      // Cutting off the target directory gives the paths as an installed system would show them,
      // which the prefixes below are written for. Directories themselves are not counted.
      const std::string path = entry.path().string().substr(target.size());
      if (entry.is_directory() || path.rfind("/var/lib/dpkg/", 0) == 0) continue;
      if (std::set<std::string>{"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow",
                                "/etc/.pwd.lock"}
              .count(path)) {
        continue;
      }
      files.insert(path);
    }
    return files;
  };

  const RunResult installed = dpkg({"-i", packages[0]});
  ASSERT_EQ(installed.status, (ExitStatus{0, 0})) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("moduleserver.service was not started: systemd is not running"),
            std::string::npos)
      << installed.out;
  EXPECT_NE(ReadFile(target + "/etc/passwd").find("moduleserver:"), std::string::npos);
  // The link is read, not followed: its target is absolute and would lead to the /etc of the
  // machine running the test.
  EXPECT_EQ(fs::read_symlink(target + "/usr/lib/moduleserver/bin/timeout.conf"),
            "/etc/moduleserver/timeout.conf");

  const RunResult removed = dpkg({"-r", "moduleserver"});
  ASSERT_EQ(removed.status, (ExitStatus{0, 0})) << removed.out << removed.err;
  // dpkg -r keeps configuration files, so whatever lies under /etc may remain.
  for (const std::string& path : left()) {
    EXPECT_TRUE(path.rfind("/etc/", 0) == 0 ||
                path.rfind("/var/lib/systemd/deb-systemd-helper-", 0) == 0)
        << path << " is left after dpkg -r";
  }
  // The loop above would also pass if nothing were left, so this shows that the configuration was
  // really kept.
  EXPECT_TRUE(fs::exists(target + "/etc/moduleserver/timeout.conf"));

  const RunResult purged = dpkg({"-P", "moduleserver"});
  ASSERT_EQ(purged.status, (ExitStatus{0, 0})) << purged.out << purged.err;
  EXPECT_EQ(left(), std::set<std::string>{});
}

TEST_F(DebianPackage, ServiceFilesRunTheHostAsItsOwnUserAndRotateByHangup) {
  struct Case {
    std::string file;
    std::string line;  // a whole line the file must hold
  };
  // With RestartPreventExitStatus=2 systemd does not restart the service after exit status 2,
  // although Restart=on-failure otherwise would. The dash in EnvironmentFile=- lets the unit start
  // when that file is missing. In the logrotate script, || true keeps a rotation from failing when
  // the service is not running.
  const std::vector<Case> cases = {
      {"/usr/lib/systemd/system/moduleserver.service", "User=moduleserver"},
      {"/usr/lib/systemd/system/moduleserver.service", "Restart=on-failure"},
      {"/usr/lib/systemd/system/moduleserver.service", "RestartPreventExitStatus=2"},
      {"/usr/lib/systemd/system/moduleserver.service", "KillSignal=SIGTERM"},
      {"/usr/lib/systemd/system/moduleserver.service", "StandardOutput=journal"},
      {"/usr/lib/systemd/system/moduleserver.service",
       "EnvironmentFile=-/etc/default/moduleserver"},
      {"/usr/lib/systemd/system/moduleserver.service",
       "ExecStart=/usr/bin/moduleserver --log-level 6 $MODULESERVER_OPTIONS"},
      {"/usr/lib/sysusers.d/moduleserver.conf",
       "u moduleserver - \"BrokerModule module server\" /nonexistent"},
      {"/etc/default/moduleserver", "MODULESERVER_OPTIONS=\"--listen 127.0.0.1:9090\""},
      {"/etc/logrotate.d/moduleserver", "/var/log/moduleserver/*.log {"},
      {"/etc/logrotate.d/moduleserver", "\tnocreate"},
      {"/etc/logrotate.d/moduleserver",
       "\t\tsystemctl kill --signal=HUP --kill-whom=main moduleserver.service >/dev/null 2>&1 "
       "|| true"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = Lines(Unpacked(c.file));
    // Whole lines are compared, including leading tabs, so a commented-out setting such as
    // "#User=moduleserver" does not count.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
        << c.file << " lacks: " << c.line;
  }
  // Without --log-file by default, so that the log goes to the journal.
  EXPECT_EQ(Unpacked("/etc/default/moduleserver").find("\nMODULESERVER_OPTIONS=\"--log-file"),
            std::string::npos);
}

TEST_F(DebianPackage, UnpackedBrokerFindsItsModuleAndServesBrokerctl) {
  const std::string brokerctl = root + "/usr/bin/brokerctl";
  // The host is started through the link in /usr/bin, but its module lies beside the link's target
  // under /usr/lib/moduleserver. The log line below shows that it looks from its real location and
  // inside the unpacked tree.
  auto host = std::make_unique<HostProcess>(root + "/usr/bin/moduleserver", HostSettings{});
  const std::string broker = "127.0.0.1:" + std::to_string(host->Port());
  // brokerctl may connect only once the host serves, so the test waits for that log line first.
  ASSERT_TRUE(host->WaitForLog("Serving ")) << host->Log();
  EXPECT_NE(host->Log().find("Starting BrokerModule from " + root +
                             "/usr/lib/moduleserver/lib/libBrokerModule.so"),
            std::string::npos)
      << host->Log();

  const RunResult registered =
      RunProgram(brokerctl, {"--broker", broker, "register", "alarms", "10.1.2.3", "900"});
  ASSERT_EQ(registered.status, (ExitStatus{0, 0})) << registered.err;
  // Each brokerctl run is a process of its own, so the entry can only come back from the running
  // broker.
  const RunResult info = RunProgram(brokerctl, {"--broker", broker, "info", "alarms"});
  ASSERT_EQ(info.status, (ExitStatus{0, 0})) << info.err;
  EXPECT_EQ(info.out, "alarms at 10.1.2.3:900 (NORMAL_)\n");

  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0})) << host->GetProcess().Stderr();
}

// Outside /usr the installed unit names the programs and the options file under
// the prefix given at install time, not under the one the build was made for.
TEST(InstallPrefix, ServiceFilesFollowTheInstallPrefix) {
  // This test stands outside the DebianPackage fixture, so it runs without the packaging tools.
  // The prefix is a subdirectory of the temporary directory; the removal at the end therefore
  // takes the parent.
  const std::string prefix = MakeTempDirectory() + "/opt";
  const RunResult installed =
      RunProgram(FindProgram("cmake"),
                 {"--install", BROKER_BUILD_DIR, "--prefix", prefix, "--component", "runtime"});
  ASSERT_EQ(installed.status, (ExitStatus{0, 0})) << installed.out << installed.err;
  const std::vector<std::string> unit =
      Lines(ReadFile(prefix + "/lib/systemd/system/moduleserver.service"));
  // The options file is expected under the prefix too: for a prefix /tmp/x/opt the unit must name
  // /tmp/x/opt/etc/default/moduleserver and not /etc/default/moduleserver.
  for (const std::string& line :
       {"ExecStart=" + prefix + "/bin/moduleserver --log-level 6 $MODULESERVER_OPTIONS",
        "EnvironmentFile=-" + prefix + "/etc/default/moduleserver"}) {
    EXPECT_NE(std::find(unit.begin(), unit.end(), line), unit.end()) << line;
  }
  for (const char* file :
       {"/bin/moduleserver", "/bin/brokerctl", "/lib/moduleserver/bin/moduleserver",
        "/lib/moduleserver/lib/libBrokerModule.so", "/etc/moduleserver/timeout.conf",
        "/etc/default/moduleserver", "/etc/logrotate.d/moduleserver"}) {
    EXPECT_TRUE(fs::exists(prefix + file)) << file;
  }
  // The link holds the absolute path with the prefix, unlike the package, where it points into
  // /etc.
  EXPECT_EQ(fs::read_symlink(prefix + "/lib/moduleserver/bin/timeout.conf"),
            prefix + "/etc/moduleserver/timeout.conf");
  fs::remove_all(fs::path(prefix).parent_path());
}

}  // namespace
}  // namespace ovra::testing
